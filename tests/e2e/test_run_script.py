"""./run.sh and scripts/install-deps.sh, run for real (apt, cmake, ninja, a terminal made with a
pseudo-terminal) on a small project of the same layout, so that building takes seconds: the
build's progress is shown, the offer to install comes only on a terminal, and its answer is
acted on."""
import os
import pty
import select
import shutil
import subprocess
import time
import unittest
from pathlib import Path

from quarn_e2e import SOURCE_DIR, TempDirTest

FAKE_MAIN = r"""#include <cstdio>
int main(int argc, char** argv) {
  std::printf("quarn called with:");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  return 0;
}
"""
FAKE_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(quarn_stand_in CXX)
add_executable(quarn main.cpp)
install(TARGETS quarn RUNTIME DESTINATION bin)
"""
PROMPT = "(program, man page, bash and zsh completions)? [y/N]"


def run_on_terminal(args, cwd, env, answer=None):
    """Runs `args` with a pseudo-terminal as standard input, output and error; types `answer`
    when the install prompt shows. Returns (status, everything it wrote)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    seen, answered, deadline = b"", False, time.monotonic() + 300
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the other side closed: the script has ended
                break
            if not chunk:
                break
            seen += chunk
        if not answered and PROMPT.encode() in seen:
            answered = True
            os.write(master, (answer or "").encode() + b"\n")
        if proc.poll() is not None and not ready:
            break
    os.close(master)
    return proc.wait(timeout=60), seen.decode(errors="replace")


class RunScriptTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.tree = self.tmp / "tree"
        (self.tree / "scripts").mkdir(parents=True)
        shutil.copy2(SOURCE_DIR / "run.sh", self.tree / "run.sh")
        shutil.copy2(SOURCE_DIR / "scripts" / "install-deps.sh", self.tree / "scripts" / "install-deps.sh")
        (self.tree / "CMakeLists.txt").write_text(FAKE_CMAKE)
        (self.tree / "main.cpp").write_text(FAKE_MAIN)
        self.prefix = self.tmp / "prefix"
        self.env = {k: v for k, v in os.environ.items() if k != "CI"}
        self.env["QUARN_PREFIX"] = str(self.prefix)

    def test_piped_run_shows_progress_and_never_asks(self):
        r = subprocess.run(["./run.sh", "--version"], cwd=self.tree, env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Standard output is the program's own, whatever the build printed.
        self.assertEqual(r.stdout, "quarn called with: --version\n")
        self.assertIn("run.sh: configuring the build in build/", r.stderr)
        self.assertIn("run.sh: building quarn", r.stderr)
        self.assertRegex(r.stderr, r"\[\d+/\d+ +\d+%\] ")
        self.assertNotIn("[y/N]", r.stderr)
        self.assertFalse(self.prefix.exists())

        # A second run builds nothing and says so, without configuring again.
        again = subprocess.run(["./run.sh", "x"], cwd=self.tree, env=self.env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=600)
        self.assertEqual(again.stdout, "quarn called with: x\n")
        self.assertNotIn("configuring", again.stderr)
        self.assertIn("no work to do", again.stderr)

    def test_terminal_answers(self):
        program = self.prefix / "bin" / "quarn"
        for answer, installed in (("y", True), ("yes", True), ("", False), ("n", False)):
            with self.subTest(answer=answer):
                shutil.rmtree(self.prefix, ignore_errors=True)
                shutil.rmtree(self.tree / "build", ignore_errors=True)
                status, out = run_on_terminal(["./run.sh", "--help"], self.tree, self.env, answer)
                self.assertEqual(status, 0, out)
                self.assertIn(PROMPT, out)
                self.assertIn("quarn called with: --help", out)
                self.assertEqual(program.exists(), installed, out)
                if installed:
                    self.assertEqual(program.read_bytes(), (self.tree / "build" / "quarn").read_bytes())
                    self.assertIn(f"installed: {program}", out)
                else:
                    self.assertIn("not installed", out)
                # Asked once: the installed copy is current, or the answer was no.
                status, out = run_on_terminal(["./run.sh"], self.tree, self.env, "y")
                self.assertEqual(status, 0, out)
                self.assertNotIn(PROMPT, out)
                self.assertEqual(program.exists(), installed)

    def test_offered_again_when_the_installed_copy_is_older(self):
        run_on_terminal(["./run.sh"], self.tree, self.env, "y")
        old = (self.prefix / "bin" / "quarn").read_bytes()
        main = self.tree / "main.cpp"
        main.write_text(main.read_text().replace("quarn called with:", "quarn 2 called with:"))
        status, out = run_on_terminal(["./run.sh"], self.tree, self.env, "y")
        self.assertEqual(status, 0, out)
        self.assertIn(PROMPT, out)
        self.assertIn("quarn 2 called with:", out)
        self.assertNotEqual((self.prefix / "bin" / "quarn").read_bytes(), old)

    def test_no_offer_in_ci_even_on_a_terminal(self):
        status, out = run_on_terminal(["./run.sh", "a"], self.tree, dict(self.env, CI="true"), "y")
        self.assertEqual(status, 0, out)
        self.assertNotIn(PROMPT, out)
        self.assertFalse(self.prefix.exists())


class InstallDepsTest(unittest.TestCase):
    SCRIPT = SOURCE_DIR / "scripts" / "install-deps.sh"

    def packages(self, *args):
        r = subprocess.run([str(self.SCRIPT), "--list", *args], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return set(r.stdout.split())

    def test_build_packages_apart_from_test_packages(self):
        build, full = self.packages(), self.packages("--test")
        self.assertLess(build, full)
        for package in ("build-essential", "cmake", "ninja-build", "libssl-dev", "libzip-dev", "libboost-dev"):
            self.assertIn(package, build)
        # What only the tests and benchmarks use stays out of a build-and-run machine.
        for package in ("libgtest-dev", "chromium", "xvfb", "ffmpeg", "wrk", "hyperfine", "nodejs", "tmux",
                        "python3-jsonschema", "man-db", "zsh"):
            with self.subTest(package=package):
                self.assertNotIn(package, build)
                self.assertIn(package, full)

    def test_refuses_an_unknown_argument(self):
        r = subprocess.run([str(self.SCRIPT), "--tests"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown argument: --tests", r.stderr)


if __name__ == "__main__":
    unittest.main()
