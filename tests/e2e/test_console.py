"""The examiner's console: the live progress line on a real terminal (tmux), colours only
where they belong, the run log beside the package, and the --json result document.

The terminal cases run the real binary in a tmux pane of a private tmux server and read the
pane as the examiner would see it: while the run goes on (the progress line) and at its end
(the whole transcript, which must be line for line what a piped run prints).
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import time
import unittest
from pathlib import Path

from quarn_e2e import QUARN_BIN, RUN_LOG, TempDirTest, run_quarn, strip_ansi

READY = "Evidence package ready for law enforcement submission."
STAGES = ("Hashing", "Copying", "Verifying", "Scanning", "Documenting", "Zipping")
# The progress line: the stage, two spaces (a console line has "[#] Hashing: name" instead).
PROGRESS = re.compile(r"^  (%s)  " % "|".join(STAGES))
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  ")
SGR = re.compile(r"\x1b\[[0-9;]*m")


def normalized(lines):
    """Console lines with what differs between two runs of the same sources made the same."""
    out = []
    for line in lines:
        line = re.sub(r"\d{8}_\d{6}", "STAMP", line)
        line = re.sub(r"QUARN-\d{8}-[0-9A-F]{8}", "PACKAGE-ID", line)
        line = re.sub(r"[0-9a-f]{64}", "SHA256", line)
        line = re.sub(r"\d+\.\d\d (B|KB|MB)$", "SIZE", line) if "Package " in line else line
        out.append(line.rstrip())
    while out and out[-1] == "":
        out.pop()
    return out


class Tmux:
    """One pane of a private tmux server, closed (server and all) by close()."""

    def __init__(self, width=120, height=40):
        self.socket = f"quarn-e2e-{os.getpid()}-{time.monotonic_ns()}"
        self.width, self.height = width, height

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, check=check)

    def start(self, argv, env=None, unset=()):
        words = ["env"] + [f"-u{name}" for name in unset] + [f"{k}={v}" for k, v in (env or {}).items()]
        command = " ".join(map(shlex.quote, words + [QUARN_BIN, *map(str, argv)]))
        # The pane stays open after the run so that its transcript can be read.
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(self.width), "-y", str(self.height),
                  f"{command}; echo QUARN_EXIT=$?; sleep 600")
        self.tmux("set-option", "-g", "history-limit", "50000")

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "t").stdout

    def transcript(self, escapes=False):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", *(["-e"] if escapes else []), "-t", "t").stdout

    def wait_for_exit(self, timeout=600, on_screen=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if on_screen:
                on_screen(screen)
            m = re.search(r"QUARN_EXIT=(\d+)", screen)
            if m:
                return int(m.group(1))
            time.sleep(0.03)
        raise AssertionError("the run did not end:\n" + self.screen())

    def close(self):
        self.tmux("kill-server", check=False)


def last_line(screen):
    lines = [l for l in screen.split("\n") if l.strip()]
    return lines[-1] if lines else ""


class ConsoleTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        (self.src / "logs").mkdir(parents=True)
        (self.src / "logs" / "auth.log").write_text("login from 203.0.113.7 via http://bad.example.com/x\n")
        (self.src / "logs" / "notes.txt").write_text("nothing here\n")
        self.out = self.tmp / "out"

    def batch(self, *extra, case="CON-1", sources=None, env=None):
        sources = sources or [f"{self.src / 'logs'}:logs"]
        args = ["-c", case, "-o", self.out, "--examiner", "Jane"]
        for s in sources:
            args += ["-s", s]
        return run_quarn(*args, *extra, env=env)

    def logs(self):
        return sorted(p for p in self.out.iterdir() if RUN_LOG.fullmatch(p.name)) if self.out.exists() else []


@unittest.skipUnless(subprocess.run(["which", "tmux"], capture_output=True).returncode == 0, "tmux missing")
class ProgressOnATerminal(ConsoleTest):
    def setUp(self):
        super().setUp()
        # Big enough that each stage lasts several redraws even on a fast machine.
        with open(self.src / "logs" / "disk.dd", "wb") as f:
            f.truncate(768 << 20)
        self.term = Tmux()
        self.addCleanup(self.term.close)

    def test_progress_line_appears_updates_and_leaves_the_lines_as_a_pipe_shows_them(self):
        frames, narrow = [], []

        def watch(screen):
            line = last_line(screen)
            if PROGRESS.match(line) and (not frames or frames[-1] != line):
                frames.append(line)
                if len(frames) == 3:  # the terminal narrowed mid-run: the next redraws fit it
                    self.term.tmux("resize-window", "-t", "t", "-x", "60")
                if len(frames) > 3 and "Hashing" not in line:
                    narrow.append(line)

        self.term.start(["-c", "TTY-1", "-s", f"{self.src / 'logs'}:logs", "-o", self.out, "--examiner", "Jane"])
        status = self.term.wait_for_exit(on_screen=watch)
        self.assertEqual(status, 0, self.term.transcript())

        stages = {PROGRESS.match(f).group(1) for f in frames}
        self.assertIn("Hashing", stages, frames)
        self.assertGreaterEqual(len(stages), 2, frames)
        shown = [f for f in frames if f.startswith("  Hashing")]
        self.assertRegex(shown[0], r"^  Hashing  \S+  [\d.]+ (B|KB|MB|GB) / [\d.]+ (B|KB|MB|GB) \(\d+%\)")
        amounts = [float(re.search(r"  ([\d.]+) (B|KB|MB|GB) / ", f).group(1)) *
                   {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[re.search(r"  [\d.]+ (B|KB|MB|GB) / ", f).group(1)]
                   for f in shown]
        self.assertEqual(amounts, sorted(amounts), "bytes done only grow")
        self.assertTrue(any("left" in f for f in frames), frames)
        self.assertTrue(narrow, frames)
        for line in narrow:
            self.assertLess(len(line), 60, line)

        # Nothing of the line is left: the transcript is the piped run's output, line for line.
        piped = run_quarn("-c", "TTY-1", "-s", f"{self.src / 'logs'}:logs", "-o", self.out,
                          "--examiner", "Jane")
        self.assertEqual(piped.returncode, 0, piped.stdout + piped.stderr)
        seen = self.term.transcript().split("\n")
        seen = seen[:next(i for i, l in enumerate(seen) if l.startswith("QUARN_EXIT="))]
        # When the window narrows, tmux rewraps the line then shown onto two rows, and no
        # program can erase the upper one on every terminal (on one that does not rewrap, the
        # attempt would erase a line of output instead). That one row of the moment of the
        # resize may stay; any other piece of the line left behind fails.
        leftovers = [i for i, l in enumerate(seen) if PROGRESS.match(l)]
        if len(leftovers) == 1 and seen[leftovers[0]].startswith("  Hashing  "):
            del seen[leftovers[0]]
        self.assertEqual(normalized(seen), normalized(piped.stdout.split("\n")))
        self.assertNotIn("\r", piped.stdout)
        self.assertFalse(any(PROGRESS.match(l) for l in piped.stdout.split("\n")))

    def test_no_progress_and_dumb_terminals_show_none(self):
        cases = [(["--no-progress"], {}), ([], {"TERM": "dumb"})]
        for extra, env in cases:
            with self.subTest(extra=extra, env=env):
                term = Tmux()
                self.addCleanup(term.close)
                out = self.tmp / f"out-{len(extra)}"
                term.start(["-c", "TTY-2", "-s", f"{self.src / 'logs'}:logs", "-o", out, *extra], env=env)
                frames = []
                status = term.wait_for_exit(on_screen=lambda s: frames.append(last_line(s)))
                self.assertEqual(status, 0, term.transcript())
                self.assertFalse([f for f in frames if PROGRESS.match(f)])

    def test_colours_on_a_terminal_unless_turned_off(self):
        cases = [([], {}, (), True), (["--color", "never"], {}, (), False), ([], {"NO_COLOR": "1"}, (), False),
                 (["--color=always"], {"NO_COLOR": "1"}, (), False), (["--color", "auto"], {"NO_COLOR": ""}, (), True)]
        (self.src / "logs" / "disk.dd").unlink()
        for i, (extra, env, unset, coloured) in enumerate(cases):
            with self.subTest(extra=extra, env=env):
                term = Tmux()
                self.addCleanup(term.close)
                term.start(["-c", "TTY-3", "-s", f"{self.src / 'logs'}:logs", "-o", self.tmp / f"c{i}", *extra],
                           env=env, unset=("NO_COLOR",) if "NO_COLOR" not in env else ())
                self.assertEqual(term.wait_for_exit(), 0, term.transcript())
                text = term.transcript(escapes=True)
                self.assertEqual(bool(SGR.search(text.split("QUARN_EXIT=")[0])), coloured, text[-2000:])
                self.assertIn(READY, SGR.sub("", text))


class ColoursInPipes(ConsoleTest):
    def test_colour_codes_only_when_asked_for_and_the_text_otherwise_unchanged(self):
        plain = self.batch(env={"NO_COLOR": ""})
        self.assertEqual(plain.returncode, 0, plain.stdout + plain.stderr)
        self.assertNotIn("\x1b", plain.stdout + plain.stderr)
        self.assertIn("  [✓] Verified: EVD-000001 - integrity confirmed", plain.stdout)
        cases = [(["--color", "always"], {}, True), (["--color=always"], {"NO_COLOR": "1"}, False),
                 (["--color", "never"], {}, False), (["--color", "auto"], {}, False), ([], {"NO_COLOR": "yes"}, False)]
        for extra, env, coloured in cases:
            with self.subTest(extra=extra, env=env):
                r = self.batch(*extra, env=env)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual("\x1b[" in r.stdout, coloured)
                self.assertEqual(normalized(strip_ansi(r.stdout).split("\n")), normalized(plain.stdout.split("\n")))

    def test_colour_value_must_be_one_of_three(self):
        for value in ("sometimes", "", "ALWAYS"):
            with self.subTest(value=value):
                r = self.batch("--color", value) if value else self.batch("--color=")
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(f"error: argument --color: invalid choice: '{value}' "
                              "(choose from 'auto', 'always', 'never')", r.stderr)
                self.assertFalse(self.out.exists())

    def test_verify_follows_the_same_rule(self):
        r = self.batch()
        (zip_path,) = self.out.glob("*.zip")
        v = run_quarn("--color", "always", "verify", zip_path)
        self.assertIn("\x1b[", v.stdout)
        v = run_quarn("verify", zip_path)
        self.assertNotIn("\x1b", v.stdout)
        self.assertIn("INTEGRITY VERIFIED", v.stdout, r.stdout)


class RunLog(ConsoleTest):
    def log_lines(self, path):
        text = path.read_text()
        lines = text.split("\n")
        self.assertEqual(lines[-1], "", "the log ends with a line break")
        for line in lines[:-1]:
            self.assertRegex(line, STAMP)
        self.assertNotIn("\x1b", text)
        return [STAMP.sub("", l) for l in lines[:-1]]

    def test_log_beside_the_package_holds_every_console_line_stamped_in_utc(self):
        r = self.batch("--color", "always")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (zip_path,) = self.out.glob("*.zip")
        (log,) = self.logs()
        self.assertEqual(log.name, zip_path.with_suffix(".log").name)
        lines = self.log_lines(log)
        console = strip_ansi(r.stdout).split("\n")[:-1]
        self.assertEqual(lines[0], "QUARN Digital Evidence Packaging Tool v2.0.0: run log of a batch run")
        self.assertEqual(lines[1:1 + len(console)], console)
        self.assertEqual(lines[-1], "Run ended: outcome complete, exit status 0")
        # The times are UTC and in order.
        times = re.findall(r"^(\S+)Z  ", log.read_text(), re.M)
        self.assertEqual(times, sorted(times))
        self.assertLess(abs(time.mktime(time.strptime(times[-1][:19], "%Y-%m-%dT%H:%M:%S")) - time.mktime(time.gmtime())),
                        120)

    def test_failures_are_in_the_log_in_full(self):
        missing = self.tmp / ("gone-" + "x" * 150) / "evidence.bin"
        r = self.batch(sources=[f"{self.src / 'logs'}:logs", f"{missing}:disk"])
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        (log,) = self.logs()
        lines = self.log_lines(log)
        self.assertIn("Failed items (1), in full:", lines)
        detail = next(l for l in lines if l.startswith("  evidence id: -"))
        self.assertIn(f"path: {missing}", detail)
        self.assertIn("stage: collection", detail)
        self.assertEqual(lines[-1], "Run ended: outcome incomplete, exit status 3")

    def test_a_run_without_a_package_keeps_its_log(self):
        r = self.batch(sources=[str(self.tmp / "nothing-here")])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(list(self.out.glob("*.zip")), [])
        (log,) = self.logs()
        self.assertRegex(log.name, r"^QUARN_CON-1_\d{8}_\d{6}\.log$")
        lines = self.log_lines(log)
        self.assertIn("  Package generation failed. Check errors above.", lines)
        self.assertEqual(lines[-1], "Run ended: outcome failed, exit status 1")

    def test_guided_run_logs_its_prompts_but_not_the_answers(self):
        answers = "\n".join(["GUI-1", "Guided", "Jane", "", "", "", "", "", str(self.src / "logs"), "logs", "done",
                             "done", "", "", "secret note text", str(self.out), "no", "", "yes"]) + "\n"
        r = run_quarn(input=answers)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (log,) = self.logs()
        lines = self.log_lines(log)
        self.assertEqual(lines[0], "QUARN Digital Evidence Packaging Tool v2.0.0: run log of a guided run")
        self.assertIn("  > Case Number: ", lines)
        self.assertIn("  > Case-level note (or Enter to skip): ", lines)
        self.assertFalse([l for l in lines if "secret note text" in l])
        self.assertIn("  " + READY, lines)


class JsonResult(ConsoleTest):
    def document(self, r):
        self.assertNotIn("\x1b", r.stdout)
        return json.loads(r.stdout)

    def test_complete_run(self):
        r = self.batch("--json", "--color", "always")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = self.document(r)
        (zip_path,) = self.out.glob("*.zip")
        sidecar = zip_path.with_suffix(".sha256")
        self.assertEqual(list(doc), ["tool", "version", "mode", "outcome", "exit_status", "case_number", "package",
                                     "sha256", "sidecar", "log", "counts", "failed_items", "errors"])
        self.assertEqual((doc["mode"], doc["outcome"], doc["exit_status"], doc["case_number"]),
                         ("batch", "complete", 0, "CON-1"))
        self.assertEqual(doc["package"], str(zip_path))
        self.assertEqual(doc["sidecar"], str(sidecar))
        self.assertEqual(doc["sha256"], hashlib.sha256(zip_path.read_bytes()).hexdigest())
        self.assertIn(doc["sha256"] + "  " + zip_path.name, sidecar.read_text())
        self.assertEqual(doc["log"], str(zip_path.with_suffix(".log")))
        self.assertEqual(doc["counts"], {"evidence_items": 2, "failed_items": 0, "errors": 0, "selector_hits": 0,
                                         "iocs": doc["counts"]["iocs"], "symlinks_not_followed": 0})
        self.assertGreaterEqual(doc["counts"]["iocs"], 2)
        # The console went to standard error, whole.
        self.assertIn(READY, strip_ansi(r.stderr))
        self.assertIn("Hashing: auth.log", r.stderr)

    def test_incomplete_and_failed_runs(self):
        missing = self.tmp / "missing.bin"
        cases = [([f"{self.src / 'logs'}:logs", str(missing)], 3, "incomplete", True),
                 ([str(missing)], 1, "failed", False)]
        for sources, status, outcome, made in cases:
            with self.subTest(outcome=outcome):
                r = self.batch("--json", sources=sources, case=f"J-{status}")
                self.assertEqual(r.returncode, status, r.stderr)
                doc = self.document(r)
                self.assertEqual((doc["outcome"], doc["exit_status"]), (outcome, status))
                self.assertEqual(doc["package"] is not None, made)
                self.assertEqual(doc["sha256"] is not None, made)
                self.assertEqual(doc["counts"]["failed_items"], 1)
                (failed,) = doc["failed_items"]
                self.assertEqual((failed["path"], failed["stage"]), (str(missing), "collection"))

    def test_guided_run_prompts_on_standard_error(self):
        answers = "\n".join(["GUI-2", "Guided", "Jane", "", "", "", "", "", str(self.src / "logs"), "logs", "done",
                             "done", "", "", "", str(self.out), "no", "", "no"]) + "\n"
        r = run_quarn("--json", input=answers)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = self.document(r)
        self.assertEqual((doc["mode"], doc["outcome"], doc["package"]), ("guided", "cancelled", None))
        self.assertIn("Case Number: ", r.stderr)
        self.assertIn("Packaging cancelled.", r.stderr)

    def test_fatal_error_is_in_the_document(self):
        r = run_quarn("--json", input="")  # the guided mode's answers run out at once
        self.assertEqual(r.returncode, 1, r.stderr)
        doc = self.document(r)
        self.assertEqual(doc["outcome"], "fatal_error")
        self.assertTrue(doc["fatal_error"])
        self.assertIn("Fatal error: " + doc["fatal_error"], r.stderr)

    def test_other_commands_keep_standard_output(self):
        r = run_quarn("--json", "--version")
        self.assertEqual(r.stdout, "QUARN Digital Evidence Packaging Tool v2.0.0\n")


if __name__ == "__main__":
    unittest.main()
