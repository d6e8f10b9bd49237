"""Batch packaging runs of the real binary on a small fixture tree."""
import os
import signal
import stat
import subprocess
import time
import unittest
import zipfile
from pathlib import Path

from quarn_e2e import made_files, QUARN_BIN, TempDirTest, run_quarn, run_quarn_until, strip_ansi

MTIME = time.mktime((2021, 5, 6, 7, 8, 10, 0, 0, -1))  # even seconds: ZIP times have 2 s steps


def make_tree(root: Path):
    files = {
        "logs/b.txt": b"second file\n",
        "logs/a.txt": b"first file from 203.0.113.45\n",
        "logs/sub/c.log": b"nested: https://evil.example.com/x\n",
        "single.bin": bytes(range(256)) * 40,
    }
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        os.utime(p, (MTIME, MTIME))
    os.chmod(root / "logs/a.txt", 0o640)
    return files


def snapshot(root: Path):
    return {str(p): (p.read_bytes(), p.stat().st_mtime_ns) for p in sorted(root.rglob("*")) if p.is_file()}


class BatchRun(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        self.files = make_tree(self.src)
        self.out = self.tmp / "out dir"

    def package_files(self):
        zips = sorted(self.out.glob("*.zip"))
        sidecars = sorted(self.out.glob("*.sha256"))
        return zips, sidecars

    def test_package_contents_names_hashes_and_times(self):
        before = snapshot(self.src)
        case = "2026/IR 001\\B"
        r = run_quarn("--case", case, "--name", "", "--source", f"{self.src / 'logs'}:logs",
                      "-s", str(self.src / "single.bin"), "--output", self.out, "--tags", " a, ,b ",
                      "--notes", "case note", "--extract-iocs", "--stix-output", "--takedown",
                      "--client-logo", self.tmp / "no-logo.png")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Evidence package ready for law enforcement submission.", strip_ansi(r.stdout))
        self.assertIn(f"Client logo not found: {self.tmp / 'no-logo.png'}", strip_ansi(r.stdout))

        # Exactly the ZIP and its sidecar; no working folder left.
        self.assertEqual([p.suffix for p in made_files(self.out)], [".sha256", ".zip"])
        zips, sidecars = self.package_files()
        zip_path = zips[0]
        package_name = zip_path.stem
        self.assertRegex(package_name, r"^QUARN_2026-IR_001-B_\d{8}_\d{6}$")
        self.assertEqual(sidecars[0].name, package_name + ".sha256")

        with zipfile.ZipFile(zip_path) as zf:
            self.assertIsNone(zf.testzip())
            names = zf.namelist()
            self.assertTrue(all(n.startswith(package_name + "/") for n in names), names)
            self.assertFalse(any(n.endswith("/") for n in names))
            expected = {
                "evidence/logs/EVD-000001_a.txt": "logs/a.txt",
                "evidence/logs/EVD-000002_b.txt": "logs/b.txt",
                "evidence/logs/EVD-000003_c.log": "logs/sub/c.log",
                "evidence/general/EVD-000004_single.bin": "single.bin",
            }
            evidence = sorted(n[len(package_name) + 1:] for n in names if "/evidence/" in n)
            self.assertEqual(evidence, sorted(expected))
            self.assertIn(package_name + "/README.txt", names)
            self.assertTrue(any(n.startswith(package_name + "/documentation/") for n in names))
            for member, rel in expected.items():
                info = zf.getinfo(f"{package_name}/{member}")
                self.assertEqual(zf.read(info), self.files[rel], member)
                self.assertEqual(info.date_time, time.localtime(MTIME)[:6], member)
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
            # Each entry records its file's permission bits, so an extracted copy is exactly as
            # writable as its source was (libzip's default would make every file 0666).
            umask = os.umask(0)
            os.umask(umask)
            for info in zf.infolist():
                mode = info.external_attr >> 16
                self.assertTrue(stat.S_ISREG(mode), info.filename)
                rel = expected.get(info.filename[len(package_name) + 1:])
                want = stat.S_IMODE((self.src / rel).stat().st_mode) if rel else 0o666 & ~umask
                self.assertEqual(stat.S_IMODE(mode), want, info.filename)

        t = subprocess.run(["unzip", "-t", str(zip_path)], capture_output=True, text=True)
        self.assertEqual(t.returncode, 0, t.stdout)
        c = subprocess.run(["sha256sum", "-c", sidecars[0].name], cwd=self.out, capture_output=True, text=True)
        self.assertEqual(c.returncode, 0, c.stdout + c.stderr)
        self.assertIn(f"{zip_path.name}: OK", c.stdout)
        self.assertIn(f"# Case: {case}\n", sidecars[0].read_text())

        self.assertEqual(snapshot(self.src), before, "sources must stay unchanged")

    def test_every_source_missing_gives_status_1(self):
        r = run_quarn("--case", "X", "--source", self.tmp / "nope", "--source", f"{self.tmp / 'gone'}:logs",
                      "--output", self.out)
        out = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"Path not found: {self.tmp / 'nope'}", out)
        self.assertIn(f"Path not found: {self.tmp / 'gone'}", out)
        self.assertIn("Package generation failed. Check errors above.", out)
        self.assertEqual(list(self.out.glob("*.zip")), [])

    def test_output_folder_that_cannot_be_created_stops_the_run_before_hashing(self):
        # Found out at once with a plain message, not as a fatal error after every source
        # was hashed.
        blocker = self.tmp / "file"
        blocker.write_text("x")
        r = run_quarn("--case", "X", "--source", self.src, "--output", blocker / "sub")
        out = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"Cannot create the output folder: [Errno 20] Not a directory: '{blocker}", out)
        self.assertNotIn("Hashing:", out)
        self.assertIn("Package generation failed. Check errors above.", out)

    def test_unreadable_file_is_refused_and_the_run_goes_on(self):
        tree = self.tmp / "u"
        tree.mkdir()
        (tree / "good.txt").write_text("readable\n")
        secret = tree / "secret.txt"
        secret.write_text("hidden\n")
        secret.chmod(0)
        preexec = None
        env = {}
        if os.geteuid() == 0:
            # root reads any file: run the program as an unprivileged user instead.
            import pwd
            nobody = pwd.getpwnam("nobody")
            os.chmod(self.tmp, 0o777)
            os.chmod(tree, 0o755)
            (tree / "good.txt").chmod(0o644)

            def preexec():
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
            env = {"HOME": str(self.tmp), "LOGNAME": "nobody"}
        r = subprocess.run([QUARN_BIN, "--case", "U", "--source", f"{tree}:docs", "--output", self.out],
                           capture_output=True, text=True, preexec_fn=preexec, env={**os.environ, **env}, timeout=120)
        out = strip_ansi(r.stdout)
        # A package made without one of its sources ends with status 3, not as a success.
        self.assertEqual(r.returncode, 3, out + r.stderr)
        self.assertIn("Hashing: secret.txt", out)
        self.assertIn(f"Cannot read {secret}: [Errno 13] Permission denied", out)
        zips, sidecars = self.package_files()
        with zipfile.ZipFile(zips[0]) as zf:
            names = zf.namelist()
            self.assertTrue(any(n.endswith("evidence/docs/EVD-000001_good.txt") for n in names), names)
            self.assertFalse(any("secret.txt" in n and "/evidence/" in n for n in names), names)
            manifest = [n for n in names if n.endswith("documentation/evidence_manifest.json")]
            text = zf.read(manifest[0]).decode()
            # No error text stands in for hashes: the file that could not be read is no item.
            self.assertNotIn("ERROR:", text)
            self.assertIn("cannot be read: [Errno 13] Permission denied", text)

    def test_sigint_during_run_gives_130_and_no_final_zip(self):
        big = self.tmp / "big"
        big.mkdir()
        with open(big / "random.bin", "wb") as f:
            for _ in range(48):
                f.write(os.urandom(1 << 20))
        for marker in ("Hashing:", "Creating ZIP archive"):
            with self.subTest(marker=marker):
                out = self.tmp / f"out-{marker[:4]}"
                r, _ = run_quarn_until(["--case", "SIG", "--source", big, "--output", out], marker,
                                       lambda p: p.send_signal(signal.SIGINT))
                seen, err = r.stdout, r.stderr
                if r.returncode == 0:
                    self.skipTest("the run finished before the interrupt arrived")
                self.assertEqual(r.returncode, 130, seen + err)
                self.assertIn("\n\n\n  Operation cancelled by user.", strip_ansi(seen))
                finals = [f for f in out.iterdir() if f.name.endswith(".zip")] if out.exists() else []
                self.assertEqual(finals, [], "no file may carry the final ZIP name")


class CommandLine(TempDirTest):
    def test_parse_errors_give_usage_and_status_2(self):
        cases = [
            (["--case", "X"], "quarn: error: --source is required in CLI mode"),
            (["--source", "/tmp"], "quarn: error: --case is required in CLI mode"),
            (["--bogus"], "quarn: error: unknown option: --bogus (see 'quarn --help' for the options)"),
            (["--n", "x"], "quarn: error: ambiguous option: --n could match --name, --no-recursive, --notes, --no-progress, --no-default-allow-list"),
            (["--case"], "quarn: error: argument -c/--case: expected one argument"),
            (["serve", "--port", "eighty"], "quarn serve: error: argument --port: invalid int value: 'eighty'"),
            (["verify"], "quarn verify: error: the following arguments are required: package_path"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_quarn(*args, input="")
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertTrue(r.stderr.startswith("usage: quarn"), r.stderr)
                self.assertIn(message + "\n", r.stderr)
                self.assertEqual(r.stdout, "")

    def test_help_and_version(self):
        v = run_quarn("--version")
        self.assertEqual((v.returncode, v.stdout), (0, "QUARN Digital Evidence Packaging Tool v2.0.0\n"))
        h = run_quarn("-h")
        self.assertEqual(h.returncode, 0)
        self.assertIn("QUARN Digital Evidence Packaging Tool v2.0.0 - Halvane Security Inc.", h.stdout)
        self.assertIn("\nExamples:\n  # Interactive mode\n  quarn --interactive\n", h.stdout)


if __name__ == "__main__":
    unittest.main()
