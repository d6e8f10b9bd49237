"""Case, evidence upload and capture routes over real HTTP, each test on a fresh server so
that evidence and capture numbers start at 1."""
import base64
import hashlib
import http.client
import json
import os
import re
import sys
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from web_e2e import WebServer, multipart_body  # noqa: E402

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d4944415478da63f8ffff3f0005fe02fea7d6a4a30000000049454e44ae426082")


class WebTest(unittest.TestCase):
    def setUp(self):
        self.srv = WebServer().start()

    def tearDown(self):
        self.srv.cleanup()


class CaseRoutes(WebTest):
    def test_partial_update_changes_only_given_keys(self):
        before = self.srv.api("/api/session")["case"]
        self.assertEqual(self.srv.api("/api/case", {"agency": "X", "unknown": 1}), {"ok": True})
        after = self.srv.api("/api/session")["case"]
        self.assertEqual(after, dict(before, agency="X"))
        self.srv.api("/api/case", {"case_number": "2026-IR-7", "case_name": "", "offline": True,
                                   "classification": "  SECRET "})
        case = self.srv.api("/api/session")["case"]
        self.assertEqual((case["case_number"], case["case_name"], case["offline"], case["classification"]),
                         ("2026-IR-7", "", True, "  SECRET "))

    def test_empty_or_invalid_json_changes_nothing(self):
        before = self.srv.api("/api/session")["case"]
        for raw in (b"", b"{not json", b"\xff\xfe", b"[1, 2]", b'"text"'):
            with self.subTest(raw=raw):
                r = self.srv.post_json("/api/case", raw=raw)
                self.assertEqual((r.status, r.json()), (200, {"ok": True}))
        self.assertEqual(self.srv.api("/api/session")["case"], before)

    def test_wrong_value_types_refused_without_change(self):
        before = self.srv.api("/api/session")["case"]
        r = self.srv.post_json("/api/case", {"agency": "Y", "case_number": 5})
        self.assertEqual(r.status, 400)
        r = self.srv.post_json("/api/case", {"offline": "yes"})
        self.assertEqual(r.status, 400)
        self.assertEqual(self.srv.api("/api/session")["case"], before)


class UploadRoutes(WebTest):
    def test_upload_entry_stored_copy_and_removal(self):
        data = b"%PDF-1.4 example\n" * 100
        ans = self.srv.upload([("my report (final).pdf", data)], category="documents")
        self.assertTrue(ans["ok"])
        (e,) = ans["added"]
        self.assertEqual(list(e), ["id", "filename", "path", "category", "size", "size_human", "md5", "sha256",
                                   "upload_time", "last_modified"])
        self.assertEqual(e["id"], "WEB-000001")
        self.assertEqual(e["filename"], "my report (final).pdf")
        self.assertEqual(Path(e["path"]), self.srv.temp_dir / "uploads" / "WEB-000001_my_report__final_.pdf")
        self.assertEqual(Path(e["path"]).read_bytes(), data)
        self.assertEqual((e["size"], e["size_human"]), (1700, "1.66 KB"))
        self.assertEqual(e["md5"], hashlib.md5(data).hexdigest())
        self.assertEqual(e["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(e["category"], "documents")
        self.assertRegex(e["upload_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")
        # The body was parsed from a file that is gone once the request is done.
        self.assertEqual(list((self.srv.temp_dir / "incoming").iterdir()), [])

        listing = self.srv.api("/api/evidence")
        self.assertEqual(listing["items"], [dict(e, tags=[], important=False)])
        self.assertEqual(listing["categories"][0], "logs")
        self.assertEqual(len(listing["categories"]), 13)

        self.assertEqual(self.srv.api("/api/evidence/remove", {"id": "WEB-000001"}), {"ok": True})
        self.assertEqual(self.srv.api("/api/evidence/remove", {"id": "WEB-999999"}), {"ok": True})
        self.assertEqual(self.srv.api("/api/evidence")["items"], [])
        self.assertTrue(Path(e["path"]).exists())  # the stored copy stays
        nxt = self.srv.upload([("b.txt", b"b")])["added"][0]
        self.assertEqual(nxt["id"], "WEB-000002")
        self.assertEqual(self.srv.api("/api/session")["evidence_count"], 1)

    def test_stored_names_and_categories(self):
        names = [("Übersicht données.txt", "WEB-000001_Übersicht_données.txt"),
                 ("../../etc/passwd", "WEB-000002_.._.._etc_passwd"),
                 ("..", "WEB-000003_.."),
                 ("a\\b:c*?.log", "WEB-000004_a_b_c__.log"),
                 ("日本語-ファイル_1.bin", "WEB-000005_日本語-ファイル_1.bin")]
        for given, stored in names:
            with self.subTest(name=given):
                (e,) = self.srv.upload([(given, b"x")], category="nonsense")["added"]
                self.assertEqual(e["filename"], given)
                self.assertEqual(Path(e["path"]).name, stored)
                self.assertEqual(Path(e["path"]).parent, self.srv.temp_dir / "uploads")
                self.assertEqual(e["category"], "general")

    def test_several_files_in_one_request_share_the_category(self):
        ans = self.srv.upload([("a.log", b"A"), ("b.log", b"BB")], category="logs")
        self.assertEqual([e["id"] for e in ans["added"]], ["WEB-000001", "WEB-000002"])
        self.assertEqual({e["category"] for e in ans["added"]}, {"logs"})
        body, ctype = multipart_body([("category", None, b"logs", None)])
        r = self.srv.request("POST", "/api/evidence/upload", body=body, headers={"Content-Type": ctype})
        self.assertEqual(r.json(), {"ok": True, "added": []})

    def test_twenty_parallel_uploads(self):
        def one(i):
            return self.srv.upload([(f"file{i}.bin", bytes([i]) * (1000 + i))])["added"][0]

        with ThreadPoolExecutor(20) as pool:
            added = list(pool.map(one, range(20)))
        ids = [e["id"] for e in added]
        self.assertEqual(sorted(ids), [f"WEB-{n:06d}" for n in range(1, 21)])
        items = self.srv.api("/api/evidence")["items"]
        self.assertEqual(sorted(e["id"] for e in items), sorted(ids))
        for e in items:
            i = int(re.match(r"file(\d+)\.bin", e["filename"]).group(1))
            self.assertEqual(Path(e["path"]).read_bytes(), bytes([i]) * (1000 + i))

    def test_one_gib_upload_stays_out_of_memory(self):
        size = 1 << 30
        block = hashlib.sha256(b"seed").digest() * (1 << 15)  # 1 MiB of varied bytes
        boundary = "----quarnbig"
        head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"disk.img\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode()
        tail = (f"\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\ndisk_images\r\n"
                f"--{boundary}--\r\n").encode()
        sha = hashlib.sha256()

        def body():
            yield head
            for _ in range(size // len(block)):
                sha.update(block)
                yield block
            yield tail

        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=300)
        conn.putrequest("POST", "/api/evidence/upload")
        conn.putheader("X-Quarn-Token", self.srv.token)
        conn.putheader("Content-Type", f"multipart/form-data; boundary={boundary}")
        conn.putheader("Content-Length", str(len(head) + size + len(tail)))
        conn.endheaders()
        for piece in body():
            conn.send(piece)
        r = conn.getresponse()
        ans = json.loads(r.read())
        conn.close()
        self.assertEqual(r.status, 200, ans)
        (e,) = ans["added"]
        self.assertEqual((e["size"], e["category"], e["sha256"]), (size, "disk_images", sha.hexdigest()))
        self.assertEqual(Path(e["path"]).stat().st_size, size)
        hwm_mib = self.srv.vm_hwm_kib() / 1024
        self.assertLess(hwm_mib, 100, f"peak resident memory {hwm_mib:.1f} MiB")
        self.assertEqual(list((self.srv.temp_dir / "incoming").iterdir()), [])


class RefusedUploads(WebTest):
    """A body that is cut short or not well formed is refused whole (400 and a JSON error) and
    nothing of it stays: no entry, no stored copy, no body file, no evidence number used."""

    def assert_nothing_kept(self):
        self.assertEqual(self.srv.api("/api/evidence")["items"], [])
        self.assertEqual(list((self.srv.temp_dir / "uploads").iterdir()), [])
        self.assertEqual(list((self.srv.temp_dir / "incoming").iterdir()), [])

    def test_cut_or_malformed_bodies_store_nothing(self):
        data = os.urandom(300_000)
        body, ctype = multipart_body([("file", "disk.img", data, "application/octet-stream"),
                                      ("category", None, b"logs", None)])
        boundary = ctype.split("boundary=", 1)[1]
        closing = f"--{boundary}--\r\n".encode()
        content_start = body.index(b"\r\n\r\n") + 4
        huge_header, huge_ctype = multipart_body([("file", "a" * (1 << 20) + ".bin", b"x", None)])
        cases = [
            # (label, body sent, Content-Type, Content-Length announced, text in the error)
            ("connection ends before Content-Length", body[:len(body) // 2], ctype, len(body),
             "Request body incomplete: the connection ended after"),
            ("part cut inside its content", body[:content_start + 100_000], ctype, None, "cut short"),
            ("no closing delimiter", body[:-len(closing)], ctype, None, "cut short"),
            ("closing delimiter cut", body[:-3], ctype, None, "cut short"),
            ("no boundary parameter", body, "multipart/form-data", None, "no boundary parameter"),
            ("one megabyte part header", huge_header, huge_ctype, None, "header is larger than"),
            ("empty body", b"", ctype, None, "empty"),
        ]
        for label, sent, content_type, length, message in cases:
            with self.subTest(label):
                status, ans, raw = self.srv.raw_post("/api/evidence/upload", sent, content_type, length)
                self.assertEqual(status, 400, raw[:300])
                self.assertEqual(list(ans), ["error"], raw[:300])
                self.assertIn(message, ans["error"])
                self.assert_nothing_kept()
        # The logo route refuses the same way and keeps no logo.
        logo, logo_ctype = multipart_body([("file", "client.png", PNG, "image/png")])
        status, ans, raw = self.srv.raw_post("/api/case/logo", logo[:-10], logo_ctype)
        self.assertEqual(status, 400, raw[:300])
        self.assertIn("cut short", ans["error"])
        self.assertIsNone(self.srv.api("/api/session")["client_logo"])
        # None of the refused bodies used an evidence number.
        (e,) = self.srv.upload([("ok.txt", b"ok")])["added"]
        self.assertEqual(e["id"], "WEB-000001")
        self.assertEqual(Path(e["path"]).read_bytes(), b"ok")

    def test_long_names_shortened_on_a_character_boundary(self):
        cases = [("a" * 246 + ".pdf", ".pdf"),
                 ("x" + "é" * 126 + ".txt", ".txt"),
                 ("日本" * 60 + ".log", ".log"),
                 ("n" * 2000 + ".tar.gz", ".gz")]
        for number, (name, ext) in enumerate(cases, 1):
            with self.subTest(name_bytes=len(name.encode())):
                data = f"content {number}".encode()
                (e,) = self.srv.upload([(name, data)])["added"]
                self.assertEqual(e["filename"], name)
                stored = Path(e["path"])
                self.assertEqual(stored.parent, self.srv.temp_dir / "uploads")
                raw_name = os.fsencode(stored.name)
                raw_name.decode("utf-8")  # never cut inside a character
                self.assertLessEqual(len(raw_name), 255 - 16)  # room for the package's "EVD-NNNNNN_"
                self.assertTrue(stored.name.startswith(f"WEB-{number:06d}_"))
                self.assertTrue(stored.name.endswith(ext), stored.name)
                self.assertEqual(stored.read_bytes(), data)
                self.assertEqual(e["sha256"], hashlib.sha256(data).hexdigest())

    def test_store_failures_name_the_upload_never_a_server_path(self):
        td = self.srv.temp_dir
        # Each folder replaced by a file: every copy written into it fails.
        for folder in ("uploads", "captures"):
            (td / folder).rmdir()
            (td / folder).write_bytes(b"")
        (td / "logos").write_bytes(b"")
        body, ctype = multipart_body([("file", "report (final).pdf", b"%PDF", None)])
        r = self.srv.request("POST", "/api/evidence/upload", body=body, headers={"Content-Type": ctype})
        self.assertEqual(r.status, 500, r.body)
        self.assertIn("report (final).pdf", r.json()["error"])
        logo, logo_ctype = multipart_body([("file", "client.png", PNG, "image/png")])
        lr = self.srv.request("POST", "/api/case/logo", body=logo, headers={"Content-Type": logo_ctype})
        self.assertEqual(lr.status, 500, lr.body)
        self.assertIn("client.png", lr.json()["error"])
        cr = self.srv.post_json("/api/capture/screenshot", {"data": base64.b64encode(PNG).decode()})
        self.assertEqual(cr.status, 500, cr.body)
        for answer in (r, lr, cr):
            error = answer.json()["error"]
            self.assertTrue(error.startswith("Server error: "), error)
            for server_path in (str(td), str(self.srv.tmp), "quarn_web_"):
                self.assertNotIn(server_path, error)
        self.assertEqual(self.srv.api("/api/evidence")["items"], [])


class CaptureRoutes(WebTest):
    def read_sidecar(self, entry):
        text = Path(entry["sidecar_path"]).read_text(encoding="ascii")
        return text, json.loads(text)

    def test_capture_kinds_ids_files_and_sidecars(self):
        self.srv.api("/api/case", {"examiner": "Zoë"})
        shot = self.srv.api("/api/capture/screenshot", {"data": base64.b64encode(PNG).decode(), "caption": "Login"})
        rec = self.srv.api("/api/capture/recording", {"data": base64.b64encode(b"webm-bytes").decode()})
        aud = self.srv.api("/api/capture/audio", {"data": base64.b64encode(b"aud").decode(), "caption": ""})
        entries = [shot["capture"], rec["capture"], aud["capture"]]
        for entry, prefix, number, kind, ext, source, content in [
                (entries[0], "SCR", 1, "screenshot", ".png", "browser_getDisplayMedia", PNG),
                (entries[1], "REC", 2, "recording", ".webm", "browser_MediaRecorder", b"webm-bytes"),
                (entries[2], "AUD", 3, "audio", ".webm", "browser_getUserMedia", b"aud")]:
            with self.subTest(kind=kind):
                self.assertEqual(list(entry), ["id", "type", "filename", "path", "sidecar_path", "timestamp",
                                               "captions", "size", "size_human"])
                self.assertRegex(entry["id"], rf"^{prefix}-\d{{14}}-{number:04d}$")
                self.assertEqual(entry["type"], kind)
                self.assertEqual(entry["filename"], entry["id"] + ext)
                self.assertEqual(Path(entry["path"]), self.srv.temp_dir / "captures" / entry["filename"])
                self.assertEqual(entry["sidecar_path"], entry["path"] + ".json")
                self.assertEqual(Path(entry["path"]).read_bytes(), content)
                self.assertEqual(entry["size"], len(content))
                text, side = self.read_sidecar(entry)
                self.assertEqual(list(side), ["capture_id", "type", "filename", "path", "timestamp", "examiner",
                                              "platform", "source", "captions"])
                self.assertEqual((side["capture_id"], side["type"], side["filename"], side["path"], side["source"]),
                                 (entry["id"], kind, entry["filename"], entry["path"], source))
                self.assertEqual(side["timestamp"], entry["timestamp"])
                self.assertEqual(side["examiner"], "Zoë")
                self.assertRegex(side["platform"], r"^Linux \S+$")
                self.assertEqual(side["captions"], entry["captions"])
                self.assertFalse(text.endswith("\n"))
                self.assertIn('\n  "examiner": "Zo\\u00eb",\n', text)
        self.assertEqual(len(entries[0]["captions"]), 1)
        self.assertEqual(list(entries[0]["captions"][0]), ["text", "timestamp", "author"])
        self.assertEqual((entries[0]["captions"][0]["text"], entries[0]["captions"][0]["author"]), ("Login", "Zoë"))
        self.assertEqual(entries[1]["captions"], [])
        self.assertEqual(entries[2]["captions"], [])
        self.assertEqual(self.srv.api("/api/captures")["captures"], entries)
        self.assertEqual(self.srv.api("/api/session")["capture_count"], 3)

    def test_capture_refusals_and_decoding(self):
        for route, msg in [("screenshot", "No image data"), ("recording", "No recording data"),
                           ("audio", "No audio data")]:
            for body in ({}, {"data": ""}, {"data": None}):
                with self.subTest(route=route, body=body):
                    r = self.srv.post_json(f"/api/capture/{route}", body)
                    self.assertEqual((r.status, r.json()), (400, {"error": msg}))
        # Characters outside the alphabet are skipped; wrong padding fails and uses a number.
        ok = self.srv.api("/api/capture/screenshot", {"data": "aGVs\nbG8*=" + "", "caption": "c"})
        self.assertEqual(Path(ok["capture"]["path"]).read_bytes(), b"hello")
        self.assertTrue(ok["capture"]["id"].endswith("-0001"))
        r = self.srv.post_json("/api/capture/screenshot", {"data": "aGVsbG8"})
        self.assertEqual(r.status, 500)
        nxt = self.srv.api("/api/capture/recording", {"data": "aGk="})
        self.assertTrue(nxt["capture"]["id"].endswith("-0003"))

    def test_captions(self):
        cap = self.srv.api("/api/capture/screenshot", {"data": base64.b64encode(PNG).decode()})["capture"]
        for body in ({}, {"capture_id": cap["id"]}, {"text": "t"}, {"capture_id": cap["id"], "text": ""}):
            with self.subTest(body=body):
                r = self.srv.post_json("/api/capture/caption", body)
                self.assertEqual((r.status, r.json()), (400, {"error": "capture_id and text required"}))
        r = self.srv.post_json("/api/capture/caption", {"capture_id": "SCR-0", "text": "t"})
        self.assertEqual((r.status, r.json()), (404, {"error": "Capture not found"}))
        self.assertEqual(self.srv.api("/api/capture/caption", {"capture_id": cap["id"], "text": " first "}),
                         {"ok": True})
        _, side = json.loads("[0]"), json.loads(Path(cap["sidecar_path"]).read_text())
        self.assertEqual([c["text"] for c in side["captions"]], [" first "])
        listed = self.srv.api("/api/captures")["captures"][0]
        self.assertEqual(listed["captions"], side["captions"])
        # Without its sidecar the caption is still kept on the entry.
        Path(cap["sidecar_path"]).unlink()
        self.assertEqual(self.srv.api("/api/capture/caption", {"capture_id": cap["id"], "text": "second"}),
                         {"ok": True})
        listed = self.srv.api("/api/captures")["captures"][0]
        self.assertEqual([c["text"] for c in listed["captions"]], [" first ", "second"])
        self.assertFalse(Path(cap["sidecar_path"]).exists())


class LogoRoute(WebTest):
    def post_logo(self, name, data):
        body, ctype = multipart_body([("file", name, data, "image/png")])
        return self.srv.request("POST", "/api/case/logo", body=body, headers={"Content-Type": ctype})

    def test_logo_accepted_refused_and_removed(self):
        r = self.post_logo("client.png", PNG)
        self.assertEqual(r.status, 200, r.body)
        ans = r.json()
        self.assertEqual(list(ans), ["success", "client_logo_path", "filename"])
        self.assertEqual((ans["success"], ans["filename"]), (True, "client.png"))
        self.assertEqual(Path(ans["client_logo_path"]).read_bytes(), PNG)
        self.assertTrue(Path(ans["client_logo_path"]).is_relative_to(self.srv.temp_dir))
        self.assertEqual(self.srv.api("/api/session")["client_logo"],
                         {"filename": "client.png", "path": ans["client_logo_path"]})
        # A file whose bytes do not match its extension is refused and the logo stays.
        r = self.post_logo("fake.png", b"GIF89a not a png")
        self.assertEqual(r.status, 400)
        self.assertIn("error", r.json())
        self.assertEqual(self.srv.api("/api/session")["client_logo"]["filename"], "client.png")
        body, ctype = multipart_body([("other", "x.png", PNG, None)])
        r = self.srv.request("POST", "/api/case/logo", body=body, headers={"Content-Type": ctype})
        self.assertEqual(r.status, 400)
        self.assertEqual(self.srv.api("/api/case/logo/remove", {}), {"ok": True})
        self.assertIsNone(self.srv.api("/api/session")["client_logo"])


if __name__ == "__main__":
    unittest.main()
