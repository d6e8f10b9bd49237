"""End-to-end: real packaging runs of a small fixture, the package unpacked with unzip, and
every file of the documentation set checked: JSON and CSV parsed with the standard modules and
their exact byte layout compared, the set's names and order, the HTML report's structure as
html.parser reads it, the header layouts for a valid, a mislabelled and a missing client logo,
and the page opened in headless Chromium."""
import csv
import hashlib
import io
import os
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from quarn_e2e import SOURCE_DIR, run_quarn, strip_ansi  # noqa: E402

sys.path.insert(0, str(SOURCE_DIR / "tests" / "unit" / "reports"))
from html_summary import summarise  # noqa: E402

HOSTILE = "<img src=x onerror=alert(1)>.txt"
ALWAYS = ["evidence_manifest.json", "evidence_inventory.csv", "hash_manifest.txt", "chain_of_custody.json",
          "chain_of_custody.csv", "verification_report.json", "file_mapping.json", "evidence_report.html"]
FONTS_URL = ("https://fonts.googleapis.com/css2?family=IBM+Plex+Sans:wght@200;300;400;500;600"
             "&family=IBM+Plex+Mono:wght@200;300;400&display=swap")
CHROMIUM = shutil.which("chromium")


def tiny_png(width=96, height=48):
    """A real RGB PNG: orange block with a white band."""
    rows = b""
    for y in range(height):
        colour = b"\xff\xff\xff" if height // 3 <= y < 2 * height // 3 else b"\xf9\x73\x16"
        rows += b"\x00" + colour * width

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def sha256_tool(path):
    out = subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


class Package:
    """One batch run, unpacked."""

    def __init__(self, root, name, args, status=0):
        self.out = root / f"out-{name}"
        self.proc = run_quarn(*args, "--output", self.out, timeout=120)
        self.console = strip_ansi(self.proc.stdout)
        zips = sorted(self.out.glob("*.zip"))
        if self.proc.returncode != status or len(zips) != 1:
            raise AssertionError(f"run {name} failed ({self.proc.returncode}):\n{self.console}\n{self.proc.stderr}")
        self.unpacked = root / f"unpacked-{name}"
        subprocess.run(["unzip", "-q", str(zips[0]), "-d", str(self.unpacked)], check=True)
        (self.folder,) = list(self.unpacked.iterdir())
        self.docs = self.folder / "documentation"

    def generated(self):
        return re.findall(r"\] Generated: (\S+)", self.console)

    def raw(self, name):
        return (self.docs / name).read_bytes()

    def summary(self):
        return summarise((self.docs / "evidence_report.html").read_text(encoding="utf-8"))


class ReportPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._td = tempfile.TemporaryDirectory(prefix="quarn-e2e-report-")
        root = cls.root = Path(cls._td.name)
        ev = root / "evidence"
        (ev / "sub").mkdir(parents=True)
        (ev / "auth.log").write_text("login ok for zoë\nfailed login from 45.33.32.156\nsecret keyword here\n",
                                     encoding="utf-8")
        (ev / HOSTILE).write_text("harmless\n")
        (ev / "sub" / "report, final.csv").write_bytes(b"x" * 1234567)
        # A named pipe inside the folder is listed but is no file: the run records an error.
        os.mkfifo(ev / "sub" / "gone.log")
        (root / "plain").mkdir()
        (root / "plain" / "readme.txt").write_text("nothing interesting\n")
        (root / "selectors.txt").write_text("# comment\nsecret\n")
        (root / "logo.png").write_bytes(tiny_png())
        (root / "mislabelled.jpg").write_bytes(tiny_png())
        common = ["--case", "2026-IR-042", "--name", "Breach & <Leak>", "--examiner", "Zoë Ångström",
                  "--org", "Halvane Security", "--agency", "OPP"]
        cls.full = Package(root, "full", common + [
            "--source", f"{ev}:logs",
            "--selectors", root / "selectors.txt", "--notes", "Case note <b>one</b> & more",
            "--client-logo", root / "logo.png"], status=3)
        cls.mislabelled = Package(root, "mislabelled", common + [
            "--source", f"{root / 'plain'}:docs", "--client-logo", root / "mislabelled.jpg", "--offline"])
        cls.missing_logo = Package(root, "missing", common + [
            "--source", f"{root / 'plain'}:docs", "--client-logo", root / "no-such-logo.png", "--offline"])

    @classmethod
    def tearDownClass(cls):
        cls._td.cleanup()

    # ---- the set -------------------------------------------------------------------------

    def test_set_names_and_order(self):
        cases = [
            (self.full, ALWAYS + ["error_log.json", "ioc_report.json", "ioc_report.csv", "stix_bundle.json",
                                  "selector_hits.json", "takedown_request.txt", "tags_and_notes.json",
                                  "client_logo.png"]),
            (self.mislabelled, ALWAYS + ["client_logo.jpg"]),
            (self.missing_logo, ALWAYS),
        ]
        for pkg, expected in cases:
            with self.subTest(pkg=pkg.out.name):
                self.assertEqual(pkg.generated()[:len(expected)], expected)
                self.assertEqual(sorted(p.name for p in pkg.docs.iterdir()), sorted(expected))
        self.assertEqual(self.full.raw("client_logo.png"), (self.root / "logo.png").read_bytes())
        self.assertEqual(self.mislabelled.raw("client_logo.jpg"), (self.root / "mislabelled.jpg").read_bytes())

    # ---- JSON files ----------------------------------------------------------------------

    def test_every_json_file_has_the_exact_layout(self):
        for pkg in (self.full, self.mislabelled, self.missing_logo):
            for path in sorted(pkg.docs.glob("*.json")):
                with self.subTest(pkg=pkg.out.name, file=path.name):
                    raw = path.read_bytes()
                    value = json.loads(raw.decode("utf-8"))
                    ascii_only = path.name != "evidence_manifest.json"
                    # Two-space indentation, ", " never at line ends, ": ", [] and {}, lower-case
                    # \u escapes with surrogate pairs, no final line feed: exactly Python's layout.
                    expected = json.dumps(value, indent=2, ensure_ascii=ascii_only).encode("utf-8")
                    self.assertEqual(raw, expected)
                    self.assertFalse(raw.endswith(b"\n"))
                    if ascii_only:
                        self.assertTrue(all(b < 0x80 for b in raw))

    def test_manifest_content_and_characters(self):
        raw = self.full.raw("evidence_manifest.json").decode("utf-8")
        self.assertIn('"name": "Zoë Ångström"', raw)
        self.assertIn('"handler": "Zoë Ångström"', raw)
        m = json.loads(raw)
        self.assertEqual(list(m), ["manifest_version", "tool", "package", "case", "examiner", "system", "statistics",
                                   "evidence_items", "file_mapping", "verification_results", "failed_items",
                                   "symbolic_links", "chain_of_custody", "compliance"])
        self.assertEqual(m["case"], {"case_number": "2026-IR-042", "case_name": "Breach & <Leak>", "description": "",
                                     "target_agency": "OPP"})
        st = m["statistics"]
        self.assertEqual(st["total_evidence_items"], 3)
        self.assertEqual(st["total_size_bytes"], sum(i["file_size_bytes"] for i in m["evidence_items"]))
        self.assertTrue(st["integrity_verified"])
        self.assertEqual(st["errors_encountered"], 1)
        self.assertEqual(st["categories"], ["logs"])
        coc = self.full.raw("chain_of_custody.json").decode("ascii")
        self.assertIn('"handler": "Zo\\u00eb \\u00c5ngstr\\u00f6m"', coc)
        self.assertEqual(json.loads(coc), m["chain_of_custody"])
        errors = json.loads(self.full.raw("error_log.json"))
        self.assertEqual(list(errors), ["errors", "timestamp"])
        self.assertEqual(len(errors["errors"]), 1)
        self.assertEqual(errors["errors"][0], f"Not a regular file (named pipe): {self.root / 'evidence/sub/gone.log'}")
        self.assertEqual(m["failed_items"], [{"evidence_id": "", "path": str(self.root / "evidence/sub/gone.log"),
                                              "stage": "collection", "reason": "not a regular file (named pipe)"}])
        self.assertFalse(st["package_complete"])
        ioc = json.loads(self.full.raw("ioc_report.json"))
        self.assertEqual(list(ioc), ["case_number", "generated", "summary", "iocs"])
        self.assertEqual([i["value"] for i in ioc["iocs"]], ["45.33.32.156"])
        hits = json.loads(self.full.raw("selector_hits.json"))
        self.assertEqual([h["selector_value"] for h in hits["all_hits"]], ["secret"])
        tags = json.loads(self.full.raw("tags_and_notes.json"))
        self.assertEqual([n["content"] for n in tags["notes"]], ["Case note <b>one</b> & more"])
        self.assertEqual(json.loads(self.full.raw("stix_bundle.json"))["type"], "bundle")
        self.assertTrue(self.full.raw("takedown_request.txt"))

    # ---- CSV and text files ----------------------------------------------------------------

    def test_csv_files_rows_and_quoting(self):
        for pkg in (self.full, self.missing_logo):
            for name, header in (("evidence_inventory.csv", None),
                                 ("chain_of_custody.csv",
                                  ["entry_id", "timestamp", "action", "handler", "description", "evidence_ids"])):
                with self.subTest(pkg=pkg.out.name, file=name):
                    raw = pkg.raw(name)
                    rows = list(csv.reader(io.StringIO(raw.decode("utf-8"), newline="")))
                    buf = io.StringIO(newline="")
                    csv.writer(buf, lineterminator="\r\n").writerows(rows)
                    # Comma separators, CR LF row ends, quotes only where a field needs them.
                    self.assertEqual(raw.decode("utf-8"), buf.getvalue())
                    self.assertTrue(raw.endswith(b"\r\n"))
                    if header:
                        self.assertEqual(rows[0], header)
        inv = list(csv.DictReader(io.StringIO(self.full.raw("evidence_inventory.csv").decode("utf-8"), newline="")))
        self.assertEqual(len(inv), 3)
        by_name = {r["original_filename"]: r for r in inv}
        self.assertEqual(set(by_name), {"auth.log", HOSTILE, "report, final.csv"})
        self.assertIn(b'"report, final.csv"', self.full.raw("evidence_inventory.csv"))
        for row in inv:
            self.assertEqual(row["sha256"], sha256_tool(row["source_path"]))
        self.assertEqual(by_name["report, final.csv"]["file_size_bytes"], "1234567")
        ioc_rows = list(csv.reader(io.StringIO(self.full.raw("ioc_report.csv").decode("utf-8"), newline="")))
        self.assertTrue(any("45.33.32.156" in r for r in ioc_rows))

    def test_hash_manifest(self):
        text = self.full.raw("hash_manifest.txt").decode("utf-8")
        lines = text.split("\n")
        self.assertEqual(lines[0], "# QUARN Hash Manifest")
        self.assertEqual(lines[1], "# Case: 2026-IR-042 - Breach & <Leak>")
        self.assertEqual(lines[4], "# Examiner: Zoë Ångström (Halvane Security)")
        self.assertEqual(lines[7], "=" * 130)
        self.assertEqual(lines[8], "")
        self.assertIn("Size:         1.18 MB (1,234,567 bytes)", lines)
        self.assertIn("Filename:     " + HOSTILE, lines)
        self.assertEqual(lines.count("-" * 130), 3)
        self.assertTrue(text.endswith("-" * 130 + "\n"))

    # ---- HTML report ----------------------------------------------------------------------

    def test_html_structure_and_escaping(self):
        s = self.full.summary()
        self.assertEqual(s["parse_errors"], [])
        self.assertEqual([x["header"] for x in s["sections"]],
                         ["EVIDENCE INVENTORY", "CATEGORY SUMMARY", "IOC SUMMARY", "SELECTOR HITS", "TAGS & NOTES",
                          "CHAIN OF CUSTODY", "LEGAL COMPLIANCE NOTICE"])
        self.assertEqual(s["header"]["subtitle"], "2026-IR-042 \u2014 Breach & <Leak>")
        inventory = s["sections"][0]["tables"][0]["rows"]
        self.assertEqual(sorted(r[1] for r in inventory), sorted(["auth.log", HOSTILE, "report, final.csv"]))
        self.assertTrue(all(r[7] == "VERIFIED" for r in inventory))
        # The pipe the folder held is no evidence: every copy verified, yet the package is incomplete.
        self.assertTrue(s["verdict"].startswith("PACKAGE INCOMPLETE - 1 ITEM(S) NOT PACKAGED OR NOT VERIFIED"),
                        s["verdict"])
        self.assertIn("gone.log: not a regular file (named pipe)", s["verdict"])
        self.assertNotIn("ALL INTEGRITY CHECKS PASSED", self.full.raw("evidence_report.html").decode())
        self.assertIn("ALL INTEGRITY CHECKS PASSED", self.missing_logo.raw("evidence_report.html").decode())
        self.assertEqual(s["sections"][4]["tables"][0]["rows"][0][:3], ["Case-level", "general",
                                                                         "Case note <b>one</b> & more"])
        self.assertEqual([i["alt"] for i in s["images"]], ["Client Logo"])
        self.assertEqual((s["scripts"], s["event_attributes"]), (0, []))
        self.assertEqual(s["outside_addresses"], [FONTS_URL])
        raw = self.full.raw("evidence_report.html").decode("utf-8")
        self.assertNotIn("<img src=x", raw)
        self.assertIn("&lt;img src=x onerror=alert(1)&gt;.txt", raw)

    def test_header_layouts_for_client_logos(self):
        full, mislabelled, missing = self.full.summary(), self.mislabelled.summary(), self.missing_logo.summary()
        self.assertEqual((full["header"]["left"], full["header"]["right"]), (["Client Logo"], []))
        self.assertEqual(full["header"]["powered_by"], ["Powered by QUARN | Halvane Security Inc."])
        for s in (mislabelled, missing):
            self.assertEqual((s["header"]["left"], s["header"]["right"]), ([], ["Halvane Security"]))
            self.assertEqual(s["header"]["powered_by"], [])
            self.assertEqual(s["outside_addresses"], [])
            self.assertEqual([x["header"] for x in s["sections"]],
                             ["EVIDENCE INVENTORY", "CATEGORY SUMMARY", "CHAIN OF CUSTODY", "LEGAL COMPLIANCE NOTICE"])

    @unittest.skipUnless(CHROMIUM, "chromium not installed")
    def test_report_opens_in_headless_chromium(self):
        for pkg in (self.full, self.missing_logo):
            with self.subTest(pkg=pkg.out.name), tempfile.TemporaryDirectory() as profile:
                page = (pkg.docs / "evidence_report.html").resolve().as_uri()
                shot = Path(profile) / "shot.png"
                base = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--no-first-run",
                        f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0"]
                r = subprocess.run(base + ["--window-size=1280,2000", f"--screenshot={shot}", page],
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(shot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
                # Page-level problems (script errors, refused or failed loads of page resources)
                # are logged as console messages.
                self.assertNotRegex(r.stderr, r"CONSOLE\(|Uncaught|Refused to")
                dom = subprocess.run(base + ["--dump-dom", page], capture_output=True, text=True, timeout=120).stdout
                self.assertIn("DIGITAL EVIDENCE REPORT", dom)
                self.assertNotIn('<img src="x"', dom)
                if pkg is self.full:
                    self.assertIn("&lt;img src=x onerror=alert(1)&gt;.txt", dom)


if __name__ == "__main__":
    unittest.main()
