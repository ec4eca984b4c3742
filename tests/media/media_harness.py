"""Real components for the media tests: an RTSP server on 127.0.0.1, the
real zelkserver with camera.so and segment_recorder.so in a directory of its
own, and ffprobe/ffmpeg to judge what it wrote."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # the interpreter Debian's python3-gi belongs to


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RtspServer:
    """rtsp_server.py serving H.264 at rtsp://127.0.0.1:PORT/<path>."""

    def __init__(self, paths, port=None):
        self.paths = paths
        self.port = port or free_port()
        self.process = None

    def url(self, path):
        return "rtsp://127.0.0.1:%d/%s" % (self.port, path)

    def start(self, timeout=30):
        self.process = subprocess.Popen([PYTHON, os.path.join(HERE, "rtsp_server.py"), str(self.port)] + self.paths,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = []
        reader = threading.Thread(target=lambda: ready.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        if not ready or not ready[0].startswith("ready"):
            raise RuntimeError("RTSP server did not start: " + self.process.stderr.read() if self.process.poll()
                               is not None else "RTSP server did not start in time")

    def freeze(self):
        """SIGSTOP: connections stay open and nothing more is sent, as a hung camera does."""
        self.process.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.process.stdout.close()
            self.process.stderr.close()
        self.process = None


class Server:
    """The real server in the foreground run, its log collected line by line."""

    def __init__(self, build, cameras_conf, recorder_conf, home=None, wrapper=(), extra_plugins=()):
        self.build = build
        self.home = home or tempfile.mkdtemp(prefix="zelk-media-")
        self.wrapper = list(wrapper)
        os.makedirs(os.path.join(self.home, "plugins"), exist_ok=True)
        shutil.copy(os.path.join(build, "zelkserver"), self.home)
        plugins = [os.path.join(build, "plugins-available", name) for name in ("camera.so", "segment_recorder.so")]
        for plugin in plugins + list(extra_plugins):
            link = os.path.join(self.home, "plugins", os.path.basename(plugin))
            if not os.path.lexists(link):
                os.symlink(plugin, link)
        self.write("cameras.conf", cameras_conf)
        self.write("segment_recorder.conf", recorder_conf)
        self.process = None
        self.lines = []
        self.lock = threading.Condition()

    def write(self, name, text):
        with open(os.path.join(self.home, name), "w") as out:
            out.write(text)

    @property
    def recordings(self):
        return os.path.join(self.home, "recordings")

    def start(self):
        self.lines = []
        self.process = subprocess.Popen(self.wrapper + [os.path.join(self.home, "zelkserver"), "-d"],
                                        cwd=self.home, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._collect, args=(self.process,), daemon=True).start()

    def _collect(self, process):
        with process.stderr:
            for line in process.stderr:
                with self.lock:
                    self.lines.append(line.rstrip("\n"))
                    self.lock.notify_all()

    def wait_for(self, pattern, count=1, timeout=60):
        """The first count lines matching pattern (a regex), waiting up to timeout s."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                found = [line for line in self.lines if regex.search(line)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %d lines matching %r in:\n%s" % (count, pattern, "\n".join(self.lines)))
                self.lock.wait(min(left, 0.5))

    def matching(self, pattern):
        regex = re.compile(pattern)
        with self.lock:
            return [line for line in self.lines if regex.search(line)]

    def stop(self, timeout=30):
        if self.process and self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout)
        return self.process.returncode

    def reload(self, timeout=10):
        """Has the reload poster test plugin post the reload notice."""
        request = os.path.join(self.home, "reload_poster.request")
        done = os.path.join(self.home, "reload_poster.done")
        if os.path.exists(done):
            os.remove(done)
        open(request, "w").close()
        deadline = time.monotonic() + timeout
        while not os.path.exists(done):
            if time.monotonic() > deadline:
                raise AssertionError("the reload notice was not posted")
            time.sleep(0.05)

    def kill9(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)
        self.process.stdin.close()

    def log(self):
        with self.lock:
            return "\n".join(self.lines)


def segment_events(lines):
    """The fields of each "segment closed" line, in order."""
    events = []
    for line in lines:
        at = line.find("segment closed ")
        if at < 0:
            continue
        text = line[at + len("segment closed "):]
        fields, _, path = text.partition(" path=")
        event = dict(item.split("=", 1) for item in fields.split())
        event["path"] = path
        events.append(event)
    return events


def probe(path):
    """ffprobe's view of a file's video: frames counted by reading, duration,
    and the flags of the first packet."""
    shown = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,nb_read_frames,width,height:format=duration",
                            "-of", "json", path], capture_output=True, text=True, timeout=60)
    info = json.loads(shown.stdout or "{}")
    first = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                            "-read_intervals", "%+#1", "-of", "csv=p=0", path],
                           capture_output=True, text=True, timeout=60)
    stream = (info.get("streams") or [{}])[0]
    return {
        "errors": shown.stderr.strip(),
        "codec": stream.get("codec_name"),
        "frames": int(stream.get("nb_read_frames", 0)),
        "duration": float(info.get("format", {}).get("duration", 0)),
        "first_flags": first.stdout.strip().splitlines()[0] if first.stdout.strip() else "",
    }


def decode_errors(path):
    """What `ffmpeg -v error` says while decoding the whole file: empty when clean."""
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                          capture_output=True, text=True, timeout=120)
    return done.stderr.strip() + ("" if done.returncode == 0 else " (exit %d)" % done.returncode)
