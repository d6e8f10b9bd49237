"""A capture folder made by a real session, packaged by the batch run it suggests."""
import hashlib
import re
import shlex
import subprocess
import time
import unittest
import zipfile

from capture_support import Session, Xvfb, mp4_duration
from quarn_e2e import TempDirTest, run_quarn


class CapturePackageTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.xvfb = Xvfb()

    def tearDown(self):
        self.xvfb.stop()
        super().tearDown()

    def test_capture_folder_becomes_a_sealed_package(self):
        caps = self.tmp / "caps"
        s = Session("--output", caps, "--examiner", "Jane", env={"DISPLAY": self.xvfb.display})
        s.send("ss login screen\nrecord\n\nno\n")
        s.wait_for("Type 'stop' to end recording")
        time.sleep(1.5)
        s.send("stop\ndone\n")
        self.assertEqual(s.finish(), 0, s.stderr)
        files = sorted(p.name for p in caps.iterdir())
        self.assertEqual(len(files), 4, files)
        self.assertTrue(any(n.endswith(".mp4") for n in files))
        mp4_duration(next(caps.glob("*.mp4")))

        # The hint names the batch run; run it with the suggested arguments and a real case number.
        hint = re.search(r"\n    (\S+ --case \"YOUR-CASE\" --source \".*:captures\")\n", s.output).group(1)
        args = shlex.split(hint)[1:]
        args[args.index("YOUR-CASE")] = "CAP-2026-7"
        out = self.tmp / "out"
        done = run_quarn(*args, "--output", out, "--examiner", "Jane", "--org", "Lab", timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        zips = list(out.glob("QUARN_CAP-2026-7_*.zip"))
        self.assertEqual(len(zips), 1, list(out.iterdir()))
        package = zips[0]
        sidecar = package.with_suffix(".sha256").read_text()
        digest = subprocess.run(["sha256sum", str(package)], capture_output=True, text=True, check=True).stdout.split()[0]
        self.assertIn(digest, sidecar)
        subprocess.run(["unzip", "-tq", str(package)], check=True, capture_output=True)

        with zipfile.ZipFile(package) as z:
            copies = {}
            for name in z.namelist():
                m = re.search(r"(?:^|/)evidence/captures/(EVD-\d{6})_(.+)$", name)
                if m:
                    copies[m.group(2)] = z.read(name)
        self.assertEqual(sorted(copies), files)
        for name, data in copies.items():
            self.assertEqual(hashlib.sha256(data).hexdigest(),
                             hashlib.sha256((caps / name).read_bytes()).hexdigest(), name)

        verify = run_quarn("verify", package)
        self.assertEqual(verify.returncode, 0, verify.stdout)


if __name__ == "__main__":
    unittest.main()
