#!/usr/bin/env python3
"""Cameras recorded end to end: a real RTSP server serving H.264, the real
server with camera.so and segment_recorder.so, every segment judged by
ffprobe and decoded by ffmpeg.

    test_recording.py BUILD_DIR [unittest arguments]"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import calendar
import json
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_harness import RtspServer, Server, decode_errors, free_port, probe, segment_events  # noqa: E402

BUILD = None
FRAME_RATE = 25
SEGMENT_SECONDS = 2


def cameras_conf(rtsp, names, transports=None):
    lines = []
    for number, name in enumerate(names):
        lines += ["[%s]" % name, "url " + rtsp.url(name), "liveness 3"]
        if transports:
            lines.append("transport " + transports[number])
    return "\n".join(lines) + "\n"


def recorder_conf(extra=""):
    return "segment_seconds %d\ncheck_seconds 1\n%s" % (SEGMENT_SECONDS, extra)


PROMTOOL = "/usr/bin/promtool"


def thread_names(pid):
    """The names of a process's threads, from /proc."""
    task = "/proc/%d/task" % pid
    names = []
    for tid in os.listdir(task):
        with open(os.path.join(task, tid, "comm")) as comm:
            names.append(comm.read().strip())
    return names


def packet_hashes(path):
    """The MD5 of each video packet's data, in file order."""
    shown = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_data_hash", "MD5",
                            "-show_entries", "packet=data_hash", "-of", "csv=p=0", path],
                           capture_output=True, text=True, timeout=60, check=True)
    return shown.stdout.split()


def camera_figures(port):
    """The status endpoint's camera figures: {camera: {metric: value}} from
    /metrics (zelkserver_camera_*) and the "cameras" of /status.json."""
    metrics = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10).read().decode()
    figures = {}
    for name, camera, value in re.findall(r'^zelkserver_camera_(\w+)\{camera="([^"]*)",plugin="camera.so",'
                                          r'id="0x[0-9A-F]{8}"\} (\S+)$', metrics, re.M):
        figures.setdefault(camera, {})[name] = float(value)
    status = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/status.json" % port, timeout=10).read())
    return metrics, figures, {camera["name"]: camera for camera in status["cameras"]}


def wait_for_figures(port, wanted, timeout=30):
    """Scrapes until wanted(figures, cameras) holds; the last scrape."""
    deadline = time.monotonic() + timeout
    while True:
        scraped = camera_figures(port)
        if wanted(scraped[1], scraped[2]) or time.monotonic() > deadline:
            return scraped
        time.sleep(0.2)


def status_plugin(port):
    return {"extra_plugins": [os.path.join(BUILD, "plugins-available", "status_http.so")],
            "files": {"status_http.conf": "port %d\n" % port}}


class MediaTest(unittest.TestCase):
    def setUp(self):
        self.rtsp = None
        self.server = None

    def tearDown(self):
        if self.server and self.server.process and self.server.process.poll() is None:
            self.server.kill9()
        if self.rtsp:
            self.rtsp.stop()
        if os.environ.get("ZELK_SHOW_LOG") and self.server:
            print("\n" + self.server.log(), file=sys.stderr)
        keep = os.environ.get("ZELK_KEEP_HOME")
        if self.server and not keep and not self._outcome.result.errors and not self._outcome.result.failures:
            shutil.rmtree(self.server.home, ignore_errors=True)
        elif self.server:
            print("\nserver home kept: " + self.server.home + "\n" + self.server.log()[-6000:], file=sys.stderr)

    def start(self, names, transports=None, extra="", home=None, wrapper=(), served=None, extra_plugins=(),
              files=None):
        self.rtsp = RtspServer(served or names)
        self.rtsp.start()
        self.server = Server(BUILD, cameras_conf(self.rtsp, names, transports), recorder_conf(extra), home, wrapper,
                             extra_plugins)
        for name, text in (files or {}).items():
            self.server.write(name, text)
        self.server.start()

    def start_file_camera(self):
        """The server with one camera "clip" reading a 3 s H.264 clip (a key
        frame a second) from a file; the home and the clip's path."""
        home = tempfile.mkdtemp(prefix="zelk-media-")
        clip = os.path.join(home, "clip.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=%d:duration=3" % FRAME_RATE, "-c:v", "libx264",
                        "-g", str(FRAME_RATE), "-pix_fmt", "yuv420p", clip], check=True, timeout=60)
        self.server = Server(BUILD, "[clip]\nurl %s\n" % clip, recorder_conf(), home)
        self.server.start()
        return home, clip

    def assertWholeSegment(self, event, partial_ok=False):
        """A closed segment as ffprobe and ffmpeg see it, against its event."""
        path = os.path.join(self.server.home, event["path"])
        shown = probe(path)
        self.assertEqual(shown["errors"], "", path)
        self.assertEqual(shown["codec"], "h264", path)
        self.assertEqual(shown["first_flags"][:1], "K", path + ": the first packet is not a key frame")
        self.assertEqual(shown["frames"], int(event["frames"]), path)
        expected = shown["duration"] * FRAME_RATE
        self.assertLessEqual(abs(shown["frames"] - expected), 1, "%s: %d frames in %.3f s" %
                             (path, shown["frames"], shown["duration"]))
        if not partial_ok:
            self.assertLessEqual(abs(shown["duration"] - SEGMENT_SECONDS), 1.0 / FRAME_RATE + 1e-6, path)
        self.assertEqual(decode_errors(path), "", path)


class Recording(MediaTest):
    def test_two_cameras_record_three_whole_segments_each_without_a_gap(self):
        # One camera over TCP, one over UDP, as cameras are set up; the
        # status endpoint shows each camera's own row.
        port = free_port()
        self.start(["front", "yard"], ["tcp", "udp"], **status_plugin(port))
        for camera in ("front", "yard"):
            self.server.wait_for(r"segment closed camera=%s " % camera, count=3, timeout=90)
        self.assertCameraFigures(port, ("front", "yard"))
        metrics = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10).read().decode()
        # The frames go to the bus in buffers it adopts: only the small
        # parameters and events are copied, far less than the video written.
        written = sum(int(e["bytes"]) for e in segment_events(self.server.matching("segment closed")))
        copied = re.search(r"^zelkserver_payload_copied_bytes_total (\d+)$", metrics, re.M)
        self.assertTrue(copied, metrics)
        self.assertLess(int(copied.group(1)), written / 2, metrics)
        for camera in ("front", "yard"):
            posted = re.search(r'^zelkserver_source_posted_messages_total\{camera="%s",plugin="camera.so",'
                               r'id="0x[0-9A-F]{8}",kind="sourced"\} (\d+)$' % camera, metrics, re.M)
            self.assertTrue(posted, metrics)
            self.assertGreater(int(posted.group(1)), 150)
        self.assertEqual(self.server.stop(), 0)
        events = segment_events(self.server.matching("segment closed"))
        for camera in ("front", "yard"):
            mine = [e for e in events if e["camera"] == camera]
            self.assertGreaterEqual(len(mine), 3)
            # The last one was cut by the stop: whole, but shorter.
            for number, event in enumerate(mine):
                self.assertEqual(event["dropped"], "0", event)
                self.assertWholeSegment(event, partial_ok=number == len(mine) - 1)
            for before, after in zip(mine, mine[1:]):
                self.assertEqual(int(after["first"]), int(before["last"]) + 1, "sequence gap: %s %s" %
                                 (before, after))
        names = sorted(os.listdir(self.server.recordings))
        self.assertEqual(names, sorted(os.path.basename(e["path"]) for e in events))

    def assertCameraFigures(self, port, cameras):
        """Each camera connected, at about its frame rate, at about the byte
        rate its segments were written at, with nothing dropped and its
        latest segment's end, alike in /metrics and /status.json; promtool
        takes the exposition."""
        def steady(figures, _):
            return all(15 <= figures.get(c, {}).get("frames_per_second", 0) <= 35 for c in cameras)
        metrics, figures, shown = wait_for_figures(port, steady)
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=metrics, capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""), metrics)
        events = segment_events(self.server.matching("segment closed"))
        for camera in cameras:
            mine = [e for e in events if e["camera"] == camera]
            got = figures[camera]
            self.assertEqual(got["connected"], 1, metrics)
            self.assertTrue(15 <= got["frames_per_second"] <= 35, metrics)
            self.assertEqual(got["dropped_frames_total"], 0, metrics)
            # The segments' bytes over their frames at the frame rate: the
            # stream's byte rate, give or take the container and the jitter.
            written = sum(int(e["bytes"]) for e in mine) * FRAME_RATE / sum(int(e["frames"]) for e in mine)
            self.assertTrue(written / 2 <= got["bytes_per_second"] <= written * 2, "%s: %.0f B/s written, %s" %
                            (camera, written, metrics))
            # Scraped after these events: the latest one or a newer one.
            latest = calendar.timegm(time.strptime(mine[-1]["end"], "%Y-%m-%dT%H:%M:%SZ"))
            self.assertGreaterEqual(got["last_segment_timestamp_seconds"], latest, metrics)
            self.assertLess(got["last_segment_timestamp_seconds"], time.time() + 5, metrics)
            row = shown[camera]
            self.assertTrue(row["connected"], row)
            self.assertEqual(row["dropped_frames"], 0, row)
            self.assertGreater(row["bytes_per_second"], 0, row)
            self.assertTrue(os.path.basename(row["last_segment"]["path"]).startswith(camera + "-"), row)
        # The page as the server renders it has the cameras' table.
        page = urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=10).read().decode()
        cameras_table = page[page.find('<table id="cameras">'):]
        for camera in cameras:
            self.assertIn("<tr><td>%s</td><td>camera.so</td><td class=\"health-ok\">yes</td>" % camera,
                          cameras_table)

    def test_a_file_camera_is_recorded_from_its_first_frame(self):
        # A file starts with a key frame: the first segment holds frame 0 on.
        # (A first key frame that named the generation before its parameters
        # made the recorder wait for the next one: a second of every start lost.)
        self.start_file_camera()
        first = segment_events(self.server.wait_for("segment closed camera=clip", timeout=60))[0]
        self.assertEqual(first["first"], "0", first)
        self.assertEqual(first["dropped"], "0", first)
        self.assertWholeSegment(first)
        self.assertEqual(self.server.stop(), 0)

    def test_frames_posted_with_their_packets_are_recorded_intact_and_each_released_once(self):
        # The file camera posts each demuxed packet's own data: every
        # packet of the clip is in the segments byte for byte, in order, and
        # the stop has released each frame exactly once. The threads carry
        # the camera's name, so their CPU can be told apart.
        home, clip = self.start_file_camera()
        self.server.wait_for(r"stream lost camera=clip reason=end of stream", timeout=60)
        names = thread_names(self.server.process.pid)
        self.assertIn("cam clip", names)
        self.assertIn("mux clip", names)
        events = segment_events(self.server.wait_for(r"segment closed camera=clip ", count=2, timeout=30))
        self.assertEqual(self.server.stop(), 0)
        # (The camera opens the file again a second after its end: later lines may follow.)
        latencies = self.server.matching(r"segment write latency camera=clip ")[:len(events)]
        run = self.server.matching(r"stream write latency camera=clip ")
        self.assertEqual([int(e["first"]) for e in events], [0, int(events[0]["last"]) + 1])
        self.assertEqual(int(events[-1]["last"]), 3 * FRAME_RATE - 1)
        recorded = []
        for event in events:
            recorded += packet_hashes(os.path.join(home, event["path"]))
        self.assertEqual(len(recorded), 3 * FRAME_RATE)
        self.assertEqual(recorded, packet_hashes(clip))
        # One latency line per segment, for its frames.
        frames = [int(re.search(r" frames=(\d+) ", line).group(1)) for line in latencies]
        self.assertEqual(frames, [int(e["frames"]) for e in events])
        # And one for the run of the stream, up to its end.
        self.assertTrue(run and " frames=%d " % (3 * FRAME_RATE) in run[0], run)
        counts = self.server.matching(r"frames posted with their packets: ")
        self.assertEqual(len(counts), 1, self.server.log())
        posted, released = map(int, re.search(r": (\d+), released: (\d+)", counts[0]).groups())
        # The clip was read once or more before the stop (it opens again a
        # second after its end): every frame posted was released.
        self.assertGreaterEqual(posted, 3 * FRAME_RATE)
        self.assertEqual(released, posted)

    def test_camera_restarts_cut_segments_at_the_gap_and_write_nothing_twice(self):
        port = free_port()
        self.start(["gate"], **status_plugin(port))
        self.server.wait_for(r"segment closed camera=gate ", timeout=60)
        # The first time the camera goes away, the second time it hangs: no
        # frame within the liveness deadline (3 s here) counts as lost too.
        for restart, reason in ((1, "end of stream"), (2, "no frame for 3 s")):
            if restart == 1:
                self.rtsp.stop()
            else:
                self.rtsp.freeze()
            self.server.wait_for(r"stream lost camera=gate reason=%s" % reason, timeout=30)
            self.server.wait_for(r"plugin camera.so health degraded: gate: ", count=restart, timeout=10)
            # The status endpoint follows the events: not connected, no frames.
            _, figures, shown = wait_for_figures(port, lambda f, _: f["gate"]["connected"] == 0, timeout=10)
            self.assertEqual((figures["gate"]["connected"], shown["gate"]["connected"]), (0, False), figures)
            figures = wait_for_figures(port, lambda f, _: f["gate"]["frames_per_second"] == 0, timeout=10)[1]
            self.assertEqual(figures["gate"]["frames_per_second"], 0, figures)
            if restart == 1:
                self.rtsp.start()
            else:
                self.rtsp.thaw()
            self.server.wait_for(r"stream restored camera=gate ", count=restart, timeout=60)
            self.server.wait_for(r"plugin camera.so health ok", count=restart, timeout=10)
            _, figures, shown = wait_for_figures(port, lambda f, _: f["gate"]["connected"] == 1, timeout=10)
            self.assertEqual((figures["gate"]["connected"], shown["gate"]["connected"]), (1, True), figures)
            closed = len(self.server.matching("segment closed"))
            self.server.wait_for(r"segment closed camera=gate ", count=closed + 1, timeout=60)
        self.assertEqual(self.server.stop(), 0)
        events = segment_events(self.server.matching("segment closed"))
        for event in events:
            self.assertWholeSegment(event, partial_ok=True)
        # Sequence ranges never overlap, and every file is one event's.
        ranges = sorted((int(e["first"]), int(e["last"])) for e in events)
        for (_, last), (first, _) in zip(ranges, ranges[1:]):
            self.assertGreater(first, last)
        self.assertEqual(sorted(os.listdir(self.server.recordings)),
                         sorted(os.path.basename(e["path"]) for e in events))
        # Each loss closed the segment it was writing: a segment ends before
        # each "stream lost", and the next starts after the restore.
        lines = self.server.lines
        for restart in (0, 1):
            lost = [i for i, line in enumerate(lines) if "stream lost camera=gate" in line][restart]
            restored = [i for i, line in enumerate(lines) if "stream restored camera=gate" in line][restart]
            closes = [i for i, line in enumerate(lines) if "segment closed" in line]
            self.assertTrue(any(lost - 5 <= i <= restored for i in closes), "no segment closed at the gap")

    def test_kill9_leaves_a_part_that_plays_and_the_next_start_closes_it(self):
        self.start(["door"])
        self.server.wait_for(r"segment closed camera=door ", timeout=60)
        # Let the next segment write a fragment or more, then kill.
        parts = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            parts = [n for n in os.listdir(self.server.recordings) if n.endswith(".mp4.part")]
            if parts and os.path.getsize(os.path.join(self.server.recordings, parts[0])) > 30000:
                break
            time.sleep(0.05)
        self.assertTrue(parts, "no segment being written")
        self.server.kill9()
        part = os.path.join(self.server.recordings, parts[0])
        copy = os.path.join(self.server.home, "killed.mp4")
        shutil.copy(part, copy)
        shown = probe(copy)
        self.assertGreater(shown["frames"], 0, shown)
        self.assertEqual(shown["first_flags"][:1], "K")
        self.rtsp.stop()
        self.server.start()
        recovered = segment_events(self.server.wait_for(r"segment closed .*recovered=1", timeout=30))[0]
        self.assertEqual(self.server.stop(), 0)
        self.assertFalse(os.path.exists(part))
        self.assertWholeSegment(recovered, partial_ok=True)
        self.assertLessEqual(int(recovered["frames"]), shown["frames"])

    def test_a_reload_adds_and_removes_cameras_without_touching_the_others(self):
        self.start(["east"], served=["east", "west"],
                   extra_plugins=[os.path.join(BUILD, "tests", "reload_poster.so")])
        self.server.wait_for(r"segment closed camera=east ", timeout=60)
        self.server.write("cameras.conf", cameras_conf(self.rtsp, ["east", "west"]))
        self.server.reload()
        self.server.wait_for(r"camera west: connected", timeout=30)
        self.server.wait_for(r"segment closed camera=west ", timeout=60)
        # A file with a bad line changes nothing.
        self.server.write("cameras.conf", "[east]\nurl " + self.rtsp.url("east") + "\ncolour red\n")
        self.server.reload()
        self.server.wait_for(r"reload refused, cameras kept as they are: cameras.conf:3: ", timeout=10)
        self.server.write("cameras.conf", cameras_conf(self.rtsp, ["west"]))
        self.server.reload()
        self.server.wait_for(r"camera east: stopped", timeout=10)
        west_closed = len(self.server.matching("segment closed camera=west "))
        self.server.wait_for(r"segment closed camera=west ", count=west_closed + 1, timeout=60)
        self.assertEqual(self.server.stop(), 0)
        # Adding west did not restart east; removing east did not touch west.
        self.assertEqual(len(self.server.matching(r"camera east: connected")), 1)
        self.assertEqual(self.server.matching(r"camera west: stopped|stream lost camera=west"), [])
        west = [e for e in segment_events(self.server.matching("segment closed")) if e["camera"] == "west"]
        for before, after in zip(west, west[1:]):
            self.assertEqual(int(after["first"]), int(before["last"]) + 1, "west was touched by a reload")


class Retention(MediaTest):
    """Runs in a mount namespace of its own (the ctest command starts it
    under unshare), where it mounts a small tmpfs as the recordings."""

    def mount_small_disk(self, home, size):
        os.makedirs(os.path.join(home, "recordings"))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", os.path.join(home, "recordings")],
                       check=True)

    def tearDown(self):
        if self.server:
            subprocess.run(["umount", "-l", self.server.recordings], check=False)
        super().tearDown()

    def test_free_space_deletes_the_oldest_first_and_a_full_disk_stops_and_resumes(self):
        home = tempfile.mkdtemp(prefix="zelk-media-")
        self.mount_small_disk(home, "800k")
        foreign = os.path.join(home, "recordings", "holiday.mp4")
        with open(foreign, "wb") as out:
            out.write(b"not ours")
        self.start(["porch"], extra="min_free_percent 0\nmin_free_bytes 450000\n", home=home)
        self.server.wait_for(r"retention: deleted", count=2, timeout=120)
        closed = [e["path"] for e in segment_events(self.server.matching("segment closed"))]
        deleted = [line.split("retention: deleted ", 1)[1] for line in self.server.matching("retention: deleted")]
        self.assertEqual(deleted, closed[:len(deleted)], "not the oldest first")

        # Fill the disk from outside the recorder: it stops, says why, and
        # goes on once the space is back.
        filler_dir = os.path.join(self.server.recordings, "filler")
        os.makedirs(filler_dir)
        filler = os.path.join(filler_dir, "fill")
        with open(filler, "wb") as out:
            try:
                while True:
                    out.write(b"\0" * 65536)
                    out.flush()
            except OSError:
                pass
        self.server.wait_for(r"writing stopped: .*No space", timeout=60)
        self.server.wait_for(r"plugin segment_recorder.so health failed: porch: writing stopped: .*No space",
                             timeout=10)
        os.remove(filler)
        self.server.wait_for(r"space is back, writing goes on", timeout=60)
        self.server.wait_for(r"plugin segment_recorder.so health ok", timeout=10)
        stopped_at = len(self.server.matching("segment closed"))
        resumed = segment_events(self.server.wait_for(r"segment closed camera=porch ", count=stopped_at + 1,
                                                      timeout=60))[-1]
        self.assertGreater(int(resumed["dropped"]), 0, "the frames lost while the disk was full are not reported")
        self.assertEqual(self.server.stop(), 0)
        self.assertTrue(os.path.exists(foreign), "deleted a file that is not the recorder's")
        self.assertTrue(os.path.isdir(filler_dir))
        kept = [n for n in os.listdir(self.server.recordings) if n.startswith("porch-")]
        self.assertTrue(kept)
        for name in kept:
            self.assertEqual(decode_errors(os.path.join(self.server.recordings, name)), "", name)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
