"""Shared helpers for end-to-end tests that run the real quarn binary."""
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

QUARN_BIN = os.environ.get("QUARN_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "quarn")
SOURCE_DIR = Path(os.environ.get("QUARN_SOURCE_DIR") or Path(__file__).resolve().parents[2])
SHARED_DIR = Path(os.environ.get("QUARN_SHARED_DIR") or SOURCE_DIR.parent / "shared")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
RUN_LOG = re.compile(r"QUARN_.*_\d{8}_\d{6}\.log")


def strip_ansi(text: str) -> str:
    return ANSI.sub("", text)


def made_files(folder: Path):
    """What a run left in `folder` besides its run log (QUARN_{case}_{stamp}.log), which every
    batch and guided run keeps beside its package."""
    return sorted(p for p in folder.iterdir() if not RUN_LOG.fullmatch(p.name))


def run_quarn(*args, input=None, cwd=None, env=None, timeout=300):
    """Runs quarn and returns CompletedProcess with text stdout/stderr (ANSI kept)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([QUARN_BIN, *map(str, args)], input=input, cwd=cwd, env=full_env,
                          capture_output=True, text=True, timeout=timeout)


def run_quarn_until(args, marker, action, timeout=300):
    """Runs quarn, calls action(proc) as soon as a line holding `marker` appears, and waits
    for the end. Returns (CompletedProcess with stdout as text, the output up to the marker's
    line), the latter None when the marker never came."""
    p = subprocess.Popen([QUARN_BIN, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen, before = "", None
    for line in p.stdout:
        seen += line
        if marker in line:
            before = seen
            action(p)
            break
    rest, err = p.communicate(timeout=timeout)
    return subprocess.CompletedProcess(p.args, p.returncode, seen + rest, err), before


class TempDirTest(unittest.TestCase):
    """A test case with a fresh temporary folder in self.tmp (a Path)."""

    def setUp(self):
        self._td = tempfile.TemporaryDirectory(prefix="quarn-e2e-")
        self.tmp = Path(self._td.name)

    def tearDown(self):
        self._td.cleanup()
