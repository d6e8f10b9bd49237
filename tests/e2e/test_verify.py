"""`quarn verify` on packages made by a real batch run. The exit status alone tells a script
the outcome: 0 only for a verified package."""
import os
import shutil
import tempfile
import unittest
from pathlib import Path

from quarn_e2e import run_quarn, strip_ansi

OK = "INTEGRITY VERIFIED - hash matches sidecar file"
FAIL = "INTEGRITY FAILURE - hash does not match!"
NO_SIDECAR = "No .sha256 sidecar file found. Showing computed hash only."
NO_HASH_LINE = "INTEGRITY FAILURE - sidecar file holds no hash line"


class Verify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._td = tempfile.TemporaryDirectory(prefix="quarn-verify-")
        cls.root = Path(cls._td.name)
        (cls.root / "src").mkdir()
        (cls.root / "src" / "note.txt").write_text("evidence\n")
        r = run_quarn("--case", "V-1", "--source", cls.root / "src", "--output", cls.root / "made")
        assert r.returncode == 0, r.stdout + r.stderr
        cls.zip = next((cls.root / "made").glob("*.zip"))
        cls.sidecar = cls.zip.with_suffix(".sha256")

    @classmethod
    def tearDownClass(cls):
        cls._td.cleanup()

    def copy_package(self, folder: str, sidecar=True) -> Path:
        d = self.root / folder
        d.mkdir(parents=True)
        z = d / self.zip.name
        shutil.copy2(self.zip, z)
        if sidecar:
            shutil.copy2(self.sidecar, z.with_suffix(".sha256"))
        return z

    def verify(self, path):
        r = run_quarn("verify", path)
        self.stderr = r.stderr
        return r.returncode, strip_ansi(r.stdout)

    def digest(self):
        return self.sidecar.read_text().splitlines()[-1].split()[0]

    def test_intact_package(self):
        rc, out = self.verify(self.zip)
        self.assertEqual(rc, 0)
        self.assertIn("PACKAGE VERIFICATION", out)
        self.assertIn(f"Verifying: {self.zip.name}", out)
        digest = self.sidecar.read_text().splitlines()[-1].split()[0]
        self.assertIn(f"Computed SHA-256: {digest}", out)
        self.assertIn(OK, out)

    def test_changed_byte_reports_failure_with_status_1(self):
        z = self.copy_package("changed")
        data = bytearray(z.read_bytes())
        data[len(data) // 2] ^= 0x01
        z.write_bytes(bytes(data))
        rc, out = self.verify(z)
        self.assertEqual(rc, 1)
        self.assertIn(FAIL, out)
        expected = self.sidecar.read_text().splitlines()[-1].split()[0]
        self.assertIn(f"Expected: {expected}", out)
        self.assertRegex(out, r"Actual:   [0-9a-f]{64}")
        self.assertNotIn(OK, out)

    def test_missing_sidecar_warns_with_status_1(self):
        z = self.copy_package("alone", sidecar=False)
        rc, out = self.verify(z)
        self.assertEqual(rc, 1)
        self.assertIn(NO_SIDECAR, out)
        self.assertIn("Computed SHA-256:", out)

    def test_sidecar_forms(self):
        digest = self.digest()
        zip_name = self.zip.name
        # (folder, sidecar bytes, the finding, exit status)
        cases = [
            ("comments", f"# a\n\n   # b\n   {digest}  x.zip\nffff  x.zip\n".encode(), OK, 0),
            # sha256sum -c accepts upper-case digits, a byte-order mark and CRLF line ends.
            ("upper", f"{digest.upper()}  {zip_name}\n".encode(), OK, 0),
            ("bom-crlf", b"\xef\xbb\xbf# QUARN\r\n" + f"{digest}  {zip_name}\r\n".encode(), OK, 0),
            ("bom-only-hash", b"\xef\xbb\xbf" + digest.encode(), OK, 0),
            ("other-hash", f"{'0' * 64}  {zip_name}\n".encode(), FAIL, 1),
            ("only-comments", b"# nothing here\n#\n", NO_HASH_LINE, 1),
            ("empty", b"", NO_HASH_LINE, 1),
            ("blank-lines", b"\r\n  \r\n\t\n", NO_HASH_LINE, 1),
        ]
        for folder, data, finding, status in cases:
            with self.subTest(folder=folder):
                z = self.copy_package(folder, sidecar=False)
                z.with_suffix(".sha256").write_bytes(data)
                rc, out = self.verify(z)
                self.assertEqual(rc, status, out)
                self.assertIn("Computed SHA-256:", out)
                self.assertIn(f"[{'✓' if status == 0 else '✗'}] {finding}", out)
                for other in {OK, FAIL, NO_HASH_LINE, NO_SIDECAR} - {finding}:
                    self.assertNotIn(other, out)
                if finding == FAIL:
                    self.assertIn(f"Expected: {'0' * 64}", out)
                self.assertNotIn("\ufeff", out)  # the mark is never shown as part of a hash

    def test_zip_in_folder_name_finds_the_right_sidecar(self):
        z = self.copy_package("old.zip.d")
        rc, out = self.verify(z)
        self.assertEqual(rc, 0)
        self.assertIn(OK, out)

    def test_unreadable_package_or_sidecar_is_a_plain_failure_with_status_1(self):
        # /proc/self/mem is a regular file whose first byte cannot be read by anyone (EIO).
        d = self.root / "unreadable"
        d.mkdir()
        bad_zip = d / "p.zip"
        os.symlink("/proc/self/mem", bad_zip)
        (d / "p.sha256").write_text(f"{self.digest()}  p.zip\n")
        rc, out = self.verify(bad_zip)
        self.assertEqual(rc, 1)
        self.assertIn("[✗] Could not read the package: [Errno 5] Input/output error", out)
        self.assertNotIn("Computed SHA-256:", out)

        z = self.copy_package("sidecar-unreadable", sidecar=False)
        os.symlink("/proc/self/mem", z.with_suffix(".sha256"))
        rc, out = self.verify(z)
        self.assertEqual(rc, 1)
        self.assertIn("Computed SHA-256:", out)
        self.assertIn("[✗] Could not read the sidecar file: [Errno 5] Input/output error", out)
        for text in (out, self.stderr):
            self.assertNotIn("Fatal error", text)
            self.assertNotIn("runtime_error", text)
            self.assertNotIn("std::", text)
        self.assertNotIn(OK, out)

    def test_command_line_error_gives_status_2(self):
        r = run_quarn("verify")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)

    def test_missing_package_and_non_zip_path_give_status_1(self):
        rc, out = self.verify(self.root / "missing.zip")
        self.assertEqual(rc, 1)
        self.assertIn(f"File not found: {self.root / 'missing.zip'}", out)
        rc, out = self.verify(self.sidecar)
        self.assertEqual(rc, 1)
        self.assertIn("must end in .zip", out)
        self.assertNotIn(OK, out)


if __name__ == "__main__":
    unittest.main()
