#!/usr/bin/env python3
"""An RTSP server on 127.0.0.1 for the media tests: each path serves H.264
as a camera would (a moving test picture, 25 frames/s, a key frame every
25 frames, no B-frames), through GStreamer's RTSP server library.

    rtsp_server.py PORT PATH [PATH...]

Prints "ready PORT" on standard output once it listens, and runs until
SIGTERM or SIGINT."""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

PIPELINE = ("( videotestsrc is-live=true pattern={pattern} ! video/x-raw,width=320,height=240,framerate=25/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=300 "
            "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1 )")


def main():
    port = sys.argv[1]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    mounts = server.get_mount_points()
    for number, path in enumerate(sys.argv[2:]):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(PIPELINE.format(pattern=["smpte", "ball", "snow"][number % 3]))
        factory.set_shared(True)
        mounts.add_factory("/" + path, factory)
    if server.attach(None) == 0:
        print("cannot listen on port " + port, file=sys.stderr, flush=True)
        sys.exit(1)
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("ready " + port, flush=True)
    loop.run()


if __name__ == "__main__":
    main()
