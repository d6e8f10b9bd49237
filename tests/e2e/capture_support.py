"""Helpers for the capture tests: a private Xvfb display, an interactive quarn session driven
through its standard input, stand-in capture tools, and PNG/MP4 checks."""
import json
import os
import shutil
import signal
import struct
import subprocess
import threading
import time
from pathlib import Path

from quarn_e2e import QUARN_BIN, strip_ansi

WIDTH, HEIGHT = 640, 480


class Xvfb:
    """Xvfb on a display number it picks itself (-displayfd); ready once the number is written."""

    def __init__(self):
        if not shutil.which("Xvfb"):
            raise RuntimeError("Xvfb is not installed")
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 20
        try:
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("Xvfb did not start")
                chunk = os.read(read_fd, 16)
                if not chunk:
                    raise RuntimeError("Xvfb closed its display pipe")
                number += chunk
        finally:
            os.close(read_fd)
        self.display = ":" + number.decode().strip()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Session:
    """`quarn capture` with piped standard input; output collected by a reader thread."""

    def __init__(self, *args, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([QUARN_BIN, "capture", *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self._out = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.stderr = ""

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self._lock:
                self._out += chunk

    @property
    def output(self):
        with self._lock:
            return strip_ansi(self._out.decode("utf-8", "replace"))

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_for(self, text, count=1, timeout=30):
        """Waits until `text` has appeared `count` times in the output."""
        deadline = time.monotonic() + timeout
        while self.output.count(text) < count:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                time.sleep(0.2)  # the reader may still hold the last bytes
                if self.output.count(text) >= count:
                    return
                raise AssertionError(f"{text!r} not seen {count} time(s); output so far:\n{self.output}")
            time.sleep(0.05)

    def close_input(self):
        self.proc.stdin.close()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=60):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=10)
        self.stderr = self.proc.stderr.read().decode("utf-8", "replace")
        return rc


def run_session(*args, input_text, env=None, timeout=60):
    """A whole session from a fixed input; returns (exit status, plain output)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run([QUARN_BIN, "capture", *map(str, args)], input=input_text.encode(),
                          capture_output=True, env=full_env, timeout=timeout)
    return done.returncode, strip_ansi(done.stdout.decode("utf-8", "replace"))


def write_tool(folder: Path, name: str, body: str) -> Path:
    path = folder / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return path


def link_tools(folder: Path, *names):
    """A search-path folder holding only the named real programs."""
    folder.mkdir(parents=True, exist_ok=True)
    for n in names:
        real = shutil.which(n)
        if not real:
            raise RuntimeError(f"{n} is not installed")
        (folder / n).symlink_to(real)
    return folder


def png_size(path: Path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def mp4_duration(path: Path) -> float:
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True, timeout=60)
    info = json.loads(out.stdout)
    assert any(s.get("codec_name") == "h264" for s in info.get("streams", [])), info
    return float(info["format"]["duration"])


def load_sidecar(folder: Path, capture_id: str):
    text = (Path(folder) / f"{capture_id}.json").read_text(encoding="utf-8")
    return text, json.loads(text)


def pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is not a running recorder.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False
