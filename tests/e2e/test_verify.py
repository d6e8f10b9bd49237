"""`quarn verify` on packages made by a real batch run."""
import shutil
import tempfile
import unittest
from pathlib import Path

from quarn_e2e import run_quarn, strip_ansi

OK = "INTEGRITY VERIFIED - hash matches sidecar file"
FAIL = "INTEGRITY FAILURE - hash does not match!"
NO_SIDECAR = "No .sha256 sidecar file found. Showing computed hash only."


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
        return r.returncode, strip_ansi(r.stdout)

    def test_intact_package(self):
        rc, out = self.verify(self.zip)
        self.assertEqual(rc, 0)
        self.assertIn("PACKAGE VERIFICATION", out)
        self.assertIn(f"Verifying: {self.zip.name}", out)
        digest = self.sidecar.read_text().splitlines()[-1].split()[0]
        self.assertIn(f"Computed SHA-256: {digest}", out)
        self.assertIn(OK, out)

    def test_changed_byte_reports_failure_with_status_0(self):
        z = self.copy_package("changed")
        data = bytearray(z.read_bytes())
        data[len(data) // 2] ^= 0x01
        z.write_bytes(bytes(data))
        rc, out = self.verify(z)
        self.assertEqual(rc, 0)
        self.assertIn(FAIL, out)
        expected = self.sidecar.read_text().splitlines()[-1].split()[0]
        self.assertIn(f"Expected: {expected}", out)
        self.assertRegex(out, r"Actual:   [0-9a-f]{64}")
        self.assertNotIn(OK, out)

    def test_missing_sidecar_warns(self):
        z = self.copy_package("alone", sidecar=False)
        rc, out = self.verify(z)
        self.assertEqual(rc, 0)
        self.assertIn(NO_SIDECAR, out)
        self.assertIn("Computed SHA-256:", out)

    def test_sidecar_forms(self):
        digest = self.sidecar.read_text().splitlines()[-1].split()[0]
        cases = [
            ("comments", f"# a\n\n   # b\n   {digest}  x.zip\nffff  x.zip\n", OK),
            ("upper", f"{digest.upper()}  x.zip\n", FAIL),
            ("only-comments", "# nothing here\n#\n", None),
        ]
        for folder, text, finding in cases:
            with self.subTest(folder=folder):
                z = self.copy_package(folder, sidecar=False)
                z.with_suffix(".sha256").write_text(text)
                rc, out = self.verify(z)
                self.assertEqual(rc, 0)
                if finding:
                    self.assertIn(finding, out)
                else:
                    self.assertNotIn(OK, out)
                    self.assertNotIn(FAIL, out)
                    self.assertNotIn(NO_SIDECAR, out)
                    self.assertIn("Computed SHA-256:", out)

    def test_zip_in_folder_name_finds_the_right_sidecar(self):
        z = self.copy_package("old.zip.d")
        rc, out = self.verify(z)
        self.assertEqual(rc, 0)
        self.assertIn(OK, out)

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
