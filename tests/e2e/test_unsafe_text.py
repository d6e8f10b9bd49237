"""Hostile file names in a real batch run: the console shows their control characters escaped
(no escape sequence or line break of theirs reaches the terminal), every CSV file of the package
writes a cell a spreadsheet would run as a formula with a quote in front, and the JSON documents
keep the names exactly."""
import csv
import io
import json
import re
import unittest
import zipfile

from quarn_e2e import TempDirTest, run_quarn

FORMULA = '=HYPERLINK("https:evil.example","open me").txt'  # a file name holds no "/"
PLUS = "+cmd|' -C calc'!A0.txt"
MINUS = "-2+3.txt"
AT = "@SUM(1+1)cmd.txt"
# An OSC sequence that would set the terminal's title, a colour change and a line break that
# would start a forged status line.
CONTROL = "note\x1b]0;owned\x07\x1b[31m\n  [✓] INTEGRITY VERIFIED.txt"
CONTROL_SHOWN = r"note\x1b]0;owned\x07\x1b[31m\n  [✓] INTEGRITY VERIFIED.txt"
# Our own colour codes: bright colours, bold, dim and reset; nothing else may appear.
OWN_SGR = re.compile(r"\x1b\[(?:9[1-7]|[012])m")


class HostileNames(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        self.src.mkdir()
        for name in (FORMULA, PLUS, MINUS, AT):
            (self.src / name).write_text("call +1-555-123-4567 now\n")
        (self.src / CONTROL).write_text("plain\n")
        self.out = self.tmp / "out"
        r = run_quarn("--case", "=2026-IR", "--source", f"{self.src}:=logs", "--output", self.out)
        self.stdout = r.stdout
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (zip_path,) = self.out.glob("*.zip")
        with zipfile.ZipFile(zip_path) as z:
            self.docs = {n.rsplit("/", 1)[-1]: z.read(n) for n in z.namelist() if "/documentation/" in n}

    def rows(self, name):
        return list(csv.reader(io.StringIO(self.docs[name].decode("utf-8"), newline="")))

    def test_console_shows_control_characters_escaped(self):
        self.assertIn(f"Hashing: {CONTROL_SHOWN} (", self.stdout)
        self.assertIn(f"_{CONTROL_SHOWN}", self.stdout)  # the "Copied:" line's standardized name
        leftover = OWN_SGR.sub("", self.stdout)
        self.assertNotIn("\x1b", leftover)
        self.assertNotIn("\x07", leftover)
        # No line of the output starts with the forged status line.
        self.assertNotIn("\n  [✓] INTEGRITY VERIFIED", OWN_SGR.sub("", self.stdout))

    def test_csv_cells_that_start_a_formula_are_written_as_text(self):
        inventory = self.rows("evidence_inventory.csv")
        header, body = inventory[0], inventory[1:]
        names = {r[header.index("original_filename")] for r in body}
        self.assertEqual(names, {"'" + FORMULA, "'" + PLUS, "'" + MINUS, "'" + AT, CONTROL})
        self.assertEqual({r[header.index("category")] for r in body}, {"'=logs"})
        for r in body:
            self.assertTrue(r[header.index("source_path")].startswith(str(self.src)))  # "/..." stays
        raw = self.docs["evidence_inventory.csv"]
        self.assertIn(b'"\'=HYPERLINK(""https:evil.example"",""open me"").txt"', raw)

        for row in self.rows("chain_of_custody.csv")[1:]:
            for cell in row:
                self.assertNotRegex(cell, r"^[=+\-@\t\r]", row)

        iocs = self.rows("ioc_report.csv")
        phones = [r for r in iocs[1:] if r[0] == "phone_number"]
        self.assertEqual([r[1] for r in phones], ["'+1-555-123-4567"])

    def test_json_documents_keep_the_exact_values(self):
        manifest = json.loads(self.docs["evidence_manifest.json"])
        names = {i["original_filename"] for i in manifest["evidence_items"]}
        self.assertEqual(names, {FORMULA, PLUS, MINUS, AT, CONTROL})
        self.assertEqual(manifest["case"]["case_number"], "=2026-IR")
        self.assertEqual({i["category"] for i in manifest["evidence_items"]}, {"=logs"})
        iocs = json.loads(self.docs["ioc_report.json"])["iocs"]
        self.assertIn("+1-555-123-4567", {i["value"] for i in iocs})


if __name__ == "__main__":
    unittest.main()
