"""Collection controls and command-line errors with the real binary: --dry-run, --exclude,
--max-file-size, --scan-limit, unknown options, an empty case number, guided mode without
answers."""
import json
import os
import subprocess
import unittest
import zipfile
from pathlib import Path

from quarn_e2e import QUARN_BIN, TempDirTest, run_quarn, strip_ansi


def tree_state(root: Path):
    """Every path under root with its kind, size and modification time."""
    return {str(p.relative_to(root)): (p.is_dir(), p.lstat().st_size, p.lstat().st_mtime_ns)
            for p in sorted(root.rglob("*"))}


class Controls(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        files = {
            "a.log": b"contact evil.example.com now\n",
            "big.bin": b"\0" * 5000,
            "cache/c.txt": b"cached bad.example.org\n",
            "sub/keep.txt": b"visit bad.example.net\n",
            "sub/x.tmp": b"temporary\n",
        }
        for rel, data in files.items():
            (self.src / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.src / rel).write_bytes(data)
        self.env = {"HOME": str(self.tmp / "home"), "XDG_CONFIG_HOME": str(self.tmp / "xdg")}

    def run_q(self, *args, input=""):
        r = run_quarn(*args, env=self.env, input=input, cwd=self.tmp)
        return r, strip_ansi(r.stdout)

    def package(self, out: Path):
        zips = sorted(out.glob("*.zip"))
        self.assertEqual(len(zips), 1)
        return zipfile.ZipFile(zips[0])

    def test_dry_run_lists_files_sizes_total_and_free_space_and_writes_nothing(self):
        out = self.tmp / "not" / "yet"
        before = tree_state(self.tmp)
        r, text = self.run_q("--case", "D-1", "--source", f"{self.src}:logs", "--dry-run", "--output", out,
                             "--exclude", "*.tmp", "--max-file-size", "4K", "-e", "E")
        self.assertEqual(r.returncode, 0, text + r.stderr)
        self.assertEqual(tree_state(self.tmp), before)  # not even the output folder
        self.assertIn(f"Source: {self.src} [logs]", text)
        self.assertIn(f"{self.src}/a.log (29.00 B)\n", text)
        self.assertIn(f"{self.src}/cache/c.txt (23.00 B)\n", text)
        self.assertIn(f"{self.src}/sub/keep.txt (22.00 B)\n", text)
        self.assertIn(f"Would skip (larger than 4.00 KB): {self.src}/big.bin (4.88 KB)", text)
        self.assertNotIn("x.tmp", text)
        self.assertIn("Excluded: 1 path(s) matching --exclude", text)
        self.assertIn("Would collect 3 file(s), 74.00 B (74 bytes)", text)
        self.assertRegex(text, rf"Free space at {self.tmp}/not/yet: [\d.]+ [KMGT]?B; the package needs at least")
        self.assertNotIn("COLLECTING & PACKAGING EVIDENCE", text)

    def test_dry_run_statuses(self):
        cases = [
            (["--source", self.src / "missing", "--source", self.src / "a.log"], 3, "Path not found:"),
            (["--source", self.src, "--exclude", "*"], 1, "Would collect 0 file(s)"),
            (["--source", self.src / "a.log"], 0, "Would collect 1 file(s)"),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                before = tree_state(self.tmp)
                r, text = self.run_q("--dry-run", "--output", self.tmp / "o", *args)  # no --case needed
                self.assertEqual(r.returncode, status, text + r.stderr)
                self.assertIn(line, text)
                self.assertEqual(tree_state(self.tmp), before)

    def test_exclude_max_file_size_and_scan_limit_in_a_real_package(self):
        out = self.tmp / "out"
        r, text = self.run_q("--case", "C-1", "-e", "E", "--source", self.src, "--output", out,
                             "--exclude", "*.tmp", "--exclude", "cache", "--max-file-size", "4096",
                             "--scan-limit", "25")
        self.assertEqual(r.returncode, 0, text + r.stderr)  # left out on purpose: still complete
        self.assertIn(f"Excluded: 2 path(s) in {self.src} matching '*.tmp', 'cache'", text)
        self.assertIn(f"Skipped (larger than 4.00 KB): {self.src}/big.bin (4.88 KB)", text)
        self.assertIn("EVD-000001 (a.log, 29.00 B): not scanned (over the limit of 25.00 B)", text)
        self.assertIn("Not Collected:   1 file(s) larger than 4.00 KB", text)
        self.assertIn("Not Scanned:     1 file(s) over the scan limit of 25.00 B", text)
        with self.package(out) as z:
            names = z.namelist()
            self.assertEqual(sorted(n.split("/", 1)[1] for n in names if "/evidence/" in n),
                             ["evidence/general/EVD-000001_a.log", "evidence/general/EVD-000002_keep.txt"])
            doc = lambda suffix: z.read(next(n for n in names if n.endswith(suffix))).decode()
            manifest = json.loads(doc("/evidence_manifest.json"))
            self.assertEqual(manifest["not_collected_over_size_limit"],
                             {"limit_bytes": 4096, "files": [{"path": f"{self.src}/big.bin", "size_bytes": 5000,
                                                              "size_human": "4.88 KB"}]})
            self.assertEqual(manifest["not_scanned_over_limit"]["files"][0]["evidence_id"], "EVD-000001")
            html = doc("/evidence_report.html")
            self.assertIn("not scanned (over the limit)", html)
            self.assertIn("not collected (over the size limit)", html)
            iocs = doc("/ioc_report.json") if any(n.endswith("/ioc_report.json") for n in names) else ""
            self.assertIn("bad.example.net", iocs)  # scanned
            self.assertNotIn("evil.example.com", iocs)  # over the scan limit
            custody = doc("/chain_of_custody.csv")
            self.assertIn("EVIDENCE_EXCLUDED", custody)
            self.assertIn(f"File '{self.src}/big.bin' (5000 bytes) not collected", custody)

    def test_the_default_scan_limit_scans_what_it_scanned_before(self):
        out = self.tmp / "out"
        r, text = self.run_q("--case", "C-2", "-e", "E", "--source", self.src, "--output", out)
        self.assertEqual(r.returncode, 0, text)
        self.assertNotIn("not scanned", text)
        self.assertNotIn("Excluded:", text)
        with self.package(out) as z:
            iocs = z.read(next(n for n in z.namelist() if n.endswith("/ioc_report.json"))).decode()
            for domain in ("evil.example.com", "bad.example.org", "bad.example.net"):
                self.assertIn(domain, iocs)


class CommandLineErrors(TempDirTest):
    def test_errors_are_named_with_status_2_and_nothing_is_written(self):
        out = self.tmp / "out"
        cases = [
            # The value after an unknown option is not read as a subcommand.
            (["--signing-key", "/path/key.pem", "-c", "X", "-s", self.tmp, "-o", out],
             "quarn: error: unknown option: --signing-key (see 'quarn --help' for the options)"),
            (["-c", "X", "-s", self.tmp, "-o", out, "--colour=never"],
             "quarn: error: unknown option: --colour (see 'quarn --help' for the options)"),
            (["verify", "--deeper", "p.zip"], "quarn verify: error: unknown option: --deeper (see 'quarn verify --help'"),
            (["-c", "", "-s", self.tmp, "-o", out], "quarn: error: argument -c/--case: the case number must not be empty"),
            (["-c", "X", "-s", self.tmp, "--max-file-size", "big"], "quarn: error: argument --max-file-size: invalid size"),
            (["-c", "X", "-s", self.tmp, "--scan-limit"], "quarn: error: argument --scan-limit: expected one argument"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_quarn(*args, input="")
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("invalid choice", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertFalse(out.exists())

    def test_guided_mode_without_answers_says_they_ran_out(self):
        with open(os.devnull) as devnull:
            r = subprocess.run([QUARN_BIN], stdin=devnull, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        out = strip_ansi(r.stdout)
        self.assertIn("\n  Fatal error: the answers on standard input ran out (no answer for 'Case Number')\n", out)
        self.assertNotIn("EOF", out + r.stderr)


if __name__ == "__main__":
    unittest.main()
