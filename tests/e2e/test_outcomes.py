"""What a run says about the evidence it could not package, and what it leaves behind.

Every case runs the real binary on real files: a small tmpfs for a full disk, an unprivileged
user for permissions, real signals for interrupts. Each checks the exit status, the console's
ending, the documents' record of the failure, and what the output folder holds afterwards.
"""
import json
import os
import pwd
import random
import re
import signal
import subprocess
import unittest
import zipfile
from pathlib import Path

from quarn_e2e import made_files, QUARN_BIN, TempDirTest, run_quarn, run_quarn_until, strip_ansi

READY = "Evidence package ready for law enforcement submission."
PASSED = "ALL INTEGRITY CHECKS PASSED"
INCOMPLETE = "PACKAGE INCOMPLETE"
TYPE_NAMES = re.compile(r"std::|filesystem_error|runtime_error|quarn::")


def nobody():
    return pwd.getpwnam("nobody")


def as_nobody():
    user = nobody()
    os.setgroups([])
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)


def package_docs(zip_path: Path):
    """The documents of a package, by bare name, and the list of its evidence members."""
    with zipfile.ZipFile(zip_path) as zf:
        names = zf.namelist()
        docs = {n.rsplit("/", 1)[1]: zf.read(n) for n in names if "/documentation/" in n}
        evidence = [n for n in names if "/evidence/" in n]
    return docs, evidence


class Outcomes(TempDirTest):
    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        self.out = self.tmp / "out"

    def leftovers(self):
        """Everything in the output folder but complete packages and their sidecars."""
        if not self.out.exists():
            return []
        return sorted(p.name for p in self.out.iterdir()
                      if not re.fullmatch(r"QUARN_.*_\d{8}_\d{6}\.(zip|sha256|log)", p.name))

    def packages(self):
        return sorted(self.out.glob("*.zip")) if self.out.exists() else []

    def run_as_nobody(self, *args):
        os.makedirs(self.out, exist_ok=True)
        os.chown(self.out, nobody().pw_uid, nobody().pw_gid)
        env = {**os.environ, "HOME": str(self.tmp), "LOGNAME": "nobody"}
        return subprocess.run([QUARN_BIN, *map(str, args)], capture_output=True, text=True,
                              preexec_fn=as_nobody if os.geteuid() == 0 else None, env=env, timeout=300)

    def assert_incomplete(self, r, *failed_texts):
        """Status 3, the red incomplete ending, each failure on the console and in the documents."""
        out = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 3, out + r.stderr)
        self.assertIn(INCOMPLETE, out)
        self.assertNotIn(PASSED, out)
        self.assertNotIn(READY, out)
        for text in failed_texts:
            self.assertIn(text, out)
        (zip_path,) = self.packages()
        docs, _ = package_docs(zip_path)
        manifest = json.loads(docs["evidence_manifest.json"])
        self.assertFalse(manifest["statistics"]["package_complete"])
        self.assertGreaterEqual(manifest["statistics"]["items_failed"], 1)
        self.assertEqual(manifest["statistics"]["errors_encountered"],
                         len(json.loads(docs["error_log.json"])["errors"]))
        self.assertIn(INCOMPLETE, docs["evidence_report.html"].decode())
        custody = json.loads(docs["chain_of_custody.json"])
        errors = json.loads(docs["error_log.json"])["errors"]
        for text in failed_texts:
            self.assertTrue(any(text in e for e in errors), (text, errors))
            self.assertTrue(any(text in e["description"] for e in custody), text)
        self.assertEqual(self.leftovers(), [])
        self.assertNotRegex(out + r.stderr, TYPE_NAMES)
        return manifest, docs

    def test_missing_source_and_unreadable_file_make_an_incomplete_package(self):
        good = self.tmp / "good.txt"
        good.write_text("kept\n")
        secret = self.tmp / "secret.txt"
        secret.write_text("hidden\n")
        secret.chmod(0)
        missing = self.tmp / "no-such-file.log"
        r = self.run_as_nobody("--case", "OUT-1", "--source", good, "--source", secret, "--source", missing,
                               "--output", self.out)
        manifest, docs = self.assert_incomplete(r, f"Path not found: {missing}", f"Cannot read {secret}")
        # The unreadable file is no evidence item: no "ERROR:" text poses as its hashes.
        self.assertNotIn(b"ERROR:", docs["evidence_manifest.json"])
        self.assertEqual([i["original_filename"] for i in manifest["evidence_items"]], ["good.txt"])
        self.assertEqual({f["path"] for f in manifest["failed_items"]}, {str(secret), str(missing)})
        self.assertTrue(manifest["statistics"]["integrity_verified"])

    def test_file_deleted_or_grown_during_the_run(self):
        # The small files are hashed first; the large one keeps the run in its hashing stage
        # long enough to change them before they are copied.
        doomed, growing = self.tmp / "a_doomed.txt", self.tmp / "b_growing.log"
        doomed.write_text("deleted before its copy\n")
        growing.write_text("first line\n")
        big = self.tmp / "c_big.bin"
        with open(big, "wb") as f:
            f.truncate(768 << 20)
        self.out.mkdir()

        def change(_):
            doomed.unlink()
            with open(growing, "a") as f:
                f.write("appended after hashing\n")
        r, before = run_quarn_until(["--case", "OUT-2", "--source", doomed, "--source", growing, "--source", big,
                                     "--output", self.out], "Hashing: c_big.bin", change)
        self.assertIsNotNone(before, r.stdout)
        if "Copied: EVD-000001" in r.stdout:
            self.skipTest("the copy was made before the file could be removed")
        manifest, _ = self.assert_incomplete(r, "a_doomed.txt: [Errno 2] No such file or directory",
                                             "EVD-000002 (b_growing.log): copy does not match the hashes taken at collection")
        self.assertIn("INTEGRITY FAILURE: EVD-000002", strip_ansi(r.stdout))
        self.assertFalse(manifest["statistics"]["integrity_verified"])
        stages = {f["evidence_id"]: f["stage"] for f in manifest["failed_items"]}
        self.assertEqual(stages, {"EVD-000001": "copy", "EVD-000002": "verification"})

    def test_no_copy_at_all_seals_no_package(self):
        only = self.tmp / "a_only.txt"
        only.write_text("gone before its copy\n")
        big = self.tmp / "b_big.bin"
        with open(big, "wb") as f:
            f.truncate(768 << 20)
        # The big file fails too: gone by the time it is copied.
        def remove(_):
            only.unlink()
            big.unlink()
        r, before = run_quarn_until(["--case", "OUT-3", "--source", only, "--source", big, "--output", self.out],
                                    "Hashing: b_big.bin", remove)
        self.assertIsNotNone(before, r.stdout)
        if "Copied: " in r.stdout:
            self.skipTest("a copy was made before its file could be removed")
        seen, err = strip_ansi(r.stdout), r.stderr
        self.assertEqual(r.returncode, 1, seen + err)
        self.assertIn("no package was sealed", seen)
        self.assertIn("Package generation failed. Check errors above.", seen)
        self.assertNotIn(PASSED, seen)
        self.assertEqual(made_files(self.out), [], "no working folder, ZIP or sidecar stays")

    def test_long_name_is_shortened_and_kept_in_the_records(self):
        name = "x" * 200 + "é" * 25 + ".log"  # 254 bytes: the evidence id would push it past 255
        self.assertLessEqual(len(name.encode()), 255)
        src = self.tmp / name
        src.write_text("long name\n")
        r = run_quarn("--case", "OUT-4", "--source", f"{src}:logs", "--output", self.out)
        out = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertIn(PASSED, out)
        (zip_path,) = self.packages()
        docs, evidence = package_docs(zip_path)
        (member,) = evidence
        stored = member.rsplit("/", 1)[1]
        self.assertTrue(stored.startswith("EVD-000001_xxx") and stored.endswith(".log"), stored)
        self.assertLessEqual(len(stored.encode()), 255)
        stored.encode().decode("utf-8")  # cut on a character boundary
        manifest = json.loads(docs["evidence_manifest.json"])
        self.assertEqual(manifest["evidence_items"][0]["original_filename"], name)
        self.assertEqual(manifest["file_mapping"][0]["standardized_name"], stored)

    def test_what_a_folder_holds_besides_files_is_named_with_its_reason(self):
        tree = self.tmp / "tree"
        (tree / "sub").mkdir(parents=True)
        (tree / "a.txt").write_text("evidence\n")
        (tree / "sub" / "b.txt").write_text("more evidence\n")
        os.mkfifo(tree / "pipe")
        os.symlink("/etc/passwd", tree / "passwd-link")
        locked = tree / "locked"
        locked.mkdir()
        (locked / "inside.txt").write_text("unreachable\n")
        locked.chmod(0)
        blind = tree / "blind"
        blind.mkdir()
        (blind / "inside.txt").write_text("unreachable\n")
        blind.chmod(0o744)  # listable by others, not searchable
        links = self.tmp / "links"
        links.mkdir()
        os.symlink("/dev/zero", links / "zero")
        os.symlink("loop-b", links / "loop-a")
        os.symlink("loop-a", links / "loop-b")
        os.symlink(self.tmp / "nowhere", links / "dangling")
        for d in (tree, tree / "sub", links):
            d.chmod(0o755)
        r = self.run_as_nobody("--case", "OUT-5", "--source", f"{tree}:logs", "--source", links / "zero",
                               "--source", links / "loop-a", "--source", links / "dangling", "--output", self.out)
        reasons = [
            f"Not a regular file (named pipe): {tree / 'pipe'}",
            f"Folder cannot be read: {locked} ([Errno 13] Permission denied)",
            f"Folder cannot be searched (no search permission): {blind}",
            f"Not a regular file (character device): {links / 'zero'}",
            f"Symbolic link loop: {links / 'loop-a'}",
            f"Dangling symbolic link: {links / 'dangling'} -> {self.tmp / 'nowhere'}",
        ]
        manifest, docs = self.assert_incomplete(r, *reasons)
        self.assertNotIn("File not found", strip_ansi(r.stdout))
        # The link inside the folder is recorded, not followed: its target is no evidence.
        self.assertIn(f"Symbolic link recorded, not followed: {tree / 'passwd-link'} -> /etc/passwd",
                      strip_ansi(r.stdout))
        self.assertEqual(manifest["symbolic_links"], [{"path": str(tree / "passwd-link"), "target": "/etc/passwd"}])
        custody = json.loads(docs["chain_of_custody.json"])
        self.assertIn("SYMLINK_RECORDED", [e["action"] for e in custody])
        self.assertEqual(sorted(i["original_filename"] for i in manifest["evidence_items"]), ["a.txt", "b.txt"])
        (zip_path,) = self.packages()
        _, evidence = package_docs(zip_path)
        self.assertFalse(any("passwd" in n for n in evidence), evidence)

    def test_a_symlink_named_as_a_source_is_followed(self):
        target = self.tmp / "real.txt"
        target.write_text("the examiner asked for this one\n")
        link = self.tmp / "link.txt"
        os.symlink(target, link)
        r = run_quarn("--case", "OUT-6", "--source", link, "--output", self.out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (zip_path,) = self.packages()
        _, evidence = package_docs(zip_path)
        self.assertTrue(evidence[0].endswith("EVD-000001_link.txt"), evidence)

    def test_output_folder_is_checked_before_any_hashing(self):
        src = self.tmp / "e.txt"
        src.write_text("evidence\n")
        blocker = self.tmp / "file"
        blocker.write_text("x")
        locked = self.tmp / "locked-out"
        locked.mkdir()
        locked.chmod(0o555)
        cases = [
            ("cannot be created", [src], blocker / "sub", "Cannot create the output folder: [Errno 20] Not a directory"),
            ("not writable", [src], locked, f"Output folder is not writable: [Errno 13] Permission denied: '{locked}'"),
        ]
        for label, sources, out_dir, message in cases:
            with self.subTest(label):
                args = ["--case", "OUT-7"]
                for s in sources:
                    args += ["--source", s]
                env = {**os.environ, "HOME": str(self.tmp), "LOGNAME": "nobody"}
                r = subprocess.run([QUARN_BIN, *map(str, args), "--output", str(out_dir)], capture_output=True,
                                   text=True, preexec_fn=as_nobody if os.geteuid() == 0 else None, env=env)
                out = strip_ansi(r.stdout)
                self.assertEqual(r.returncode, 1, out + r.stderr)
                self.assertIn(message, out)
                self.assertNotIn("Hashing:", out)
                self.assertNotIn("Fatal error", out)
                self.assertNotRegex(out + r.stderr, TYPE_NAMES)


def dense_log(path: Path, mib: int):
    """Log lines whose addresses, domains and e-mail addresses are all new, as in firewall
    and mail logs of many clients: every line adds indicators the run must hold."""
    rng = random.Random(9)
    with open(path, "w") as f:
        written = 0
        while written < mib << 20:
            a, b, c = rng.getrandbits(32), rng.getrandbits(32), rng.getrandbits(40)
            line = (f"2026-03-01T10:00:00Z SRC={(a >> 24) % 223 + 1}.{a >> 16 & 255}.{a >> 8 & 255}.{a & 255 or 1} "
                    f"to=<u{c:x}@d{b:x}.com> via mx.d{b:x}.net\n")
            f.write(line)
            written += len(line)


class FullDisk(TempDirTest):
    """Runs whose output folder is a small tmpfs."""

    def mount(self, size):
        self.disk = self.tmp / "disk"
        self.disk.mkdir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(self.disk)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + r.stderr.strip())
        self.mounted = True

    def tearDown(self):
        if getattr(self, "mounted", False):
            subprocess.run(["umount", "-l", str(self.disk)], check=True)
        super().tearDown()

    def random_files(self, n, mib):
        src = self.tmp / "src"
        src.mkdir()
        for i in range(n):
            with open(src / f"f{i}.bin", "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
        return src

    def test_evidence_larger_than_the_disk_is_refused_before_hashing(self):
        self.mount("20m")
        src = self.random_files(4, 50)
        r = run_quarn("--case", "DISK-1", "--source", src, "--output", self.disk / "out")
        out = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 1, out + r.stderr)
        self.assertRegex(out, r"Not enough free space in .*: 20\.00 MB free, but the package needs at least")
        self.assertNotIn("Hashing:", out)
        self.assertNotIn(PASSED, out)
        self.assertEqual(made_files(self.disk / "out"), [])

    def test_disk_filled_by_the_zip_leaves_nothing_behind(self):
        # Room for the copies, not for the copies and the ZIP together.
        self.mount("64m")
        src = self.random_files(3, 12)
        r = run_quarn("--case", "DISK-2", "--source", src, "--output", self.disk / "out")
        out = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 1, out + r.stderr)
        self.assertIn("may not be enough for the copies and the ZIP at once", out)
        self.assertIn("No space left on device", out)
        self.assertNotIn(PASSED, out)
        self.assertNotRegex(out + r.stderr, TYPE_NAMES)
        self.assertEqual(made_files(self.disk / "out"), [], "the disk is left as empty as it was")


    def test_disk_filled_by_the_indicator_store_seals_no_package(self):
        # The copy fits; the indicators' records and occurrences, beside it, do not.
        self.mount("24m")
        src = self.tmp / "src"
        src.mkdir()
        dense_log(src / "dense.log", 6)
        r = run_quarn("--case", "DISK-3", "--source", src, "--output", self.disk / "out")
        out = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 1, out + r.stderr)
        self.assertRegex(out, r"Cannot write the indicator store in .*out: \[Errno 28\] No space left on device")
        self.assertNotIn("Creating ZIP archive", out)
        self.assertNotIn(PASSED, out)
        self.assertNotRegex(out + r.stderr, TYPE_NAMES)
        self.assertEqual(made_files(self.disk / "out"), [], "the disk is left as empty as it was")


class Interrupts(TempDirTest):
    def test_signals_end_the_run_and_remove_its_files(self):
        src = self.tmp / "src"
        src.mkdir()
        with open(src / "big.bin", "wb") as f:
            f.truncate(768 << 20)
        # Text that deflate works at, so that the ZIP stage lasts.
        with open(src / "text.log", "wb") as f:
            for _ in range(48):
                f.write(os.urandom(3 << 18).hex().encode())
        cases = [
            (signal.SIGINT, 130, "Re-hashing copied files", "Operation cancelled by user."),
            (signal.SIGTERM, 143, "Re-hashing copied files", "Operation cancelled: terminated (SIGTERM)."),
            (signal.SIGHUP, 129, "Re-hashing copied files", "Operation cancelled: terminal hung up (SIGHUP)."),
            (signal.SIGTERM, 143, "Creating ZIP archive", "Operation cancelled: terminated (SIGTERM)."),
        ]
        for sig, status, marker, message in cases:
            with self.subTest(signal=sig.name, marker=marker):
                out = self.tmp / f"out-{sig.name}-{marker[:4]}"
                r, before = run_quarn_until(["--case", "SIG", "--source", src, "--output", out], marker,
                                            lambda p: p.send_signal(sig))
                seen = strip_ansi(r.stdout)
                self.assertIsNotNone(before, seen)
                self.assertEqual(r.returncode, status, seen + r.stderr)
                self.assertIn(message, seen)
                self.assertNotIn("EVIDENCE PACKAGE COMPLETE", seen)
                self.assertEqual(made_files(out), [], "no working folder, temporary or final ZIP stays")


    def test_an_interrupted_scan_leaves_no_indicator_store_behind(self):
        src = self.tmp / "src"
        src.mkdir()
        dense_log(src / "dense.log", 40)
        out = self.tmp / "out"
        r, before = run_quarn_until(["--case", "SIG", "--source", src, "--output", out],
                                    "Scanning evidence for selectors", lambda p: p.send_signal(signal.SIGINT))
        seen = strip_ansi(r.stdout)
        self.assertIsNotNone(before, seen)
        self.assertEqual(r.returncode, 130, seen + r.stderr)
        self.assertIn("Operation cancelled by user.", seen)
        self.assertEqual(made_files(out), [], "no working folder or store file stays")


class CaseNumbers(TempDirTest):
    def test_control_characters_in_the_case_number_stay_out_of_names_and_sidecar_lines(self):
        src = self.tmp / "e.txt"
        src.write_text("evidence\n")
        out = self.tmp / "out"
        case = "CR\r\nX-Injected: yes\t1"
        r = run_quarn("--case", case, "--source", src, "--output", out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (zip_path,) = sorted(out.glob("*.zip"))
        self.assertRegex(zip_path.name, r"^QUARN_CR__X-Injected:_yes_1_\d{8}_\d{6}\.zip$")
        sidecar = zip_path.with_suffix(".sha256")
        lines = sidecar.read_text().splitlines()
        self.assertEqual(len(lines), 10, lines)
        self.assertEqual(lines[3], "# Case: CR__X-Injected: yes_1")
        c = subprocess.run(["sha256sum", "-c", sidecar.name], cwd=out, capture_output=True, text=True)
        self.assertEqual(c.returncode, 0, c.stdout + c.stderr)
        v = run_quarn("verify", zip_path)
        self.assertIn("INTEGRITY VERIFIED - hash matches sidecar file", strip_ansi(v.stdout))
        # The records keep the case number exactly as entered.
        docs, _ = package_docs(zip_path)
        self.assertEqual(json.loads(docs["evidence_manifest.json"])["case"]["case_number"], case)


if __name__ == "__main__":
    unittest.main()
