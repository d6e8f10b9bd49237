"""The capture session end to end: real screenshots (scrot, ImageMagick import) and real ffmpeg
recordings on a private Xvfb display, the console driven through standard input, and the
failure paths with stand-in tools put first on the search path."""
import os
import re
import shutil
import time
import unittest
from pathlib import Path

from capture_support import (HEIGHT, WIDTH, Session, Xvfb, link_tools, load_sidecar, mp4_duration, pid_alive,
                             png_size, run_session, write_tool)
from quarn_e2e import TempDirTest

SHOT = re.compile(r"\[✓\] Screenshot saved: (SCR-\d{14}-[0-9A-F]{8}) -> (SCR-\d{14}-[0-9A-F]{8}\.png)")
STARTED = re.compile(r"\[✓\] Recording started: (REC-\d{14}-[0-9A-F]{8})")
SAVED = re.compile(r"\[✓\] Recording saved: (REC-\S+) \((\d+\.\d)s\)( -> (\S+))?")

# Stand-in recorder: creates its output file as ffmpeg does once it records, notes its pid and
# arguments, ends on the first byte of input and writes the video.
FAKE_FFMPEG = r'''for a; do out=$a; done
: > "$out"
echo $$ > "$out.pid"
printf '%s\n' "$@" > "$out.args"
/usr/bin/head -c 1 > /dev/null
echo video > "$out"'''


class RealCaptureTest(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()

    def env(self, **extra):
        env = {"DISPLAY": self.xvfb.display}
        env.update(extra)
        return env

    def test_console_session_with_screenshots_and_a_recording(self):
        out = self.tmp / "caps"
        s = Session("--output", out, "--examiner", "Jane Smith", env=self.env())
        s.wait_for("capture> ")
        s.send("SS first page\n")
        s.wait_for("Screenshot saved")
        s.send("ss\n")
        s.wait_for("> Description (or Enter to skip): ")
        s.send("\n")
        s.wait_for("Screenshot saved", 2)
        s.send("record\n\nN\n")
        s.wait_for("Type 'stop' to end recording")
        s.send("record\n")
        s.wait_for("Stop it first.")
        time.sleep(2)
        s.send("stop\nstop\nlist\nFOO\n")
        s.wait_for("Unknown command: foo")
        shots = SHOT.findall(s.output)
        s.send(f"caption {shots[0][0]}\nsecond caption\ndone\n")
        self.assertEqual(s.finish(), 0, s.stderr)
        text = s.output

        self.assertIn("  Examiner:    Jane Smith\n", text)
        self.assertIn(f"  Output dir:  {out}\n", text)
        self.assertIn("  ffmpeg:      Available\n", text)
        self.assertIn("    screenshot / ss    — Take a screenshot\n", text)
        # "SS first page" took the description from the line; "ss" asked for it.
        self.assertEqual(text.count("Description (or Enter to skip)"), 2)  # the second ss and the record
        self.assertEqual(text.count('[ℹ] Caption: "first page"'), 1)
        self.assertEqual(len(shots), 2)
        rec_id = STARTED.search(text).group(1)
        self.assertIn(f"[⚠] Recording already in progress: {rec_id}. Stop it first.", text)
        self.assertEqual(text.count("Record audio? (yes/no) [yes]: "), 1)  # the refused "record" asked nothing
        self.assertIn("[REC] capture> ", text)
        saved = SAVED.search(text)
        self.assertEqual(saved.group(1), rec_id)
        self.assertEqual(saved.group(4), f"{rec_id}.mp4")
        self.assertGreaterEqual(float(saved.group(2)), 1.5)
        self.assertIn("[⚠] No recording in progress.", text)
        self.assertIn("[⚠] Unknown command: foo. Type 'help' for commands.", text)
        self.assertIn(f"[✓] Caption added to {shots[0][0]}", text)

        listing = text[text.index("[SCREENSHOT]"):text.index("Unknown command")]
        self.assertEqual(listing.count("[SCREENSHOT] SCR-"), 2)
        self.assertIn(f"    [RECORDING] {rec_id} [{saved.group(2)}s]\n", listing)
        self.assertIn("      Caption: first page\n", listing)
        self.assertIn("      Caption: (no caption)\n", listing)

        # The files: PNGs of the display's size, a playable MP4, and sidecars.
        for sid, name in shots:
            self.assertEqual(png_size(out / name), (WIDTH, HEIGHT))
        self.assertGreater(mp4_duration(out / f"{rec_id}.mp4"), 0)
        raw, first = load_sidecar(out, shots[0][0])
        self.assertFalse(raw.endswith("\n"))
        self.assertEqual([c["text"] for c in first["captions"]], ["first page", "second caption"])
        self.assertEqual(list(first)[-1], "sidecar_path")
        _, second = load_sidecar(out, shots[1][0])
        self.assertEqual(second["captions"], [])
        self.assertNotIn("sidecar_path", second)
        _, rec = load_sidecar(out, rec_id)
        self.assertEqual((rec["backend"], rec["with_audio"], rec["examiner"]), ("ffmpeg", False, "Jane Smith"))
        self.assertRegex(raw, r'"platform": "Linux ')

        summary = text[text.index("CAPTURE SESSION SUMMARY"):]
        self.assertIn("  Total captures:  3\n", summary)
        self.assertIn("  Evidence files:   6\n", summary)
        self.assertIn(f"    {rec_id}.mp4\n", summary)
        self.assertRegex(summary, r'\n    \S*quarn --case "YOUR-CASE" --source "' + re.escape(str(out)) + r':captures"\n')
        self.assertEqual(sorted(p.name for p in out.iterdir()),
                         sorted([n for _, n in shots] + [f"{i}.json" for i, _ in shots] + [f"{rec_id}.mp4", f"{rec_id}.json"]))

    def test_end_of_input_while_recording_stops_it_and_summarises(self):
        out = self.tmp / "caps"
        s = Session("--output", out, env=self.env())
        s.send("rec desktop walk\nno\n")
        s.wait_for("Type 'stop' to end recording")
        time.sleep(2)
        s.close_input()
        self.assertEqual(s.finish(), 0, s.stderr)
        text = s.output
        rec_id = STARTED.search(text).group(1)
        self.assertIn("[ℹ] Stopping active recording...", text)
        saved = SAVED.search(text)
        self.assertEqual(saved.group(1), rec_id)
        self.assertIsNone(saved.group(3))  # no file name on this line
        self.assertIn("  Total captures:  1\n", text)
        self.assertGreater(mp4_duration(out / f"{rec_id}.mp4"), 0)
        _, rec = load_sidecar(out, rec_id)
        self.assertEqual(rec["captions"][0]["text"], "desktop walk")
        self.assertEqual(rec["examiner"], os.environ.get("LOGNAME") or os.environ.get("USER") or rec["examiner"])

    def test_imagemagick_import_when_it_is_the_only_tool(self):
        tools = link_tools(self.tmp / "bin", "import")
        out = self.tmp / "caps"
        rc, text = run_session("--output", out, input_text="ss\n\ndone\n", env=self.env(PATH=str(tools)))
        self.assertEqual(rc, 0)
        self.assertIn("ffmpeg:      Not found (recording disabled)", text)
        sid, name = SHOT.search(text).groups()
        self.assertEqual(png_size(out / name), (WIDTH, HEIGHT))


def absent_display():
    """A display number no X server listens on."""
    for n in range(97, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise RuntimeError("no free display number")


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is not installed")
class RecordingWithoutADisplay(TempDirTest):
    """The real ffmpeg with DISPLAY naming a display that does not exist: it ends at once."""

    def test_failed_start_is_reported_and_leaves_no_sidecar(self):
        out = self.tmp / "caps"
        rc, text = run_session("--output", out, input_text="rec\n\nno\nstop\ndone\n",
                               env={"DISPLAY": absent_display()})
        self.assertEqual(rc, 0)
        self.assertIn("ffmpeg:      Available", text)
        self.assertRegex(text, r"\[✗\] Recording failed: The recorder ended at once \(ffmpeg exited with code \d+\): "
                               r"[^\n]*Cannot open display")
        self.assertNotIn("Recording started", text)
        self.assertNotIn("Recording saved", text)
        self.assertNotIn("[REC]", text)
        self.assertIn("[⚠] No recording in progress.", text)
        self.assertIn("  Total captures:  0\n  Evidence files:   0\n", text)
        self.assertEqual(list(out.iterdir()), [])


class StandInToolTest(TempDirTest):
    """Failure paths and console details with stand-in programs as the only tools on PATH."""

    def session(self, input_text, **tools):
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir(exist_ok=True)
        for name, body in tools.items():
            write_tool(bin_dir, name, body)
        self.out = self.tmp / "caps"
        return run_session("--output", self.out, "--examiner", "E", input_text=input_text,
                           env={"PATH": str(bin_dir), "DISPLAY": ":77"})

    def test_screenshot_tool_failures(self):
        rc, text = self.session("ss\n\nss\n\n", scrot='echo " boom " >&2\nexit 1')
        self.assertEqual(rc, 0)
        self.assertEqual(text.count("[✗] Screenshot failed: Screenshot command exited with code 1: boom\n"), 2)
        self.assertIn("  Total captures:  0\n  Evidence files:   0\n", text)
        self.assertNotIn("Files:", text)
        self.assertNotIn("To package", text)
        self.assertEqual(list(self.out.iterdir()), [])

        rc, text = self.session("ss quiet\n", scrot="exit 0")
        m = re.search(r"\[✗\] Screenshot failed: Screenshot file was not created at (\S+)\. "
                      r"The capture command may have failed silently\.\n", text)
        self.assertIsNotNone(m, text)
        self.assertEqual(Path(m.group(1)).parent, self.out)

    def test_no_screenshot_tool_and_no_ffmpeg(self):
        rc, text = self.session("screenshot\n\nrecord\n\nnope\n")
        self.assertEqual(rc, 0)
        self.assertIn("ffmpeg:      Not found (recording disabled)", text)
        self.assertIn("Screenshot failed: Screenshot failed: No supported screenshot tool found on Linux.", text)
        # The audio question is asked even without ffmpeg; the seven-line message follows.
        self.assertIn("Record audio? (yes/no) [yes]: ", text)
        self.assertIn("[✗] Recording failed: Screen recording requires ffmpeg, which was not found on your system "
                      "PATH.\n  Install ffmpeg:\n", text)
        self.assertIn("\nScreenshot-only mode is still available via CaptureEngine.take_screenshot().\n", text)
        self.assertNotIn("[REC]", text)

    def test_audio_answers_and_argument_vector(self):
        rc, text = self.session("record\n\nnope\nstop\nrec\n\nN\nstop\nlist\n", ffmpeg=FAKE_FFMPEG)
        self.assertEqual(rc, 0)
        ids = STARTED.findall(text)
        self.assertEqual(len(ids), 2)
        _, first = load_sidecar(self.out, ids[0])
        _, second = load_sidecar(self.out, ids[1])
        self.assertTrue(first["with_audio"])
        self.assertFalse(second["with_audio"])
        args = (self.out / f"{ids[0]}.mp4.args").read_text().split("\n")
        self.assertEqual(args[:10], ["-y", "-f", "x11grab", "-i", ":77", "-f", "pulse", "-i", "default", "-c:v"])
        self.assertEqual(text.count("[RECORDING]"), 2)
        self.assertRegex(text, r"\[RECORDING\] " + ids[0] + r" \[\d+\.\ds\]\n      File: " + ids[0] + r"\.mp4\n"
                               r"      Caption: \(no caption\)\n")

    def test_recording_that_left_no_video_is_reported_and_gets_no_sidecar(self):
        # The recorder runs until told to stop, then has written nothing, or an empty file.
        cases = {
            "none": ('/usr/bin/head -c 1 > /dev/null\necho "Conversion failed!" >&2\nexit 1',
                     r"was not saved: the recorder wrote no video file \(ffmpeg exited with code 1\): "
                     r"Conversion failed!"),
            "empty": ('for a; do out=$a; done\n: > "$out"\n/usr/bin/head -c 1 > /dev/null',
                      r"was not saved: the recorder left an empty video file (REC-\S+\.mp4) "
                      r"\(ffmpeg exited with code 0\)"),
        }
        for name, (body, reason) in cases.items():
            with self.subTest(name):
                # "stop" fails; a second recording still open at "done" fails the same way.
                rc, text = self.session("rec\n\nno\nstop\nstop\nrec\n\nno\ndone\n", ffmpeg=body)
                self.assertEqual(rc, 0)
                ids = STARTED.findall(text)
                self.assertEqual(len(ids), 2, text)
                for rec_id in ids:
                    self.assertRegex(text, r"\[✗\] Recording failed: " + rec_id + " " + reason + "\n")
                self.assertNotIn("Recording saved", text)
                # After the failed stop nothing is recording any more.
                self.assertIn("[⚠] No recording in progress.", text)
                self.assertIn("  Total captures:  0\n", text)
                self.assertEqual([p for p in self.out.iterdir() if p.suffix == ".json"], [])
                for p in self.out.iterdir():
                    p.unlink()

    def test_caption_paths(self):
        rc, text = self.session("caption\n\ncaption\nX\nsome text\nlist\n", ffmpeg=FAKE_FFMPEG)
        self.assertEqual(rc, 0)
        # No captures yet: no list, straight to the id prompt; the empty answer returns silently.
        first = text[text.index("capture> ") + 9:]
        self.assertTrue(first.startswith("    > Capture ID:   capture> "), first[:80])
        self.assertNotIn("Available captures", text)
        self.assertIn("[✗] Unknown capture ID 'X'. Known captures: []. Active recordings: none.\n", text)
        self.assertIn("[ℹ] No captures yet.", text)

        rc, text = self.session("rec one\n\ncaption\n\ncaption\nREC-bogus\n\nhelp\nstop\ncaption\n\ndone\n",
                                ffmpeg=FAKE_FFMPEG)
        rec_id = STARTED.search(text).group(1)
        self.assertNotIn("Available captures", text[:text.index("Recording saved")])
        self.assertIn(f"    Available captures:\n      {rec_id} (recording)\n", text)
        self.assertIn("    caption [capture_id]            — Add caption\n", text)
        self.assertNotIn("Caption added", text)

    def test_caption_to_active_recording_lands_in_its_sidecar(self):
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        write_tool(bin_dir, "ffmpeg", FAKE_FFMPEG)
        self.out = self.tmp / "caps"
        s = Session("--output", self.out, "--examiner", "E", env={"PATH": str(bin_dir), "DISPLAY": ":77"})
        s.send("record opening\n\n")
        s.wait_for("Type 'stop' to end recording")
        rec_id = STARTED.search(s.output).group(1)
        s.send(f"caption {rec_id}\nlater note\nlist\nstop\n")
        s.wait_for("Recording saved")
        s.send("done\n")
        self.assertEqual(s.finish(), 0)
        self.assertIn(f"[✓] Caption added to {rec_id}", s.output)
        self.assertIn(f"[⚠] Active recording: {rec_id}", s.output)
        _, meta = load_sidecar(self.out, rec_id)
        self.assertEqual([c["text"] for c in meta["captions"]], ["opening", "later note"])
        self.assertEqual([c["author"] for c in meta["captions"]], ["E", "E"])

    def test_interrupt_at_the_prompt_finishes_with_the_summary(self):
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        write_tool(bin_dir, "ffmpeg", FAKE_FFMPEG)
        out = self.tmp / "caps"
        s = Session("--output", out, env={"PATH": str(bin_dir)})
        s.send("rec\n\n\n")
        s.wait_for("[REC] capture> ")
        s.interrupt()
        self.assertEqual(s.finish(), 0, s.output)
        self.assertIn("[ℹ] Stopping active recording...", s.output)
        self.assertIn("CAPTURE SESSION SUMMARY", s.output)
        self.assertIn("  Total captures:  1\n", s.output)

    def test_end_of_input_at_a_nested_prompt_stops_the_recorder(self):
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        write_tool(bin_dir, "ffmpeg", FAKE_FFMPEG)
        out = self.tmp / "caps"
        rc, text = run_session("--output", out, input_text="rec\n\nno\nss\n", env={"PATH": str(bin_dir)})
        self.assertEqual(rc, 1)
        self.assertIn("Fatal error:", text)
        self.assertNotIn("CAPTURE SESSION SUMMARY", text)
        rec_id = STARTED.search(text).group(1)
        self.assertIn(f"[✓] Recording saved: {rec_id} (", text)
        pid = int((out / f"{rec_id}.mp4.pid").read_text())
        self.assertFalse(pid_alive(pid))
        _, meta = load_sidecar(out, rec_id)
        self.assertEqual(meta["type"], "recording")


if __name__ == "__main__":
    unittest.main()
