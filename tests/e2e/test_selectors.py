"""A batch run with --selectors: the selector file is read, every copy is scanned, and the
scan lines, the selector-hit report and the indicator report carry the results."""
import json
import unittest
import zipfile

from quarn_e2e import TempDirTest, run_quarn, strip_ansi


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


if __name__ == "__main__":
    unittest.main()
