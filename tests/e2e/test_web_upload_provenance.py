"""Uploads keep their provenance into the package: a file sent with curl (as a browser's
form would send it, with its last-modified time) is recorded under the name it was sent
with, its modification time and an EVIDENCE_UPLOADED custody entry, while the server's
stored name and folders stay out of every document. The package's SHA-256 is offered on
the status and as the sidecar download."""
import csv
import datetime
import hashlib
import io
import json
import os
import subprocess
import sys
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from web_e2e import WebServer, multipart_body  # noqa: E402

# 2023-11-14T22:13:20.123Z in milliseconds, as a File's lastModified gives it.
LAST_MODIFIED_MS = 1700000000123
LAST_MODIFIED_ISO = "2023-11-14T22:13:20.123000+00:00"


def awkward_bytes(size):
    """Content that looks like multipart framing in places (line ends, dashes, a boundary-like
    line), so a parser that cut at the wrong spot would change the stored bytes."""
    block = bytearray(os.urandom(1 << 16))
    block[100:140] = b"\r\n--------------------------curlish\r\n\r\n"
    block[-3:] = b"\r\n-"
    out = bytearray()
    while len(out) < size:
        out += block
    return bytes(out[:size])


class UploadProvenance(unittest.TestCase):
    def setUp(self):
        self.srv = WebServer().start()
        self.out_dir = self.srv.root / "packages"

    def tearDown(self):
        self.srv.cleanup()

    def curl_upload(self, path, sent_name, *fields):
        args = ["curl", "-sS", "--fail-with-body", "-H", f"X-Quarn-Token: {self.srv.token}",
                "-F", "category=disk_images"]
        for f in fields:
            args += ["-F", f]
        args += ["-F", f"file=@{path};filename={sent_name}", f"http://127.0.0.1:{self.srv.port}/api/evidence/upload"]
        r = subprocess.run(args, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        return json.loads(r.stdout)

    def package_documents(self, zip_path):
        with zipfile.ZipFile(zip_path) as z:
            docs = {n.rsplit("/", 1)[1]: z.read(n) for n in z.namelist() if "/documentation/" in n}
            return z.namelist(), docs, z

    def test_an_upload_reaches_the_package_under_its_own_name_time_and_custody(self):
        self.srv.api("/api/case", {"case_number": "2026-UP-7", "examiner": "R. Vance"})
        image = self.srv.root / "big_disk.img"
        image.write_bytes(awkward_bytes((3 << 20) + 12345))  # several receive blocks
        sha = hashlib.sha256(image.read_bytes()).hexdigest()
        ans = self.curl_upload(image, "big_disk.img", f"last_modified={LAST_MODIFIED_MS}")
        (entry,) = ans["added"]
        self.assertEqual(entry["sha256"], sha)
        self.assertEqual(entry["filename"], "big_disk.img")
        self.assertEqual(entry["last_modified"], LAST_MODIFIED_ISO)
        stored = Path(entry["path"])
        self.assertEqual(stored.name, "WEB-000001_big_disk.img")
        self.assertEqual(stored.read_bytes(), image.read_bytes())
        # A name with folders in it (some browsers send a whole path) is copied by its last part.
        (second,) = self.srv.upload([("cases\\2026\\auth.log", b"sshd: Failed password for root\n")], "logs")["added"]
        self.assertEqual(list((self.srv.temp_dir / "incoming").iterdir()), [])

        self.srv.api("/api/package/generate", {"output_dir": str(self.out_dir)})
        st = self.srv.wait_status()
        self.assertEqual(st["state"], "complete", st)
        names, docs, _ = self.package_documents(st["zip_path"])
        stem = st["zip_name"][:-4]
        self.assertIn(f"{stem}/evidence/disk_images/EVD-000001_big_disk.img", names)
        self.assertIn(f"{stem}/evidence/logs/EVD-000002_auth.log", names)
        with zipfile.ZipFile(st["zip_path"]) as z:
            copy = z.read(f"{stem}/evidence/disk_images/EVD-000001_big_disk.img")
        self.assertEqual(hashlib.sha256(copy).hexdigest(), sha)

        manifest = json.loads(docs["evidence_manifest.json"])
        items = {i["evidence_id"]: i for i in manifest["evidence_items"]}
        disk = items["EVD-000001"]
        self.assertEqual(disk["original_filename"], "big_disk.img")
        self.assertEqual(disk["source_path"], "upload:big_disk.img")
        self.assertEqual(disk["file_modified"], LAST_MODIFIED_ISO)
        self.assertEqual(disk["hashes"]["sha256"] if "hashes" in disk else disk["sha256"], sha)
        self.assertEqual(items["EVD-000002"]["original_filename"], "auth.log")
        self.assertEqual(items["EVD-000002"]["source_path"], "upload:cases\\2026\\auth.log")

        rows = list(csv.DictReader(io.StringIO(docs["evidence_inventory.csv"].decode("utf-8"))))
        self.assertEqual([r["source_path"] for r in rows], ["upload:big_disk.img", "upload:cases\\2026\\auth.log"])
        self.assertEqual(rows[0]["file_modified"], LAST_MODIFIED_ISO)
        mapping = json.loads(docs["file_mapping.json"])
        mapped = mapping if isinstance(mapping, list) else next(v for v in mapping.values() if isinstance(v, list))
        self.assertEqual(mapped[0]["original_path"], "upload:big_disk.img")

        custody = json.loads(docs["chain_of_custody.json"])
        actions = [(e["action"], e["evidence_ids"]) for e in custody]
        uploaded = [e for e in custody if e["action"] == "EVIDENCE_UPLOADED"]
        self.assertEqual([e["evidence_ids"] for e in uploaded], ["EVD-000001", "EVD-000002"])
        self.assertLess(actions.index(("EVIDENCE_UPLOADED", "EVD-000001")),
                        actions.index(("EVIDENCE_COLLECTED", "EVD-000001")))
        for text in ("'big_disk.img'", entry["upload_time"], f"{image.stat().st_size} bytes", sha):
            self.assertIn(text, uploaded[0]["description"])

        # The server's stored names and folders are its own business.
        private = [str(self.srv.temp_dir), "WEB-000001_", "WEB-000002_", ".upload"]
        for name, data in docs.items():
            for text in private:
                self.assertNotIn(text.encode(), data, f"{text} in {name}")

        # The recipient's check: the status and the sidecar download state the ZIP's SHA-256.
        zip_sha = hashlib.sha256(Path(st["zip_path"]).read_bytes()).hexdigest()
        self.assertEqual(st["zip_sha256"], zip_sha)
        r = self.srv.get("/download/sha256")
        self.assertEqual(r.status, 200)
        sidecar = Path(st["zip_path"]).with_suffix(".sha256")
        self.assertEqual(r.body, sidecar.read_bytes())
        check = subprocess.run(["sha256sum", "-c", sidecar.name], cwd=sidecar.parent, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_an_upload_without_a_browser_time_keeps_its_arrival_time(self):
        self.srv.api("/api/case", {"case_number": "2026-UP-8"})
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        (entry,) = self.srv.upload([("plain.txt", b"no time given\n")])["added"]
        self.assertIsNone(entry["last_modified"])
        self.srv.api("/api/package/generate", {"output_dir": str(self.out_dir)})
        st = self.srv.wait_status()
        self.assertEqual(st["state"], "complete", st)
        _, docs, _ = self.package_documents(st["zip_path"])
        (item,) = json.loads(docs["evidence_manifest.json"])["evidence_items"]
        modified = datetime.datetime.fromisoformat(item["file_modified"])
        self.assertGreaterEqual(modified, before)

    def test_a_refused_or_cut_upload_leaves_no_file_behind(self):
        body, ctype = multipart_body([("file", "x.bin", b"A" * 100000, None)])
        status, data, _ = self.srv.raw_post("/api/evidence/upload", body[:-40], ctype)
        self.assertEqual(status, 400, data)
        self.assertIn("Nothing was stored", data["error"])
        status, data, _ = self.srv.raw_post("/api/evidence/upload", body[:50000], ctype, content_length=len(body))
        self.assertEqual(status, 400, data)
        self.assertIn("Request body incomplete", data["error"])
        self.assertEqual(list((self.srv.temp_dir / "incoming").iterdir()), [])
        self.assertEqual(list((self.srv.temp_dir / "uploads").iterdir()), [])
        self.assertEqual(self.srv.api("/api/evidence")["items"], [])

    def test_a_large_upload_is_stored_without_holding_it_in_memory(self):
        big = self.srv.root / "large.bin"
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(160):
                f.write(block)
        (entry,) = self.curl_upload(big, "large.bin")["added"]
        self.assertEqual(entry["size"], 160 << 20)
        self.assertLess(self.srv.vm_hwm_kib(), 64 * 1024)


if __name__ == "__main__":
    unittest.main()
