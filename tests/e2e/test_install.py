"""The installed program: the manual page (groff's checker, and every option, command and exit
status of the help documented), the shell completions run against the real binary, and
`cmake --install` into a temporary prefix."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from quarn_e2e import QUARN_BIN, SOURCE_DIR, TempDirTest, run_quarn

MAN_PAGE = SOURCE_DIR / "docs" / "quarn.1"
BASH_COMPLETION = SOURCE_DIR / "scripts" / "completions" / "quarn.bash"
ZSH_COMPLETION = SOURCE_DIR / "scripts" / "completions" / "_quarn"
MAN_ENV = {"LC_ALL": "C.UTF-8", "MANPAGER": "cat", "PAGER": "cat", "MANWIDTH": "80"}


# ---- the help, as the program prints it ----------------------------------------------------

def help_text(*command):
    r = run_quarn(*command, "--help")
    assert r.returncode == 0, r.stderr
    return r.stdout


def sections(text):
    """{section title: [its indented lines]} of a help text."""
    out, title = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            title = line.rstrip(":")
            out[title] = []
        elif title is not None:
            out[title].append(line)
    return out


def option_forms(head):
    """"-c CASE, --case CASE" -> [("-c", True), ("--case", True)] (name, takes a value)."""
    forms = []
    for form in head.split(", "):
        words = re.split(r"[ =]", form.strip(), maxsplit=1)
        forms.append((words[0], len(words) > 1 and words[1] != ""))
    return forms


def help_options(text):
    """{option name: takes a value} of the "options" section of a help text."""
    found = {}
    for line in sections(text).get("options", []):
        if line.startswith("  -"):
            found.update(option_forms(re.split(r"\s{2,}", line.strip())[0]))
    return found


def help_commands(text):
    return [line.split()[0] for line in sections(text).get("positional arguments", [])
            if re.match(r"^    [a-z]", line)]


def help_exit_statuses(text):
    lines = sections(text).get("Exit statuses", [])
    statuses = {m.group(1) for line in lines if (m := re.match(r"^  (\d+)\s", line))}
    statuses.update(re.findall(r"\b(\d+) by SIG", "\n".join(lines)))
    return statuses


# ---- the manual page's entries -------------------------------------------------------------

def roff_text(line):
    """The plain text of one man(7) line (font macros and escapes removed)."""
    joined = line
    m = re.match(r"^\.(B|I|BR|RB|BI|IB|IR|RI)\s+(.*)$", line)
    if m:
        words = shlex.split(m.group(2).replace("\\", "\\\\"))
        joined = (" " if m.group(1) in ("B", "I") else "").join(words)
    joined = re.sub(r"\\f(\[[^]]*\]|.)", "", joined)
    return joined.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "").strip()


def entry_forms(tag):
    """An entry's names, each taking a value when any form is shown with one ("-c, --case CASE")."""
    forms = option_forms(tag)
    takes = any(v for _, v in forms)
    return {name: takes for name, _ in forms}


def man_entries(path):
    """(option entries under OPTIONS, {command: its option entries}, exit statuses) of the
    page. Option entries map each name to whether it is shown with a value."""
    options, commands, statuses = {}, {}, set()
    section, command, depth, tag_next = None, None, 0, False
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if tag_next:
            tag_next = False
            tag = roff_text(line)
            if section == "EXIT STATUS":
                statuses.add(tag)
            elif section == "COMMANDS" and depth == 0:
                command = tag.split()[0]
                commands[command] = {}
            elif section == "COMMANDS" and tag.startswith("-"):
                commands[command].update(entry_forms(tag))
            elif section == "OPTIONS":
                options.update(entry_forms(tag))
        elif line.startswith(".SH"):
            section, depth = line[3:].strip().strip('"'), 0
        elif line.startswith(".RS"):
            depth += 1
        elif line.startswith(".RE"):
            depth -= 1
        elif line.startswith(".TP"):
            tag_next = True
    return options, commands, statuses


def man_check(path, width):
    env = dict(os.environ, **{**MAN_ENV, "MANWIDTH": str(width)})
    return subprocess.run(["man", "--warnings", "-l", str(path)], capture_output=True, text=True, env=env)


class ManPageTest(unittest.TestCase):
    maxDiff = None

    def test_groff_checker_finds_nothing(self):
        for width in (60, 80, 120):
            with self.subTest(width=width):
                r = man_check(MAN_PAGE, width)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertIn("QUARN(1)", r.stdout)
                self.assertIn("EXIT STATUS", r.stdout)

    def test_checker_reports_a_faulty_page(self):
        # The check above is only worth something when man passes groff's warnings on.
        with tempfile.TemporaryDirectory() as tmp:
            bad = Path(tmp) / "quarn.1"
            bad.write_text(MAN_PAGE.read_text(encoding="utf-8") + ".UNDEFINED_MACRO x\n", encoding="utf-8")
            r = man_check(bad, 80)
            self.assertIn("UNDEFINED_MACRO", r.stderr)

    def test_every_option_of_the_help_has_an_entry(self):
        options, commands, _ = man_entries(MAN_PAGE)
        cases = [((), options)] + [((c,), commands.get(c)) for c in help_commands(help_text())]
        for command, entries in cases:
            with self.subTest(command=command):
                self.assertIsNotNone(entries, f"no entry for the command {command}")
                in_help = help_options(help_text(*command))
                if command:
                    # One sentence of the page covers the -h/--help that every command takes.
                    in_help = {n: v for n, v in in_help.items() if n not in ("-h", "--help")}
                # Same names, each with a value exactly when the program takes one; an entry
                # for an option the program no longer has is as wrong as a missing one.
                self.assertEqual(sorted(set(in_help) - set(entries)), [], "options without an entry in quarn.1")
                self.assertEqual(sorted(set(entries) - set(in_help)), [], "entries of quarn.1 for no option")
                self.assertEqual(entries, in_help, "entries shown with a value for a flag, or without one")

    def test_every_command_and_exit_status_of_the_help_has_an_entry(self):
        _, commands, statuses = man_entries(MAN_PAGE)
        top = help_text()
        self.assertEqual(sorted(commands), sorted(help_commands(top)))
        self.assertTrue(help_exit_statuses(top) >= {"0", "1", "2", "130"})
        self.assertLessEqual(help_exit_statuses(top), statuses)


# ---- completions ---------------------------------------------------------------------------

def bash_complete(words, cwd):
    """The candidates bash's completion offers for `words` (the last one being completed)."""
    script = (f"source {shlex.quote(str(BASH_COMPLETION))}\n"
              f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)}); COMP_CWORD={len(words) - 1}\n"
              f"_quarn {shlex.quote(QUARN_BIN)} && printf '%s\\n' \"${{COMPREPLY[@]}}\"\n")
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True, cwd=cwd)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    return sorted(line for line in r.stdout.splitlines() if line)


class BashCompletionTest(TempDirTest):
    def setUp(self):
        super().setUp()
        (self.tmp / "evidence_dir").mkdir()
        (self.tmp / "evidence.log").write_text("x")
        (self.tmp / "package.zip").write_text("x")

    def test_candidates(self):
        top, serve = help_text(), help_text("serve")
        longs = sorted(n for n in help_options(top) if n.startswith("--"))
        files = ["evidence.log", "evidence_dir", "package.zip"]
        cases = [
            (["quarn", "--ca"], ["--case"]),
            (["quarn", "--"], longs),
            (["quarn", ""], sorted(help_commands(top))),
            (["quarn", "se"], ["serve"]),
            (["quarn", "serve", "--"], sorted(n for n in help_options(serve) if n.startswith("--"))),
            (["quarn", "--output", ""], ["evidence_dir"]),
            (["quarn", "-o", "ev"], ["evidence_dir"]),
            (["quarn", "--output", "=", ""], ["evidence_dir"]),
            (["quarn", "--outp", ""], ["evidence_dir"]),
            (["quarn", "--cas", "serve", ""], sorted(help_commands(top))),
            (["quarn", "--source", "ev"], ["evidence.log", "evidence_dir"]),
            (["quarn", "--case", ""], []),
            # The value of an option is no command, even when it is spelled like one.
            (["quarn", "--case", "serve", ""], sorted(help_commands(top))),
            (["quarn", "--case=X", "--output", "docs", "verify", ""], files),
            (["quarn", "capture", "--output", ""], ["evidence_dir"]),
            (["quarn", "capture", "--ex"], ["--examiner"]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(bash_complete(words, self.tmp), expected)


def zsh_specs(*command_line):
    """What the zsh completion hands to _arguments and _describe, with both replaced by stubs
    that print their arguments; `command_line` is the command and its subcommand, if any."""
    state = "args" if len(command_line) > 1 else "command"
    script = f"""
_arguments() {{ print -rl -- "${{@}}" ">>>"; state={state}; line=({' '.join(command_line[1:])}); return 1 }}
_describe() {{ print -rl -- "${{(@P)4}}" ">>>" }}
words=(quarn); source {shlex.quote(str(ZSH_COMPLETION))}
"""
    env = dict(os.environ, PATH=f"{Path(QUARN_BIN).parent}{os.pathsep}{os.environ['PATH']}")
    r = subprocess.run(["zsh", "-f", "-c", script], capture_output=True, text=True, env=env)
    assert r.returncode in (0, 1) and r.stderr == "", r.stderr
    return [block.strip("\n").split("\n") for block in r.stdout.split(">>>\n")][:-1]


@unittest.skipUnless(shutil.which("zsh") and Path(QUARN_BIN).name == "quarn", "zsh and a binary named quarn")
class ZshCompletionTest(unittest.TestCase):
    def test_specs_cover_the_help(self):
        for command in ((), ("serve",), ("capture",), ("verify",)):
            with self.subTest(command=command):
                blocks = zsh_specs("quarn", *command)
                specs = blocks[-1] if command else blocks[0]
                names = {}
                for spec in specs:
                    if m := re.match(r"^(?:\([^)]*\)|\*)?(-[-\w]+)(=|\+)?\[", spec):
                        names[m.group(1)] = m.group(2) is not None
                self.assertEqual(names, help_options(help_text(*command)))

    def test_commands_values_and_repeats(self):
        command_block, commands = zsh_specs("quarn")[:2]
        self.assertIn("verify:Verify evidence package integrity", commands)
        self.assertEqual([c.split(":")[0] for c in commands], help_commands(help_text()))
        self.assertIn("(-o --output)--output=[Output directory (default: ~/QUARN_Output)]:OUTPUT:_directories",
                      command_block)
        self.assertIn("(-c --case)-c+[Case number (required in CLI mode)]:CASE: ", command_block)
        # --source may be given again and again; --case only once.
        self.assertTrue(any(s.startswith("*--source=[") and s.endswith(":_files") for s in command_block))
        self.assertIn("(--no-recursive)--no-recursive[Do not recursively scan directories]", command_block)
        self.assertIn(":Path to evidence package ZIP file:_files", zsh_specs("quarn", "verify")[-1])


class TerminalShell:
    """An interactive shell in a tmux pane, with quarn on its PATH and the prompt "$ "."""

    def __init__(self, name, argv, cwd, setup):
        self.session = f"quarn-completion-{name}-{os.getpid()}"
        env = ["env", f"PATH={Path(QUARN_BIN).parent}{os.pathsep}{os.environ['PATH']}", f"HOME={cwd}", "TERM=xterm"]
        subprocess.run(["tmux", "new-session", "-d", "-s", self.session, "-x", "150", "-y", "40", "-c", str(cwd),
                        *env, *argv], check=True)
        self.keys(setup + "; clear", "Enter")
        self.wait_for_line("$")

    def keys(self, text, *special):
        subprocess.run(["tmux", "send-keys", "-t", self.session, "-l", text], check=True)
        if special:
            subprocess.run(["tmux", "send-keys", "-t", self.session, *special], check=True)

    def line(self):
        shown = subprocess.run(["tmux", "capture-pane", "-p", "-t", self.session], capture_output=True,
                               text=True).stdout
        lines = [line.rstrip() for line in shown.splitlines() if line.strip()]
        return lines[-1] if lines else ""

    def wait_for_line(self, expected, deadline=20.0):
        """The current line once it reads `expected` (the pane drops trailing spaces), or what it
        reads at the deadline."""
        end = time.monotonic() + deadline
        while time.monotonic() < end and self.line() != expected:
            time.sleep(0.05)
        return self.line()

    def close(self):
        subprocess.run(["tmux", "kill-session", "-t", self.session], capture_output=True)


@unittest.skipUnless(shutil.which("tmux") and Path(QUARN_BIN).name == "quarn", "tmux and a binary named quarn")
class CompletionInTerminalTest(TempDirTest):
    """Tab pressed in a real bash and a real zsh, with the shells' own splitting of the line."""

    # typed, then the line after Tab in bash and in zsh (which ends an option that takes a
    # value with "=", ready for the value).
    CASES = [
        ("quarn --exa", "quarn --examiner", "quarn --examiner="),
        ("quarn se", "quarn serve", "quarn serve"),
        ("quarn serve --no", "quarn serve --no-browser", "quarn serve --no-browser"),
        ("quarn --output=ev", "quarn --output=evdir/", "quarn --output=evdir/"),
        ("quarn --output ev", "quarn --output evdir/", "quarn --output evdir/"),
        ("quarn --source evf", "quarn --source evfile.log", "quarn --source evfile.log"),
        ("quarn --case serve --cli", "quarn --case serve --client-logo", "quarn --case serve --client-logo="),
        ("quarn capture --exa", "quarn capture --examiner", "quarn capture --examiner="),
        ("quarn verify evf", "quarn verify evfile.log", "quarn verify evfile.log"),
    ]

    def shells(self):
        yield "bash", ["bash", "--norc", "--noprofile"], f"PS1='$ '; source {shlex.quote(str(BASH_COMPLETION))}"
        if shutil.which("zsh"):
            folder = self.tmp / "zsh-functions"
            folder.mkdir()
            shutil.copy2(ZSH_COMPLETION, folder / "_quarn")
            yield "zsh", ["zsh", "-f"], (f"PROMPT='$ '; fpath=({shlex.quote(str(folder))} $fpath); "
                                         f"bindkey -e; autoload -U compinit; compinit -u -D")

    def test_tab_completes(self):
        (self.tmp / "evdir").mkdir()
        (self.tmp / "evfile.log").write_text("x")
        for name, argv, setup in self.shells():
            shell = TerminalShell(name, argv, self.tmp, setup)
            try:
                for typed, *after in self.CASES:
                    expected = after[0] if name == "bash" else after[1]
                    with self.subTest(shell=name, typed=typed):
                        shell.keys(typed, "Tab")
                        self.assertEqual(shell.wait_for_line("$ " + expected), "$ " + expected)
                        shell.keys("", "C-u")
                        shell.wait_for_line("$")
            finally:
                shell.close()


# ---- cmake --install -----------------------------------------------------------------------

BUILD_DIR = Path(QUARN_BIN).resolve().parent


@unittest.skipUnless((BUILD_DIR / "CMakeCache.txt").exists(), "QUARN_BIN is not inside a CMake build folder")
class InstallTest(TempDirTest):
    def test_install_into_a_prefix(self):
        prefix = self.tmp / "prefix"
        r = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        program = prefix / "bin" / "quarn"
        self.assertTrue(os.access(program, os.X_OK))
        version = subprocess.run([str(program), "--version"], capture_output=True, text=True)
        self.assertEqual(version.stdout.strip(), "QUARN Digital Evidence Packaging Tool v2.0.0")

        # man finds the page through the prefix's man folder, as it would under /usr/local.
        env = dict(os.environ, **MAN_ENV)
        where = subprocess.run(["man", "--manpath", str(prefix / "share" / "man"), "-w", "quarn"],
                               capture_output=True, text=True, env=env)
        self.assertEqual(where.stdout.strip(), str(prefix / "share" / "man" / "man1" / "quarn.1"))
        self.assertEqual(man_check(where.stdout.strip(), 80).stderr, "")

        # bash-completion loads completions/<command name>; the file registers _quarn for it.
        bash_file = prefix / "share" / "bash-completion" / "completions" / "quarn"
        r = subprocess.run(["bash", "--norc", "-c", f"source {shlex.quote(str(bash_file))}; complete -p quarn"],
                           capture_output=True, text=True)
        self.assertEqual(r.stdout.strip(), "complete -F _quarn quarn")

        zsh_dir = prefix / "share" / "zsh" / "site-functions"
        self.assertTrue((zsh_dir / "_quarn").is_file())
        if shutil.which("zsh"):
            # compinit picks the file up from fpath by its #compdef line.
            script = (f"fpath=({shlex.quote(str(zsh_dir))} $fpath); autoload -U compinit; "
                      f"compinit -u -d {shlex.quote(str(self.tmp / 'zcompdump'))}; print -r -- $_comps[quarn]")
            r = subprocess.run(["zsh", "-f", "-c", script], capture_output=True, text=True)
            self.assertEqual(r.stdout.strip(), "_quarn", r.stderr)


if __name__ == "__main__":
    unittest.main()
