"""The guided mode fed through a pipe, and once through a real terminal (tmux)."""
import os
import shutil
import subprocess
import time
import unittest
import zipfile
from pathlib import Path

from quarn_e2e import made_files, QUARN_BIN, TempDirTest, run_quarn, strip_ansi


class GuidedPipe(TempDirTest):
    def setUp(self):
        super().setUp()
        self.logs = self.tmp / "logs"
        self.logs.mkdir()
        (self.logs / "auth.log").write_text("Failed password for root from 203.0.113.9\n")
        (self.tmp / "home").mkdir()
        self.doc = self.tmp / "home" / "memo.txt"
        self.doc.write_text("meeting with suspect at evil-corp.example\n")
        self.selfile = self.tmp / "selectors.txt"
        self.selfile.write_text("# selectors\nrootkit\nevil-corp\n")
        self.out = self.tmp / "out"
        self.env = {"HOME": str(self.tmp / "home"), "LOGNAME": "examiner1"}

    def answers(self, sources, selectors=("",), confirm="y", case=("C-1",), allow_list=("",)):
        lines = list(case) + ["Guided case", "", "", "OPP", "a description", "", ""]
        lines += sources
        lines += list(selectors)
        lines += list(allow_list)
        lines += ["alpha, ,beta", "a case note", str(self.out), "no", "", confirm]
        return "\n".join(lines) + "\n"

    def run_guided(self, text, *args):
        r = run_quarn(*args, input=text, env=self.env)
        return r, strip_ansi(r.stdout)

    def test_ends_like_the_batch_run(self):
        # A folder holding a pipe: the package is made without it and says so (status 3); an
        # output folder that cannot take files ends the run before any hashing (status 1).
        os.mkfifo(self.logs / "pipe")
        r, out = self.run_guided(self.answers([str(self.logs), "logs", "done"]))
        self.assertEqual(r.returncode, 3, out + r.stderr)
        self.assertIn(f"Not a regular file (named pipe): {self.logs / 'pipe'}", out)
        self.assertIn("Package INCOMPLETE: 1 item(s) not packaged or not verified (listed above).", out)
        self.assertNotIn("ready for law enforcement submission", out)
        self.assertEqual(len(list(self.out.glob("*.zip"))), 1)

        (self.logs / "pipe").unlink()
        blocker = self.tmp / "blocker"
        blocker.write_text("x")
        self.out = blocker / "out"
        r, out = self.run_guided(self.answers([str(self.logs), "logs", "done"]))
        self.assertEqual(r.returncode, 1, out + r.stderr)
        self.assertIn("Cannot create the output folder: [Errno 20] Not a directory", out)
        self.assertNotIn("Hashing:", out)

    def test_full_run_to_a_package(self):
        sources = [str(self.logs), "logs", str(self.tmp / "missing"), "~/memo.txt", "", "done"]
        text = self.answers(sources, selectors=[str(self.selfile), "suspect", "done"], case=["", "C-1"])
        r, out = self.run_guided(text)
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertEqual(out.count("This field is required."), 1)
        self.assertIn("  > Examiner Name [examiner1]: ", out)
        self.assertIn("  > Organization [Halvane Security Inc.]: ", out)
        self.assertIn(f"  > Output directory [{self.tmp / 'home' / 'QUARN_Output'}]: ", out)
        self.assertIn(f"Path not found: {self.tmp / 'missing'}", out)
        self.assertIn(f"    Added: {self.logs} [logs]", out)
        self.assertIn(f"    Added: {self.doc} [general]", out)
        self.assertIn(f"Loaded selectors from file: {self.selfile}", out)
        self.assertIn("[⊕] Added selector: suspect", out)
        self.assertIn("  Case:       C-1 - Guided case\n", out)
        self.assertIn("  Examiner:   examiner1 (Halvane Security Inc.)\n", out)
        self.assertIn("  Agency:     OPP\n", out)
        self.assertIn("  Sources:    2 evidence source(s)\n", out)
        self.assertIn(f"  Output:     {self.out}\n", out)
        self.assertIn("Evidence package ready for law enforcement submission.", out)

        zips = list(self.out.glob("*.zip"))
        self.assertEqual(len(zips), 1)
        name = zips[0].stem
        self.assertTrue(name.startswith("QUARN_C-1_"))
        with zipfile.ZipFile(zips[0]) as zf:
            names = zf.namelist()
            self.assertIn(f"{name}/evidence/logs/EVD-000001_auth.log", names)
            self.assertIn(f"{name}/evidence/general/EVD-000002_memo.txt", names)
            self.assertEqual(zf.read(f"{name}/evidence/general/EVD-000002_memo.txt"), self.doc.read_bytes())
            hits = [n for n in names if n.endswith("documentation/selector_hits.json")]
            if hits:
                text = zf.read(hits[0]).decode()
                for value in ("rootkit", "evil-corp", "suspect"):
                    self.assertIn(value, text)
        c = subprocess.run(["sha256sum", "-c", name + ".sha256"], cwd=self.out, capture_output=True, text=True)
        self.assertEqual(c.returncode, 0, c.stdout + c.stderr)

    def test_allow_list_is_asked_until_it_can_be_read(self):
        (self.logs / "auth.log").write_text("Failed password for root from 185.220.101.7\n"
                                            "Accepted publickey for backup from 85.10.20.30\n")
        allow = self.tmp / "allow.txt"
        allow.write_text("# our bastion\n85.10.20.30\nnot an entry\n")
        missing = self.tmp / "no-such-list.txt"
        text = self.answers([str(self.logs), "logs", "done"], allow_list=[str(missing), str(allow)])
        r, out = self.run_guided(text)
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertIn("> Allow-list file of your own infrastructure (or Enter to skip): ", out)
        self.assertIn(f"Cannot read the allow-list: [Errno 2] No such file or directory: '{missing}'", out)
        self.assertIn(f"Allow-list {allow}, line 3: 'not an entry' is not an address, range, domain or e-mail "
                      "address", out)
        self.assertIn(f"Loaded allow-list from: {allow} (1 entries)", out)
        with zipfile.ZipFile(next(self.out.glob("*.zip"))) as zf:
            takedown = next(zf.read(n).decode() for n in zf.namelist() if n.endswith("/takedown_request.txt"))
        self.assertIn("\n  IP:       185.220.101.7\n", takedown)
        self.assertNotIn("85.10.20.30", takedown)
        self.assertIn("\nLeft out: 1 indicator(s) no agency can act on (1 on the allow-list); ", takedown)

    def test_no_source_yet_and_cancel_at_confirmation(self):
        sources = ["DONE", "", str(self.doc), "", "done"]
        r, out = self.run_guided(self.answers(sources, confirm="n"))
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertEqual(out.count("At least one evidence source is required."), 2)
        self.assertIn("Packaging cancelled.", out)
        self.assertNotIn("COLLECTING & PACKAGING EVIDENCE", out)
        self.assertTrue(self.out.is_dir(), "the output folder stays")
        self.assertEqual(made_files(self.out), [])

    def test_end_of_input_mid_way_is_fatal(self):
        r, out = self.run_guided("C-1\nName\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("  Fatal error: ", out)
        self.assertTrue(r.stderr.strip())

    def test_interactive_flag_wins_over_batch_options(self):
        r, out = self.run_guided("", "--interactive", "--case", "X", "--source", str(self.doc))
        self.assertEqual(r.returncode, 1)  # end of input at the first prompt
        self.assertIn("INTERACTIVE MODE", out)
        self.assertIn("> Case Number: ", out)


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class GuidedTerminal(TempDirTest):
    def test_prompts_appear_before_input_and_ctrl_c_cancels(self):
        session = f"quarn-e2e-{os.getpid()}"
        status = self.tmp / "status"
        # The wrapper shell ignores the terminal's SIGINT so that it survives to record the status.
        cmd = f"trap '' INT; '{QUARN_BIN}'; echo $? > '{status}'; sleep 30"
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "120", "-y", "50",
                        "env", f"HOME={self.tmp}", "LOGNAME=tty-user", "sh", "-c", cmd], check=True)
        try:
            def screen():
                return subprocess.run(["tmux", "capture-pane", "-p", "-t", session, "-S", "-200"],
                                      capture_output=True, text=True).stdout

            def wait_for(text, timeout=20.0):
                end = time.time() + timeout
                while time.time() < end:
                    if text in screen():  # the pane drops trailing spaces
                        return
                    time.sleep(0.1)
                self.fail(f"{text!r} did not appear on the terminal:\n{screen()}")

            wait_for("> Case Number:")
            self.assertNotIn("Case Name/Title", screen())
            subprocess.run(["tmux", "send-keys", "-t", session, "T-7", "Enter"], check=True)
            wait_for("> Case Name/Title:")
            subprocess.run(["tmux", "send-keys", "-t", session, "Enter"], check=True)
            wait_for("This field is required.")
            subprocess.run(["tmux", "send-keys", "-t", session, "Title", "Enter"], check=True)
            wait_for("> Examiner Name [tty-user]:")
            subprocess.run(["tmux", "send-keys", "-t", session, "C-c"], check=True)
            wait_for("Operation cancelled by user.")
            end = time.time() + 10
            while not status.exists() and time.time() < end:
                time.sleep(0.1)
            self.assertEqual(status.read_text().strip(), "130")
        finally:
            subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)


if __name__ == "__main__":
    unittest.main()
