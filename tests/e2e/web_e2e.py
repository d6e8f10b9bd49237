"""Helpers for the web interface's end-to-end tests: a `quarn serve` process on a free
loopback port, with its own temporary and home folders, driven over real HTTP."""
import http.client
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
import uuid
from pathlib import Path

from quarn_e2e import QUARN_BIN, strip_ansi

TOKEN_RE = re.compile(r"\?token=([0-9a-f]{64})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def multipart_body(parts, boundary=None):
    """parts: list of (name, filename or None, bytes, content_type or None).
    Returns (body bytes, content type header)."""
    boundary = boundary or "----quarn" + uuid.uuid4().hex
    out = bytearray()
    for name, filename, data, ctype in parts:
        out += f"--{boundary}\r\n".encode()
        disp = f'Content-Disposition: form-data; name="{name}"'
        if filename is not None:
            disp += f'; filename="{filename}"'
        out += disp.encode("utf-8") + b"\r\n"
        if ctype:
            out += f"Content-Type: {ctype}\r\n".encode()
        out += b"\r\n" + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return bytes(out), f"multipart/form-data; boundary={boundary}"


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body.decode("utf-8"))


class WebServer:
    """`quarn serve --no-browser --port N` with TMPDIR and HOME inside a private folder."""

    def __init__(self, extra_args=()):
        self.root = Path(tempfile.mkdtemp(prefix="quarn-web-e2e-"))
        self.home = self.root / "home"
        self.tmp = self.root / "tmp"
        self.home.mkdir()
        self.tmp.mkdir()
        self.port = free_port()
        self.extra_args = list(extra_args)
        self.lines = []
        self.proc = None
        self.token = None
        self.temp_dir = None

    def start(self, timeout=20):
        env = dict(os.environ, HOME=str(self.home), TMPDIR=str(self.tmp))
        self.proc = subprocess.Popen([QUARN_BIN, "serve", "--no-browser", "--port", str(self.port), *self.extra_args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.output()
            m = TOKEN_RE.search(text)
            if m and "Press Ctrl+C to stop the server" in text:
                self.token = m.group(1)
                self.temp_dir = Path(re.search(r"Temp dir: (\S+)", text).group(1))
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("server did not start:\n" + self.output())

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode("utf-8", "replace"))

    def output(self):
        return strip_ansi("".join(self.lines))

    def stop(self, timeout=10):
        """Ctrl+C; returns the exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def cleanup(self):
        try:
            self.stop()
            if self.proc is not None:
                self._reader.join(timeout=5)
                self.proc.stdout.close()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # --- HTTP -------------------------------------------------------------------------
    def request(self, method, path, body=None, headers=None, auth=True, host=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            hdrs = dict(headers or {})
            if auth:
                hdrs.setdefault("X-Quarn-Token", self.token)
            if host is not None:
                conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
                conn.putheader("Host", host)
                for k, v in hdrs.items():
                    conn.putheader(k, v)
                if body is not None:
                    conn.putheader("Content-Length", str(len(body)))
                conn.endheaders(body)
            else:
                conn.request(method, path, body=body, headers=hdrs)
            r = conn.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post_json(self, path, data=None, raw=None, **kw):
        body = raw if raw is not None else json.dumps({} if data is None else data).encode()
        headers = dict(kw.pop("headers", {}) or {})
        headers.setdefault("Content-Type", "application/json")
        return self.request("POST", path, body=body, headers=headers, **kw)

    def api(self, path, data=None, expect=200):
        """GET when data is None, else POST JSON; checks the status; returns the JSON."""
        r = self.get(path) if data is None else self.post_json(path, data)
        if r.status != expect:
            raise AssertionError(f"{path}: {r.status} {r.body[:500]!r}")
        return r.json()

    def upload(self, files, category=None, expect=200):
        """files: list of (filename, bytes). Returns the JSON answer."""
        parts = [("file", name, data, "application/octet-stream") for name, data in files]
        if category is not None:
            parts.append(("category", None, category.encode(), None))
        body, ctype = multipart_body(parts)
        r = self.request("POST", "/api/evidence/upload", body=body, headers={"Content-Type": ctype})
        if r.status != expect:
            raise AssertionError(f"upload: {r.status} {r.body[:500]!r}")
        return r.json()

    def raw(self, data, read_timeout=10, half_close=False):
        """Sends raw bytes on a fresh connection and returns everything the server answers.
        With half_close, the sending side is shut after the bytes, as a client that stops
        sending (a cut transfer) does, while the answer can still be read."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=read_timeout) as s:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            chunks = []
            while True:
                try:
                    c = s.recv(65536)
                except ConnectionResetError:
                    break
                if not c:
                    break
                chunks.append(c)
            return b"".join(chunks)

    def raw_post(self, path, body, content_type, content_length=None, half_close=True):
        """POST with a hand-made header (Content-Length may differ from the body's length).
        Returns (status, JSON answer or None, raw answer)."""
        length = len(body) if content_length is None else content_length
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nX-Quarn-Token: {self.token}\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {length}\r\n\r\n").encode()
        answer = self.raw(head + body, half_close=half_close)
        m = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
        status = int(m.group(1)) if m else None
        _, _, payload = answer.partition(b"\r\n\r\n")
        try:
            data = json.loads(payload.decode("utf-8"))
        except ValueError:
            data = None
        return status, data, answer

    def vm_hwm_kib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        raise RuntimeError("no VmHWM")

    def wait_status(self, states=("complete", "error"), timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            st = self.api("/api/status")
            if st["state"] in states:
                return st
            time.sleep(0.1)
        raise AssertionError("packaging did not finish: " + json.dumps(st))
