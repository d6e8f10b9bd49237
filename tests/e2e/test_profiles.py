"""Profiles (config.toml) with the real binary: what wins over what, what `config --show`
says, and the profiles that are refused."""
import json
import tomllib
import unittest
import zipfile
from pathlib import Path

from quarn_e2e import TempDirTest, run_quarn, strip_ansi


class Profiles(TempDirTest):
    def setUp(self):
        super().setUp()
        self.home = self.tmp / "home"
        self.xdg = self.tmp / "xdg"
        self.home.mkdir()
        self.src = self.tmp / "src"
        self.src.mkdir()
        (self.src / "note.txt").write_text("seen at 198.51.100.7\n")
        self.env = {"HOME": str(self.home), "XDG_CONFIG_HOME": str(self.xdg)}

    def profile(self, text: str, path: Path = None) -> Path:
        path = path or self.xdg / "quarn" / "config.toml"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def run_q(self, *args):
        r = run_quarn(*args, env=self.env, input="", cwd=self.tmp)
        return r, strip_ansi(r.stdout)

    def manifest(self, out: Path):
        zips = sorted(out.glob("*.zip"))
        self.assertEqual(len(zips), 1, list(out.iterdir()) if out.exists() else "no output folder")
        with zipfile.ZipFile(zips[0]) as z:
            name = next(n for n in z.namelist() if n.endswith("/documentation/evidence_manifest.json"))
            html = next(n for n in z.namelist() if n.endswith("/documentation/evidence_report.html"))
            return json.loads(z.read(name)), z.read(html).decode()

    def test_the_command_line_wins_over_the_profile_which_wins_over_the_default(self):
        self.profile('organization = "Acme Forensics"\nexaminer = "Jane Smith"\nagency = "RCMP"\n'
                     'classification = "SECRET"\noutput = "profile-out"\noffline = true\n')
        profile_out = self.xdg / "quarn" / "profile-out"  # relative to the profile's folder
        cases = [
            # (command-line options, expected case fields, where the package goes)
            ([], {"examiner": "Jane Smith", "organization": "Acme Forensics", "agency": "RCMP",
                  "classification": "SECRET"}, profile_out),
            (["--examiner", "Cli Examiner", "--org", "Cli Org", "-o", "cli-out"],
             {"examiner": "Cli Examiner", "organization": "Cli Org", "agency": "RCMP",
              "classification": "SECRET"}, self.tmp / "cli-out"),
            (["--agency", "", "--classification", "PUBLIC"],
             {"examiner": "Jane Smith", "agency": "", "classification": "PUBLIC"}, profile_out),
        ]
        for k, (args, expected, out) in enumerate(cases):
            with self.subTest(args=args):
                r, text = self.run_q("--case", f"P-{k}", "--source", self.src, *args)
                self.assertEqual(r.returncode, 0, text + r.stderr)
                m, html = self.manifest(out)
                for z in out.glob("*"):
                    z.unlink()
                got = {"examiner": m["examiner"]["name"], "organization": m["examiner"]["organization"],
                       "agency": m["case"]["target_agency"], "classification": m["package"]["classification"]}
                self.assertEqual({k: got[k] for k in expected}, expected)
                self.assertNotIn("fonts.googleapis.com", html)  # offline from the profile
                self.assertNotIn("No examiner named", text)

    def test_config_show_tells_where_each_setting_came_from(self):
        path = self.profile('examiner = "Jane Smith"\ntags = ["a", "b"]\nselectors = "~/sel.txt"\n')
        r, text = self.run_q("--org", "Cli Org", "config", "--show")
        self.assertEqual(r.returncode, 0, text + r.stderr)
        lines = text.splitlines()
        self.assertEqual(lines[0], f"# Profile: {path}")
        expected = {
            "organization": ('organization = "Cli Org"', "# command line (--org)"),
            "examiner": ('examiner = "Jane Smith"', "# profile"),
            "agency": ('agency = ""', "# default"),
            "classification": ('classification = "CONFIDENTIAL"', "# default"),
            "output": (f'output = "{self.home}/QUARN_Output"', "# default"),
            "offline": ("offline = false", "# default"),
            "selectors": (f'selectors = "{self.home}/sel.txt"', "# profile"),
            "tags": ('tags = "a,b"', "# profile"),
            "no_default_allow_list": ("no_default_allow_list = false", "# default"),
            "refang": ("refang = false", "# default"),
        }
        # The settings that are not set are comments, between those above and after them.
        lines = [l for l in lines if not l.startswith("# ") or l.startswith("# Profile:")]
        self.assertEqual(len(lines), 1 + len(expected), text)
        for line, (key, (setting, origin)) in zip(lines[1:], expected.items()):
            with self.subTest(key=key):
                self.assertTrue(line.startswith(setting + " "), line)
                self.assertTrue(line.endswith(origin), line)

    def test_show_output_reads_back_as_the_same_profile(self):
        tricky = 'Quote " back\\ tab\t line\n del\x7f bell\x07 é 漢'
        self.profile(f'agency = {json.dumps(tricky)}\norganization = "Acme"\noffline = true\n'.replace("\x7f", "\\u007f"))
        r, text = self.run_q("config", "--show")
        self.assertEqual(r.returncode, 0, r.stderr)
        again = tomllib.loads(text)
        self.assertEqual(again["agency"], tricky)
        self.assertEqual((again["organization"], again["offline"]), ("Acme", True))
        self.assertNotIn("selectors", again)  # not set: a comment only
        # The shown text is itself a profile that gives the same settings.
        (self.tmp / "copy.toml").write_text(text)
        r2, text2 = self.run_q("--config", self.tmp / "copy.toml", "config", "--show")
        self.assertEqual(r2.returncode, 0, r2.stderr)
        self.assertEqual([l.split("#")[0] for l in text2.splitlines()[1:]],
                         [l.split("#")[0] for l in text.splitlines()[1:]])

    def test_show_with_no_profile_and_with_config_file(self):
        r, text = self.run_q("config", "--show")
        self.assertEqual(r.returncode, 0)
        self.assertIn(f"# Profile: {self.xdg}/quarn/config.toml (not found)\n", text)
        self.assertRegex(text, r'examiner = "[^"]+" +# default: the login name\n')
        other = self.profile('agency = "OPP"\n', self.tmp / "other.toml")
        r, text = self.run_q("--config", other, "config", "--show")
        self.assertIn(f"# Profile: {other}\n", text)
        self.assertRegex(text, r'agency = "OPP" +# profile\n')

    def test_examiner_warning_only_when_the_login_name_stands_in(self):
        for profile, args, warned in [("", [], True), ('examiner = "P"\n', [], False), ("", ["-e", "E"], False)]:
            with self.subTest(profile=profile, args=args):
                self.profile(profile)
                out = self.tmp / "w"
                r, text = self.run_q("--case", "W", "--source", self.src, "--output", out, *args)
                self.assertEqual(r.returncode, 0, text)
                self.assertEqual("No examiner named (--examiner or 'examiner' in the profile): the login name"
                                 in text, warned, text)

    def test_unusable_profiles_stop_the_run_before_anything_is_written(self):
        cases = [
            ('offline = "yes"\n', "'offline' must be true or false"),
            ('examiner = "open\n', "line 1"),
            ("examiner = 3\n", "'examiner' must be a string"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                path = self.profile(text)
                out = self.tmp / "never"
                r, _ = self.run_q("--case", "B", "--source", self.src, "--output", out)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(f"quarn: error: profile {path}", r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(out.exists())
        r, _ = self.run_q("--config", self.tmp / "missing.toml", "--case", "B", "--source", self.src)
        self.assertEqual(r.returncode, 2)
        self.assertIn("missing.toml does not exist", r.stderr)

    def test_profile_settings_that_do_not_go_together_are_refused(self):
        # What a profile fills in is checked as the command line's own options are.
        cases = [
            ('sign_key = "k.pem"\n', (), "--sign-key and --sign-cert go together"),
            ('tsa_url = "ftp://tsa.example.org/"\n', (), "--tsa-url must be an http:// or https:// URL"),
            ('tlp = "white"\n', (), "'tlp' must be one of"),
            ('encrypt_to = ["r.pem"]\n', ("--encrypt",), "--encrypt and --encrypt-to cannot be used together"),
        ]
        for text, extra, message in cases:
            with self.subTest(text=text):
                self.profile(text)
                out = self.tmp / "never"
                r, _ = self.run_q("--case", "B", "--source", self.src, "--output", out, *extra)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(out.exists())

    def test_guided_mode_offers_the_profile_values_and_ignores_other_options(self):
        self.profile('organization = "Acme"\nexaminer = "Jane Smith"\nagency = "RCMP"\n'
                     'classification = "SECRET"\noutput = "guided-out"\noffline = true\n')
        answers = ["G-1", "Guided", "", "", "", "desc", "", "", str(self.src), "", "done", "", "", "", "", "", "", "", "y"]
        r = run_quarn("--interactive", "--org", "Ignored", input="\n".join(answers) + "\n", env=self.env,
                      cwd=self.tmp)
        text = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 0, text + r.stderr)
        out = self.xdg / "quarn" / "guided-out"
        for prompt in ("Examiner Name [Jane Smith]", "Organization [Acme]", "Target LE Agency (e.g., OPP, CPS, RCMP) [RCMP]",
                       "Classification [SECRET]", f"Output directory [{out}]",
                       "Offline mode (skip Google Fonts)? (yes/no) [yes]"):
            self.assertIn(f"> {prompt}: ", text)
        self.assertNotIn("No examiner named", text)
        m, html = self.manifest(out)
        self.assertEqual((m["examiner"]["name"], m["examiner"]["organization"], m["case"]["target_agency"],
                          m["package"]["classification"]), ("Jane Smith", "Acme", "RCMP", "SECRET"))
        self.assertNotIn("fonts.googleapis.com", html)

    def test_unknown_keys_are_warned_about_and_the_run_goes_on(self):
        self.profile('examinor = "typo"\n')
        r, text = self.run_q("--case", "U", "--source", self.src, "--output", self.tmp / "u")
        self.assertEqual(r.returncode, 0, text)
        self.assertIn("unknown key 'examinor' ignored", text)


if __name__ == "__main__":
    unittest.main()
