"""The Generate tab's encryption over real HTTP against `quarn serve`: a password sent in the
generate request encrypts every member (7-Zip opens them) and stays out of every answer,
the server's console and the session's files; recipients' certificates are checked as they
are uploaded and the package is sealed for them."""
import json
import subprocess
import sys
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_encryption import all_files, openssl_cert  # noqa: E402
from web_e2e import WebServer, multipart_body  # noqa: E402

LOG = b"Mar 14 sshd: Failed password for admin from 203.0.113.77\nhttp://malicious-c2.example.net/x\n"
PASSWORD = "web transit password"


class WebEncryption(unittest.TestCase):
    def setUp(self):
        self.srv = WebServer().start()
        self.out_dir = self.srv.root / "packages"
        self.srv.api("/api/case", {"case_number": "W-ENC", "examiner": "Ann"})
        self.srv.upload([("auth.log", LOG)], category="logs")

    def tearDown(self):
        self.srv.cleanup()

    def generate(self, expect=200, **extra):
        r = self.srv.post_json("/api/package/generate", dict({"output_dir": str(self.out_dir)}, **extra))
        self.assertEqual(r.status, expect, r.body)
        return r.json()

    def upload_cert(self, name, data):
        body, ctype = multipart_body([("file", name, data, "application/x-pem-file")])
        return self.srv.request("POST", "/api/package/recipients", body=body, headers={"Content-Type": ctype})

    def test_password_encrypts_and_is_kept_nowhere(self):
        self.assertEqual(self.generate(encryption="password", password=PASSWORD)["ok"], True)
        st = self.srv.wait_status()
        self.assertEqual(st["state"], "complete", st)
        z = Path(st["zip_path"])
        out = self.srv.root / "x"
        r = subprocess.run(["7z", "x", f"-p{PASSWORD}", f"-o{out}", str(z)], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(next(out.glob("*/evidence/logs/*auth.log")).read_bytes(), LOG)
        with zipfile.ZipFile(z) as zf:
            self.assertTrue(all(i.compress_type == 99 and i.CRC == 0 for i in zf.infolist()))
        report = self.srv.get("/download/report")
        self.assertEqual(report.status, 409)
        self.assertIn("The package is encrypted", report.json()["error"])
        # Every answer the page can ask for, the server's console, the session's folder,
        # and the package's documents.
        answers = b"".join(self.srv.get(p).body for p in ("/api/session", "/api/status", "/api/evidence",
                                                          "/api/iocs", "/api/tags", "/api/captures"))
        self.assertNotIn(PASSWORD.encode(), answers)
        self.assertNotIn(PASSWORD, self.srv.output())
        for p in all_files(self.srv.temp_dir) + all_files(out) + [z, z.with_suffix(".sha256")]:
            self.assertNotIn(PASSWORD.encode(), p.read_bytes(), p)

    def test_refusals(self):
        cases = [({"encryption": "password"}, "A package password is required"),
                 ({"encryption": "password", "password": "too short"}, "at least 12 characters"),
                 ({"encryption": "recipients"}, "Upload at least one recipient certificate first"),
                 ({"encryption": "rot13"}, "Unknown encryption")]
        for extra, why in cases:
            with self.subTest(why):
                self.assertIn(why, self.generate(expect=400, **extra)["error"])
        self.assertEqual(self.srv.api("/api/status")["state"], "idle")
        # A plain generate still works as before.
        self.assertEqual(self.generate(), {"ok": True, "message": "Packaging started"})
        self.assertEqual(self.srv.wait_status()["state"], "complete")

    def test_recipient_certificates_checked_on_upload_and_sealed_for(self):
        key, cert = openssl_cert(self.srv.root, "web-recipient", "rsa:2048")
        small = openssl_cert(self.srv.root, "small", "rsa:1024")[1]
        r = self.upload_cert("small.pem", small.read_bytes())
        self.assertEqual(r.status, 400)
        self.assertIn("Recipient certificate 'small.pem' cannot be used: its RSA key has fewer than 2048 bits",
                      r.json()["error"])
        self.assertNotIn(str(self.srv.temp_dir), r.json()["error"])
        r = self.upload_cert("recipient.pem", cert.read_bytes())
        self.assertEqual(r.status, 200, r.body)
        [entry] = r.json()["recipients"]
        self.assertEqual((entry["filename"], entry["subject"]), ("recipient.pem", "CN=web-recipient"))

        self.generate(encryption="recipients")
        st = self.srv.wait_status()
        self.assertEqual(st["state"], "complete", st)
        z = Path(st["zip_path"])
        envelope = z.with_suffix(".key.p7m")
        pw = subprocess.run(["openssl", "cms", "-decrypt", "-inform", "DER", "-in", envelope, "-recip", cert,
                             "-inkey", key], capture_output=True, text=True)
        self.assertEqual(pw.returncode, 0, pw.stderr)
        t = subprocess.run(["7z", "t", f"-p{pw.stdout}", str(z)], capture_output=True, text=True)
        self.assertEqual(t.returncode, 0, t.stdout)
        # The card offers the envelope, and what it sends is the envelope beside the package.
        self.assertEqual(st["envelope_name"], envelope.name)
        self.assertNotIn("signature_name", st)
        r = self.srv.get("/download/p7m")
        self.assertEqual((r.status, r.header("Content-Type")), (200, "application/octet-stream"))
        self.assertEqual(r.body, envelope.read_bytes())
        self.assertEqual(self.srv.get("/download/p7s").json(), {"error": "Signature file not found"})
        self.assertEqual(self.srv.api("/api/package/recipients/remove", {})["recipients"], [])


if __name__ == "__main__":
    unittest.main()
