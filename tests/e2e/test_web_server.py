"""The web interface's server over real HTTP: routing, status codes, the access checks that
keep the interface to its own browser tab, body framing and limits, start-up and Ctrl+C."""
import http.client
import json
import re
import socket
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from web_e2e import WebServer, free_port  # noqa: E402


class ServerBehaviour(unittest.TestCase):
    """One server for the whole class; no test here depends on evidence numbering."""

    @classmethod
    def setUpClass(cls):
        cls.srv = WebServer().start()
        # A client that connects and never says anything; checked at the end of the class.
        cls.idle = socket.create_connection(("127.0.0.1", cls.srv.port))
        cls.idle_opened = time.monotonic()
        # An upload whose client sends the header and 10 of 1000 body bytes, then falls silent.
        cls.stalled = socket.create_connection(("127.0.0.1", cls.srv.port))
        cls.stalled.sendall((f"POST /api/evidence/upload HTTP/1.1\r\nHost: 127.0.0.1:{cls.srv.port}\r\n"
                             f"X-Quarn-Token: {cls.srv.token}\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             f"Content-Length: 1000\r\n\r\n--b\r\nConte").encode())

    @classmethod
    def tearDownClass(cls):
        cls.idle.close()
        cls.stalled.close()
        cls.srv.cleanup()

    def test_startup_lines(self):
        out = self.srv.output()
        port = self.srv.port
        self.assertIn("WEB UI SERVER", out)
        lines = [l.strip() for l in out.splitlines()]
        running = [i for i, l in enumerate(lines) if l.endswith(f"Server running at http://127.0.0.1:{port}")]
        self.assertEqual(len(running), 1)
        temp = [i for i, l in enumerate(lines) if "Temp dir: " in l]
        press = [i for i, l in enumerate(lines) if l.endswith("Press Ctrl+C to stop the server")]
        self.assertTrue(running[0] < temp[0] < press[0])
        self.assertIn(f"http://127.0.0.1:{port}/?token={self.srv.token}", out)
        self.assertNotIn("Could not open browser", out)
        # The session's folder is private and holds its two sub-folders.
        td = self.srv.temp_dir
        self.assertTrue(td.name.startswith("quarn_web_"))
        self.assertEqual(td.stat().st_mode & 0o777, 0o700)
        self.assertTrue((td / "uploads").is_dir() and (td / "captures").is_dir())

    def test_common_headers_and_json_form(self):
        r = self.srv.get("/api/session?x=1#frag")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(r.header("Access-Control-Allow-Origin"), f"http://127.0.0.1:{self.srv.port}")
        self.assertEqual(r.header("X-Frame-Options"), "DENY")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertTrue(r.header("Server"))
        self.assertRegex(r.header("Date"), r"^\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT$")
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        text = r.body.decode("ascii")
        self.assertNotIn("\n", text)
        data = json.loads(text)
        self.assertEqual(list(data), ["case", "evidence_count", "capture_count", "packaging", "version", "client_logo"])
        self.assertEqual(list(data["case"]), ["case_number", "case_name", "examiner", "organization", "agency",
                                              "description", "classification", "output_dir", "offline"])
        self.assertEqual(data["packaging"], {"state": "idle", "progress": 0, "message": ""})
        self.assertEqual(data["case"]["classification"], "CONFIDENTIAL")
        self.assertEqual(data["case"]["output_dir"], str(self.srv.home / "QUARN_Output"))
        self.assertIsNone(data["client_logo"])
        # Separators of the one-line form.
        self.assertIn('"case": {"case_number": ""', text)

    def test_non_ascii_written_as_escapes(self):
        self.srv.api("/api/case", {"description": "Fälschung – 証拠"})
        r = self.srv.get("/api/session")
        self.assertIn(b'"description": "F\\u00e4lschung \\u2013 \\u8a3c\\u62e0"', r.body)

    def test_routing_table(self):
        cases = [
            ("GET", "/api/case", 404, {"error": "Not found"}),
            ("GET", "/api/session/", 404, {"error": "Not found"}),
            ("GET", "/index.html", 404, {"error": "Not found"}),
            ("GET", "/API/SESSION", 404, {"error": "Not found"}),
            ("POST", "/api/session", 404, {"error": "Not found"}),
            ("GET", "/api/evidence/upload", 404, {"error": "Not found"}),
        ]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                if method == "GET":
                    r = self.srv.get(path)
                else:
                    r = self.srv.post_json(path, {})
                self.assertEqual(r.status, status)
                self.assertEqual(r.json(), body)

    def test_other_methods(self):
        for method in ("HEAD", "PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                r = self.srv.request(method, "/api/session")
                self.assertEqual(r.status, 501)
        r = self.srv.request("OPTIONS", "/any/path/at/all", auth=False)
        self.assertEqual(r.status, 204)
        self.assertEqual(r.header("Access-Control-Allow-Origin"), f"http://127.0.0.1:{self.srv.port}")
        self.assertEqual(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS")
        self.assertEqual(r.header("Access-Control-Allow-Headers"), "Content-Type")
        self.assertEqual(r.body, b"")

    def test_handler_failure_is_500(self):
        r = self.srv.post_json("/api/capture/screenshot", {"data": "abc"})
        self.assertEqual(r.status, 500)
        self.assertTrue(r.json()["error"].startswith("Server error: "))
        r = self.srv.post_json("/api/evidence/remove", [1, 2])
        self.assertEqual(r.status, 500)
        self.assertEqual(r.json(), {"error": "Server error: 'list' object has no attribute 'get'"})

    # --- access checks ------------------------------------------------------------------
    def test_host_allow_list(self):
        port = self.srv.port
        for host, status in [(f"127.0.0.1:{port}", 200), (f"localhost:{port}", 200), (f"LOCALHOST:{port}", 200),
                             ("evil.example", 403), (f"evil.example:{port}", 403), ("127.0.0.1", 403),
                             (f"127.0.0.1:{port + 1}", 403), ("", 403)]:
            with self.subTest(host=host):
                r = self.srv.get("/api/session", host=host)
                self.assertEqual(r.status, status)
        r = self.srv.raw(b"GET /api/session HTTP/1.0\r\nX-Quarn-Token: " + self.srv.token.encode() + b"\r\n\r\n")
        self.assertTrue(r.startswith(b"HTTP/1.0 403"), r[:100])

    def test_token_required(self):
        for path in ("/api/session", "/api/evidence", "/download/package", "/no/such/path"):
            with self.subTest(path=path):
                r = self.srv.get(path, auth=False)
                self.assertEqual(r.status, 401)
                self.assertEqual(r.json(), {"error": "Unauthorized"})
        wrong = "0" * 64
        self.assertEqual(self.srv.get("/api/session", headers={"X-Quarn-Token": wrong}).status, 401)
        self.assertEqual(self.srv.get("/api/session", headers={"X-Quarn-Token": self.srv.token[:-1]}).status, 401)
        r = self.srv.post_json("/api/case", {"agency": "X"}, auth=False)
        self.assertEqual(r.status, 401)
        self.assertNotEqual(self.srv.api("/api/session")["case"]["agency"], "X")
        r = self.srv.get("/", auth=False)
        self.assertEqual(r.status, 401)
        self.assertNotIn(self.srv.token.encode(), r.body)

    def test_sign_in_cookie(self):
        port = self.srv.port
        self.assertEqual(self.srv.get("/?token=" + "f" * 64, auth=False).status, 401)
        r = self.srv.get(f"/?token={self.srv.token}", auth=False)
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), "/")
        cookie = r.header("Set-Cookie")
        self.assertTrue(cookie.startswith(f"quarn_token_{port}={self.srv.token};"), cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        jar = cookie.split(";")[0]
        page = self.srv.get("/", auth=False, headers={"Cookie": "other=1; " + jar})
        self.assertEqual(page.status, 200)
        self.assertEqual(page.header("Content-Type"), "text/html; charset=utf-8")
        self.assertIn(b"QUARN", page.body)
        self.assertIn(self.srv.token.encode(), page.body)
        self.assertEqual(self.srv.get("/api/session", auth=False, headers={"Cookie": jar}).status, 200)
        # The cookie of another port's server does not sign in here.
        other = f"quarn_token_{port + 1}={self.srv.token}"
        self.assertEqual(self.srv.get("/api/session", auth=False, headers={"Cookie": other}).status, 401)

    def test_foreign_origin_refused(self):
        port = self.srv.port
        for origin, status in [("http://evil.example", 403), (f"http://127.0.0.1:{port + 1}", 403), ("null", 403),
                               (f"http://127.0.0.1:{port}", 200), (f"http://localhost:{port}", 200)]:
            with self.subTest(origin=origin):
                r = self.srv.post_json("/api/case", {"case_name": origin}, headers={"Origin": origin})
                self.assertEqual(r.status, status)
        self.assertNotEqual(self.srv.api("/api/session")["case"]["case_name"], "null")

    def test_content_types(self):
        for ctype in ("text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", None):
            with self.subTest(ctype=ctype):
                headers = {"Content-Type": ctype} if ctype else {}
                r = self.srv.request("POST", "/api/case", body=b'{"agency": "CT"}', headers=headers)
                self.assertEqual(r.status, 415)
        r = self.srv.request("POST", "/api/case", body=b'{"agency": "ok"}',
                             headers={"Content-Type": "Application/JSON; charset=utf-8"})
        self.assertEqual(r.status, 200)
        r = self.srv.post_json("/api/evidence/upload", {})
        self.assertEqual((r.status, r.json()), (400, {"error": "Expected multipart/form-data"}))

    # --- framing and limits ----------------------------------------------------------------
    def _raw_post(self, path, headers, body=b""):
        port = self.srv.port
        head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Quarn-Token: {self.srv.token}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        return self.srv.raw(head.encode() + body)

    def test_body_framing(self):
        r = self._raw_post("/api/case", {"Content-Type": "application/json"})
        self.assertTrue(r.startswith(b"HTTP/1.0 411"), r[:80])
        r = self._raw_post("/api/case", {"Content-Type": "application/json", "Transfer-Encoding": "chunked"},
                           b"2\r\n{}\r\n0\r\n\r\n")
        self.assertTrue(r.startswith(b"HTTP/1.0 400"), r[:80])
        r = self._raw_post("/api/case", {"Content-Type": "application/json", "Content-Length": "abc"})
        self.assertTrue(r.startswith(b"HTTP/1.0 400"), r[:80])
        # A body that ends before its Content-Length is refused, not read as far as it goes.
        status, ans, raw = self.srv.raw_post("/api/case", b'{"agency": "cut"}', "application/json", 100)
        self.assertEqual(status, 400, raw[:200])
        self.assertEqual(ans, {"error": "Request body incomplete: the connection ended after 17 of the 100 bytes "
                                        "announced by Content-Length. Nothing was stored."})
        self.assertNotEqual(self.srv.api("/api/session")["case"]["agency"], "cut")
        # An empty body is an empty record.
        r = self._raw_post("/api/case", {"Content-Type": "application/json", "Content-Length": "0"})
        self.assertTrue(r.startswith(b"HTTP/1.0 200"), r[:80])
        self.assertTrue(r.endswith(b'{"ok": true}'))

    def test_over_cap_bodies_refused_413(self):
        # Only the header is sent: the answer must come before any body byte is read.
        for path, ctype, length in [("/api/evidence/upload", "multipart/form-data; boundary=b", (16 << 30) + 1),
                                    ("/api/case", "application/json", (64 << 20) + 1)]:
            with self.subTest(path=path):
                t0 = time.monotonic()
                r = self._raw_post(path, {"Content-Type": ctype, "Content-Length": str(length)})
                self.assertLess(time.monotonic() - t0, 5)
                self.assertTrue(r.startswith(b"HTTP/1.0 413"), r[:80])
                self.assertIn(b'"error": "Request body too large', r)
        # A body well under the cap goes through.
        body = b'{"agency": "' + b"a" * 1000 + b'"}'
        r = self._raw_post("/api/case", {"Content-Type": "application/json", "Content-Length": str(len(body))}, body)
        self.assertTrue(r.startswith(b"HTTP/1.0 200"), r[:80])

    def test_header_limits(self):
        many = "".join(f"X-H{i}: v\r\n" for i in range(150))
        r = self.srv.raw(f"GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:{self.srv.port}\r\n{many}\r\n".encode())
        self.assertTrue(r.startswith(b"HTTP/1.0 431"), r[:80])
        big = "X-Big: " + "a" * 70000 + "\r\n"
        r = self.srv.raw(f"GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:{self.srv.port}\r\n{big}\r\n".encode())
        self.assertTrue(r.startswith(b"HTTP/1.0 431"), r[:80])

    def test_silent_client_does_not_block_others(self):
        with socket.create_connection(("127.0.0.1", self.srv.port)) as s1, \
                socket.create_connection(("127.0.0.1", self.srv.port)) as s2:
            s2.sendall(b"GET /api/sess")  # half a request line, then silence
            t0 = time.monotonic()
            for _ in range(5):
                self.assertEqual(self.srv.get("/api/session", timeout=5).status, 200)
            self.assertLess(time.monotonic() - t0, 5)

    def test_load_10000_session_reads(self):
        def worker(n):
            failures = 0
            for _ in range(n):
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=30)
                    conn.request("GET", "/api/session", headers={"X-Quarn-Token": self.srv.token})
                    r = conn.getresponse()
                    body = r.read()
                    conn.close()
                    if r.status != 200 or not body.startswith(b'{"case": '):
                        failures += 1
                except OSError:
                    failures += 1
            return failures

        with ThreadPoolExecutor(4) as pool:
            failures = sum(pool.map(worker, [2500] * 4))
        self.assertEqual(failures, 0)

    def test_zz_idle_client_dropped_after_30s(self):
        # Runs last: the silent connection opened in setUpClass is closed by the server
        # after 30 seconds without a byte, and not much later.
        left = 30 - (time.monotonic() - self.idle_opened)
        self.idle.settimeout(max(left, 0) + 10)
        t0 = time.monotonic()
        data = self.idle.recv(100)
        self.assertEqual(data, b"")
        self.assertGreaterEqual(time.monotonic() - self.idle_opened, 29)
        self.assertLess(time.monotonic() - t0, max(left, 0) + 10)

    def test_zz_stalled_upload_answered_408_and_nothing_kept(self):
        # Runs after the idle test, so the 30 seconds have passed for this connection too.
        self.stalled.settimeout(15)
        answer = b""
        while True:
            chunk = self.stalled.recv(65536)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.0 408"), answer[:100])
        self.assertIn(b'{"error": "Request body incomplete: the client sent nothing for too long', answer)
        self.assertEqual(list((self.srv.temp_dir / "incoming").iterdir()), [])
        self.assertEqual(self.srv.api("/api/evidence")["items"], [])


class Lifecycle(unittest.TestCase):
    def test_max_upload_mb_sets_the_upload_cap(self):
        srv = WebServer(["--max-upload-mb", "1"])
        try:
            srv.start()
            head = (f"POST /api/evidence/upload HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n"
                    f"X-Quarn-Token: {srv.token}\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                    f"Content-Length: {(1 << 20) + 1}\r\n\r\n")
            r = srv.raw(head.encode())
            self.assertTrue(r.startswith(b"HTTP/1.0 413"), r[:80])
        finally:
            srv.cleanup()

    def test_ctrl_c_and_restart_on_same_port(self):
        first = WebServer()
        try:
            first.start()
            self.assertEqual(first.get("/api/session").status, 200)
            status = first.stop()
            self.assertEqual(status, 0)
            time.sleep(0.2)
            out = first.output()
            self.assertIn("Shutting down...", out)
            self.assertIn("Server stopped.", out)
            self.assertLess(out.index("Shutting down..."), out.index("Server stopped."))
            self.assertTrue((first.temp_dir / "uploads").is_dir())  # the folder stays
            # A second server binds the same port at once.
            second = WebServer()
            second.port = first.port
            try:
                second.start()
                self.assertEqual(second.get("/api/session").status, 200)
                self.assertNotEqual(second.token, first.token)
                self.assertEqual(second.get("/api/session", headers={"X-Quarn-Token": first.token}).status, 401)
            finally:
                second.cleanup()
        finally:
            first.cleanup()

    def test_port_in_use_is_fatal(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            srv = WebServer()
            srv.port = s.getsockname()[1]
            try:
                with self.assertRaises(RuntimeError):
                    srv.start(timeout=10)
                self.assertEqual(srv.proc.wait(timeout=10), 1)
                self.assertIn("Address already in use", srv.output())
            finally:
                srv.cleanup()


if __name__ == "__main__":
    unittest.main()
