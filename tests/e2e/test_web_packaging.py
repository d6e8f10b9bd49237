"""Selectors, tags, notes and marks, background packaging and the downloads, driven over real
HTTP against `quarn serve`; the ZIP is checked with sha256sum and unzip."""
import base64
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import time
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from web_e2e import WebServer  # noqa: E402

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d4944415478da63f8ffff3f0005fe02fea7d6a4a30000000049454e44ae426082")
AUTH_LOG = (b"Mar 14 15:30:12 host sshd[811]: Failed password for admin from 203.0.113.77 port 52211\n"
            b"Mar 14 15:30:19 host sshd[811]: Accepted password for admin from 203.0.113.77\n"
            b"beacon to http://malicious-c2.example.net/gate.php\n")


class WebTest(unittest.TestCase):
    def setUp(self):
        self.srv = WebServer().start()
        self.out_dir = self.srv.root / "packages"

    def tearDown(self):
        self.srv.cleanup()

    def generate(self, **extra):
        return self.srv.api("/api/package/generate", dict({"output_dir": str(self.out_dir)}, **extra))

    def zip_names(self, data):
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return z.namelist()


class SelectorTagNoteRoutes(WebTest):
    def test_selectors(self):
        r = self.srv.post_json("/api/selectors", {"value": "   "})
        self.assertEqual((r.status, r.json()), (400, {"error": "Selector value required"}))
        sel = self.srv.api("/api/selectors", {"value": "  admin  "})["selector"]
        self.assertEqual((sel["value"], sel["type"], sel["is_regex"], sel["priority"]),
                         ("admin", "keyword", False, "medium"))
        rx = self.srv.api("/api/selectors", {"value": r"c2\.example", "type": "domain", "is_regex": True,
                                             "description": "C2", "priority": "critical"})["selector"]
        listed = self.srv.api("/api/selectors")["selectors"]
        self.assertEqual([s["id"] for s in listed], [sel["id"], rx["id"]])
        self.assertEqual(self.srv.api("/api/selectors/remove", {"id": "NOPE"}), {"ok": True})
        self.assertEqual(len(self.srv.api("/api/selectors")["selectors"]), 2)
        self.assertEqual(self.srv.api("/api/selectors/remove", {"id": sel["id"]}), {"ok": True})
        self.assertEqual([s["id"] for s in self.srv.api("/api/selectors")["selectors"]], [rx["id"]])
        iocs = self.srv.api("/api/iocs")
        self.assertEqual((iocs["total_unique_iocs"], iocs["total_selector_hits"]), (0, 0))
        self.assertEqual((iocs["ioc_breakdown"], iocs["top_iocs"], iocs["selectors_with_hits"]), ({}, [], []))

    def test_invalid_regex_refused_where_entered(self):
        for value, message in [
                ("  ([a-z ", "missing terminating ] for character class at offset 5"),
                ("a)", "unmatched closing parenthesis at offset 1"),
                (r"\s+(", "missing closing parenthesis at offset 4")]:
            with self.subTest(value=value):
                r = self.srv.post_json("/api/selectors", {"value": value, "is_regex": True, "type": "regex"})
                self.assertEqual((r.status, r.json()), (400, {"error": "Invalid regular expression: " + message}))
        self.assertEqual(self.srv.api("/api/selectors")["selectors"], [])
        # The same text as a keyword is a literal, and a valid pattern is taken.
        kw = self.srv.api("/api/selectors", {"value": "([a-z"})["selector"]
        rx = self.srv.api("/api/selectors", {"value": r"([a-z]+)\.example", "is_regex": True})["selector"]
        self.assertEqual([(s["value"], s["is_regex"]) for s in self.srv.api("/api/selectors")["selectors"]],
                         [("([a-z", False), (r"([a-z]+)\.example", True)])
        self.assertNotEqual(kw["id"], rx["id"])

    def test_tags_notes_and_important(self):
        r = self.srv.post_json("/api/tags/create", {"name": "  "})
        self.assertEqual((r.status, r.json()), (400, {"error": "Tag name required"}))
        tag = self.srv.api("/api/tags/create", {"name": " Phishing ", "color": "red"})["tag"]
        self.assertEqual((tag["name"], tag["color"]), ("phishing", "red"))
        for body in ({}, {"evidence_id": "WEB-000001"}, {"tag_name": "x"}):
            r = self.srv.post_json("/api/tags/apply", body)
            self.assertEqual((r.status, r.json()), (400, {"error": "evidence_id and tag_name required"}))
        self.assertEqual(self.srv.api("/api/tags/apply", {"evidence_id": "WEB-000009", "tag_name": "phishing"}),
                         {"ok": True})
        r = self.srv.post_json("/api/notes/add", {"content": " \n "})
        self.assertEqual((r.status, r.json()), (400, {"error": "Note content required"}))
        self.srv.api("/api/case", {"examiner": "Ann"})
        note = self.srv.api("/api/notes/add", {"content": "  case note  "})["note"]
        self.assertEqual((note["content"], note["evidence_id"], note["author"], note["note_type"]),
                         ("case note", "", "Ann", "general"))
        r = self.srv.post_json("/api/important/toggle", {})
        self.assertEqual((r.status, r.json()), (400, {"error": "evidence_id required"}))
        self.assertEqual(self.srv.api("/api/important/toggle", {"evidence_id": "WEB-000009"}),
                         {"ok": True, "important": True})
        tags = self.srv.api("/api/tags")
        self.assertEqual(list(tags), ["tags", "notes", "important_items", "item_tags"])
        self.assertIn("phishing", tags["tags"])
        self.assertEqual(tags["item_tags"], {"WEB-000009": ["phishing"]})
        self.assertEqual(tags["important_items"], ["WEB-000009"])
        self.assertEqual([n["content"] for n in tags["notes"]], ["case note"])
        self.assertEqual(self.srv.api("/api/important/toggle", {"evidence_id": "WEB-000009"}),
                         {"ok": True, "important": False})
        self.assertEqual(self.srv.api("/api/tags")["important_items"], [])


class Packaging(WebTest):
    def test_refusals_in_order(self):
        r = self.srv.post_json("/api/package/generate", {})
        self.assertEqual((r.status, r.json()),
                         (400, {"error": "Case number is required. Set it in Case Setup first."}))
        self.srv.api("/api/case", {"case_number": "C-1"})
        r = self.srv.post_json("/api/package/generate", {})
        self.assertEqual((r.status, r.json()),
                         (400, {"error": "No evidence to package. Upload files or take captures first."}))
        for path in ("/download/package", "/download/report", "/download/sha256"):
            r = self.srv.get(path)
            self.assertEqual((r.status, r.json()), (404, {"error": "No package available"}))
        self.assertEqual(self.srv.api("/api/status"), {"state": "idle", "progress": 0, "message": ""})

    def test_full_flow(self):
        self.srv.api("/api/case", {"case_number": "2026-IR-001", "case_name": "Web Flow", "examiner": "Ann",
                                   "agency": "CERT"})
        a = self.srv.upload([("auth.log", AUTH_LOG)], category="logs")["added"][0]
        b = self.srv.upload([("notes (copy).txt", b"nothing to see\n")], category="documents")["added"][0]
        cap = self.srv.api("/api/capture/screenshot", {"data": base64.b64encode(PNG).decode(),
                                                       "caption": "desktop"})["capture"]
        self.srv.api("/api/selectors", {"value": "admin"})
        self.srv.api("/api/tags/apply", {"evidence_id": a["id"], "tag_name": "malware"})
        self.srv.api("/api/important/toggle", {"evidence_id": a["id"]})
        self.srv.api("/api/notes/add", {"evidence_id": b["id"], "content": "benign", "note_type": "finding"})
        self.srv.api("/api/notes/add", {"content": "case-level"})
        self.srv.api("/api/tags/apply", {"evidence_id": "WEB-000099", "tag_name": "ghost"})

        self.assertEqual(self.generate(), {"ok": True, "message": "Packaging started"})
        st = self.srv.wait_status()
        self.assertEqual(st["state"], "complete", st)
        self.assertEqual(list(st), ["state", "progress", "message", "zip_path", "zip_name", "zip_size", "zip_sha256"])
        self.assertEqual((st["progress"], st["message"]), (100, "Package generated successfully!"))
        zip_path = Path(st["zip_path"])
        self.assertEqual(zip_path.parent, self.out_dir)
        self.assertRegex(st["zip_name"], r"^QUARN_2026-IR-001_\d{8}_\d{6}\.zip$")
        self.assertEqual(self.srv.api("/api/session")["packaging"], st)

        r = self.srv.get("/download/package")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/zip")
        self.assertEqual(r.header("Content-Disposition"),
                         f'attachment; filename="{st["zip_name"]}"; filename*=UTF-8\'\'{st["zip_name"]}')
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        sidecar = zip_path.with_suffix(".sha256")
        expected = sidecar.read_text().strip().splitlines()[-1].split()[0]
        self.assertEqual(hashlib.sha256(r.body).hexdigest(), expected)
        self.assertEqual(st["zip_sha256"], expected)
        sha_answer = self.srv.get("/download/sha256")
        self.assertEqual(sha_answer.status, 200)
        self.assertEqual(sha_answer.body, sidecar.read_bytes())
        self.assertEqual(sha_answer.header("Content-Disposition"),
                         f'attachment; filename="{sidecar.name}"; filename*=UTF-8\'\'{sidecar.name}')
        check = subprocess.run(["sha256sum", "-c", sidecar.name], cwd=self.out_dir, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        t = subprocess.run(["unzip", "-tq", str(zip_path)], capture_output=True, text=True)
        self.assertEqual(t.returncode, 0, t.stdout + t.stderr)

        names = self.zip_names(r.body)
        stem = st["zip_name"][:-4]
        # Copies carry the names the files were uploaded under, as batch sources do.
        self.assertIn(f"{stem}/evidence/logs/EVD-000001_auth.log", names)
        self.assertIn(f"{stem}/evidence/documents/EVD-000002_notes (copy).txt", names)
        self.assertIn(f"{stem}/evidence/captures/EVD-000003_{cap['filename']}", names)
        self.assertIn(f"{stem}/evidence/captures/EVD-000004_{cap['filename']}.json", names)
        with zipfile.ZipFile(io.BytesIO(r.body)) as z:
            tn = json.loads(z.read(f"{stem}/documentation/tags_and_notes.json"))
        self.assertEqual(tn["item_tags"], {"EVD-000001": ["malware"]})
        self.assertEqual(tn["important_items"], ["EVD-000001"])
        notes = [(n["evidence_id"], n["content"], n["author"], n["note_type"]) for n in tn["notes"]]
        self.assertEqual(notes, [("EVD-000002", "benign", "Ann", "finding"), ("", "case-level", "Ann", "general")])

        rep = self.srv.get("/download/report")
        self.assertEqual(rep.status, 200)
        self.assertEqual(rep.header("Content-Type"), "text/html; charset=utf-8")
        self.assertIsNone(rep.header("Content-Disposition"))
        self.assertIn(b"2026-IR-001", rep.body)
        self.assertIn(b"CHAIN OF CUSTODY", rep.body)

        iocs = self.srv.api("/api/iocs")
        self.assertGreaterEqual(iocs["total_selector_hits"], 2)
        self.assertGreaterEqual(iocs["total_unique_iocs"], 1)

    def test_second_generate_while_running_refused_and_failed_run_keeps_package(self):
        self.srv.api("/api/case", {"case_number": "C-2"})
        small = self.srv.upload([("small.txt", b"small")])["added"][0]
        self.generate()
        first = self.srv.wait_status()
        self.assertEqual(first["state"], "complete", first)
        first_zip = self.srv.get("/download/package").body

        # A large upload keeps the next run busy long enough to be asked twice.
        big = self.srv.upload([("big.bin", os.urandom(48 << 20))])["added"][0]
        self.generate()
        r = self.srv.post_json("/api/package/generate", {})
        self.assertEqual((r.status, r.json()), (400, {"error": "Packaging already in progress"}))
        self.assertEqual(self.srv.get("/download/package").body, first_zip)  # still the last good one
        second = self.srv.wait_status()
        self.assertEqual(second["state"], "complete", second)
        second_zip = self.srv.get("/download/package").body
        self.assertNotEqual(second_zip, first_zip)

        # With the stored copies gone the run fails; the previous package stays offered.
        Path(small["path"]).unlink()
        Path(big["path"]).unlink()
        self.generate()
        failed = self.srv.wait_status()
        warnings = failed.pop("warnings")
        self.assertEqual(failed, {"state": "error", "progress": 0,
                                  "message": "Package generation failed. Check evidence items."})
        # Each missing copy is named, from inside the session's folder, never by a server path.
        self.assertEqual(len(warnings), 2, warnings)
        for w in warnings:
            self.assertRegex(w, r"^File not found: WEB-00000\d_")
            self.assertNotIn(str(self.srv.temp_dir), w)
        self.assertEqual(self.srv.get("/download/package").body, second_zip)
        self.assertEqual(self.srv.get("/download/report").status, 200)
        # A state of "error" does not block the next run, which packages what is left and says
        # what it could not package.
        self.srv.upload([("again.txt", b"again")])
        self.generate()
        partial = self.srv.wait_status()
        self.assertEqual(partial["state"], "complete", partial)
        self.assertEqual(partial["message"], "Package generated, but INCOMPLETE: 2 item(s) not packaged or not verified")
        self.assertEqual(len(partial["warnings"]), 2, partial)

    def test_stopping_the_server_during_packaging_leaves_nothing_behind(self):
        self.srv.api("/api/case", {"case_number": "STOP-1"})
        with open(self.srv.root / "big.bin", "wb") as f:
            f.write(os.urandom(96 << 20))
        self.srv.upload([("big.bin", (self.srv.root / "big.bin").read_bytes())])
        for sig, status in ((__import__("signal").SIGTERM, 143),):
            self.generate()
            deadline = time.time() + 60
            while time.time() < deadline:
                st = self.srv.api("/api/status")
                if st["progress"] >= 75 or st["state"] != "running":
                    break
                time.sleep(0.02)
            self.assertEqual(st["state"], "running", st)
            time.sleep(0.3)  # into the copies
            self.srv.proc.send_signal(sig)
            self.assertEqual(self.srv.proc.wait(timeout=60), status, self.srv.output())
            self.assertIn("Stopping the packaging run...", self.srv.output())
            left = sorted(p.name for p in self.out_dir.iterdir()) if self.out_dir.exists() else []
            self.assertEqual(left, [], "no working folder or unfinished ZIP stays")

    def test_output_dir_and_offline_options(self):
        self.srv.api("/api/case", {"case_number": "C-3"})
        self.srv.upload([("a.txt", b"a")])
        self.generate(offline=True)
        self.assertEqual(self.srv.wait_status()["state"], "complete")
        case = self.srv.api("/api/session")["case"]
        self.assertEqual((case["output_dir"], case["offline"]), (str(self.out_dir), True))
        self.assertEqual(self.srv.api("/api/package/generate", {"output_dir": ""}), {"ok": True,
                                                                                     "message": "Packaging started"})
        st = self.srv.wait_status()
        self.assertEqual(Path(st["zip_path"]).parent, self.out_dir)
        report = self.srv.get("/download/report").body
        self.assertNotIn(b"fonts.googleapis.com", report)

    def download_head_and_body(self, path):
        """The answer as sent: header lines exactly as on the wire, and the body."""
        raw = self.srv.raw(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.srv.port}\r\n"
                           f"X-Quarn-Token: {self.srv.token}\r\n\r\n".encode())
        head, _, body = raw.partition(b"\r\n\r\n")
        return head.decode("latin-1").split("\r\n"), body

    def test_download_name_cannot_inject_headers(self):
        self.srv.upload([("a.txt", b"a")])
        for case_number, fallback, encoded in [
                # The package name has the case number's control characters as "_" already.
                ('CR\r\nX-Injected: yes"q', "CR__X-Injected:_yes_q", "CR__X-Injected%3A_yes%22q"),
                ("Fall/Überprüfung 証", "Fall-_berpr_fung__", "Fall-%C3%9Cberpr%C3%BCfung_%E8%A8%BC")]:
            with self.subTest(case_number=case_number):
                self.srv.api("/api/case", {"case_number": case_number})
                self.generate()
                st = self.srv.wait_status()
                self.assertEqual(st["state"], "complete", st)
                stamp = re.search(r"_(\d{8}_\d{6})\.zip$", st["zip_name"]).group(1)
                lines, body = self.download_head_and_body("/download/package")
                self.assertTrue(lines[0].startswith("HTTP/1.0 200"), lines[0])
                names = [line.split(":", 1)[0].lower() for line in lines[1:]]
                self.assertNotIn("x-injected", names)
                self.assertTrue(all(":" in line for line in lines[1:]), lines)
                self.assertEqual([line for line in lines if line.lower().startswith("content-disposition:")],
                                 [f"Content-Disposition: attachment; filename=\"QUARN_{fallback}_{stamp}.zip\"; "
                                  f"filename*=UTF-8''QUARN_{encoded}_{stamp}.zip"])
                self.assertEqual(body, Path(st["zip_path"]).read_bytes())

    def test_long_upload_name_is_packaged(self):
        self.srv.api("/api/case", {"case_number": "C-6"})
        name = "é" * 120 + ".log"
        (e,) = self.srv.upload([(name, AUTH_LOG)], category="logs")["added"]
        self.generate()
        st = self.srv.wait_status()
        self.assertEqual(st["state"], "complete", st)
        stem = st["zip_name"][:-4]
        member = f"{stem}/evidence/logs/EVD-000001_{name}"
        self.assertIn(member, self.zip_names(Path(st["zip_path"]).read_bytes()))
        self.assertLessEqual(len(member.rsplit("/", 1)[1].encode()), 255)

    def test_report_member_chosen_by_name_ending(self):
        self.srv.api("/api/case", {"case_number": "C-4"})
        fake = b"<html><body>uploaded evidence page</body></html>"
        self.srv.upload([("evidence_report.html", fake)], category="documents")
        self.generate()
        self.assertEqual(self.srv.wait_status()["state"], "complete")
        body = self.srv.get("/download/package").body
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            first = next(n for n in z.namelist() if n.endswith("evidence_report.html"))
            expected = z.read(first)
        r = self.srv.get("/download/report")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, expected)
        # Whatever member is shown runs sandboxed, away from this origin's cookies.
        self.assertEqual(r.header("Content-Security-Policy"), "sandbox")

    def test_report_missing_and_unreadable_zip(self):
        self.srv.api("/api/case", {"case_number": "C-5"})
        self.srv.upload([("a.txt", b"a")])
        self.generate()
        st = self.srv.wait_status()
        zip_path = Path(st["zip_path"])
        data = zip_path.read_bytes()
        # The same ZIP without its report member.
        with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(zip_path, "w") as dst:
            for info in src.infolist():
                if not info.filename.endswith("evidence_report.html"):
                    dst.writestr(info, src.read(info))
        r = self.srv.get("/download/report")
        self.assertEqual((r.status, r.json()), (404, {"error": "Report not found in package"}))
        zip_path.write_bytes(b"not a zip at all")
        r = self.srv.get("/download/report")
        self.assertEqual(r.status, 500)
        self.assertTrue(r.json()["error"].startswith("Could not extract report: "))
        self.assertIn(zip_path.name, r.json()["error"])
        self.assertNotIn(str(self.out_dir), r.json()["error"])
        zip_path.unlink()
        r = self.srv.get("/download/package")
        self.assertEqual((r.status, r.json()), (404, {"error": "No package available"}))


if __name__ == "__main__":
    unittest.main()
