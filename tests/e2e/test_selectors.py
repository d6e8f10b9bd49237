"""A batch run with --selectors: the selector file is read, every copy is scanned, and the
scan lines, the selector-hit report and the indicator report carry the results. Selectors that
could never match are refused where they are entered, and one that gives up on a file is an
error of that file, not of the run."""
import io
import json
import subprocess
import sys
import unittest
import zipfile
from pathlib import Path

from quarn_e2e import QUARN_BIN, TempDirTest, run_quarn, strip_ansi

sys.path.insert(0, str(Path(__file__).resolve().parent))
from web_e2e import WebServer  # noqa: E402

# Longer than PCRE2 compiles (two-byte links), so no matcher can be built for it.
TOO_LONG = "x" * 40000


class SelectorScanRun(TempDirTest):
    def test_batch_run_with_selectors_file(self):
        src = self.tmp / "logs"
        src.mkdir()
        (src / "auth.log").write_bytes(
            b"Dec 15 sshd: Failed password for admin from 203.0.113.7\r\n"
            b"beacon to http://evil.example.com/x and 203.0.113.7\r\n")
        (src / "notes.txt").write_text("nothing to see here\n", encoding="utf-8")
        sel = self.tmp / "selectors.txt"
        sel.write_bytes(b"# watched terms\r\n  EVIL.example.com  \r\nadmin\n\n")
        out = self.tmp / "out"
        res = run_quarn("--case", "2026-IR-7", "--source", f"{src}:logs", "--selectors", sel,
                        "--output", out, "--examiner", "e2e")
        text = strip_ansi(res.stdout)
        self.assertEqual(res.returncode, 0, text + res.stderr)
        self.assertIn("EVD-000001: 2 selector hit(s), 3 new IOC(s)", text)
        self.assertNotIn("EVD-000002:", text)  # items without findings get no line
        self.assertIn("Scan complete: 3 unique IOCs, 2 selector hits", text)
        zips = list(out.glob("QUARN_*.zip"))
        self.assertEqual(len(zips), 1)
        with zipfile.ZipFile(zips[0]) as z:
            names = z.namelist()
            hits_name = next(n for n in names if n.endswith("selector_hits.json"))
            hits = json.loads(z.read(hits_name))
            self.assertIn("all_hits", hits)
            lines = sorted((h["selector_value"], h["line_number"]) for h in hits["all_hits"])
            self.assertEqual(lines, [("EVIL.example.com", 2), ("admin", 1)])
            for h in hits["all_hits"]:
                self.assertNotIn("\r", h["context"])
                self.assertTrue(h["context"].startswith("...") and h["context"].endswith("..."))


class RefusedSelectors(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "logs"
        self.src.mkdir()
        (self.src / "auth.log").write_text("admin logged in\nbeacon to evil\n")
        self.out = self.tmp / "out"

    def hits(self):
        (zip_path,) = self.out.glob("*.zip")
        with zipfile.ZipFile(zip_path) as z:
            name = next(n for n in z.namelist() if n.endswith("selector_hits.json"))
            return sorted(h["selector_value"] for h in json.loads(z.read(name))["all_hits"])

    def test_selectors_file_line_that_cannot_be_matched_is_skipped_with_its_line_number(self):
        sel = self.tmp / "selectors.txt"
        sel.write_text(f"# watched\nadmin\n{TOO_LONG}\n\nevil\n")
        r = run_quarn("--case", "S-1", "--source", self.src, "--selectors", sel, "--output", self.out)
        text = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 0, text + r.stderr)
        self.assertIn(f"[⚠] Selectors file {sel}, line 3 skipped: it cannot be matched (regular expression is "
                      "too large at offset 40000)\n", text)
        self.assertNotIn(TOO_LONG, text)
        self.assertIn(f"[⊕] Loaded selectors from: {sel}", text)
        self.assertEqual(self.hits(), ["admin", "evil"])

    def test_missing_selectors_file_is_a_warning(self):
        missing = self.tmp / "no-such-selectors.txt"
        r = run_quarn("--case", "S-2", "--source", self.src, "--selectors", missing, "--output", self.out)
        text = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 0, text + r.stderr)
        self.assertIn(f"[⚠] Selectors file not found: {missing}\n", text)
        self.assertNotIn("Loaded selectors", text)

    def test_guided_mode_refuses_a_keyword_that_could_never_match(self):
        (self.tmp / "home").mkdir()
        answers = ["G-1", "Guided", "", "", "", "", "", "", str(self.src), "", "done",
                   TOO_LONG, "admin", "done", "", "", "", str(self.out), "no", "", "y"]
        r = subprocess.run([QUARN_BIN], input="\n".join(answers) + "\n", capture_output=True, text=True,
                           env={"HOME": str(self.tmp / "home"), "LOGNAME": "e", "PATH": "/usr/bin:/bin"},
                           timeout=120)
        text = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 0, text[-3000:] + r.stderr)
        self.assertIn("[⚠] Selector not added, it could never match: regular expression is too large at offset "
                      "40000\n", text)
        self.assertNotIn(TOO_LONG, text)
        self.assertIn("    Added selector: admin\n", text)
        self.assertEqual(self.hits(), ["admin"])


class SelectorGivingUp(unittest.TestCase):
    """A regular expression entered through the web interface that exceeds PCRE2's match limit
    on one file: that selector and file get an error, everything else is scanned, the package
    is made."""

    def test_match_limit_in_one_file_is_an_error_of_that_file(self):
        with WebServer() as srv:
            srv.api("/api/case", {"case_number": "2026-RX-1", "examiner": "Ann"})
            srv.upload([("long.log", b"admin\n" + b"a" * 5000 + b"!\nbeacon 203.0.113.5 admin\n")])
            srv.upload([("short.log", b"admin aaa\n")])
            srv.api("/api/selectors", {"value": "(a+)+$", "type": "regex", "is_regex": True})
            srv.api("/api/selectors", {"value": "admin"})
            srv.api("/api/package/generate", {"output_dir": str(srv.root / "packages")})
            st = srv.wait_status()
            self.assertEqual(st["state"], "complete", st)
            message = "Selector '(a+)+$' stopped in EVD-000001: match limit exceeded"
            self.assertIn(f"[✗] {message}\n", srv.output())
            with zipfile.ZipFile(io.BytesIO(srv.get("/download/package").body)) as z:
                def doc(name):
                    return json.loads(z.read(next(n for n in z.namelist() if n.endswith("/" + name))))
                self.assertEqual(doc("error_log.json")["errors"], [message])
                hits = sorted((h["selector_value"], h["evidence_id"], h["line_number"])
                              for h in doc("selector_hits.json")["all_hits"])
                self.assertEqual(hits, [("(a+)+$", "EVD-000002", 1), ("admin", "EVD-000001", 1),
                                        ("admin", "EVD-000001", 3), ("admin", "EVD-000002", 1)])
                self.assertIn("203.0.113.5", {i["value"] for i in doc("ioc_report.json")["iocs"]})


if __name__ == "__main__":
    unittest.main()
