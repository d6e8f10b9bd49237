"""Encrypted packages made by real batch runs and opened with stock tools: 7-Zip (p7zip) tests
and extracts every member of a password package to the bytes of its source; `openssl cms
-decrypt` recovers a recipient package's password; `quarn unseal` extracts and checks; wrong
passwords, wrong keys, unusable certificates and unsafe members fail clearly; the password
shows nowhere (command line, console, package documents)."""
import json
import os
import shutil
import subprocess
import time
import unittest
import zipfile
from pathlib import Path

from quarn_e2e import QUARN_BIN, TempDirTest, run_quarn, strip_ansi

PASSWORD = "Tr4nsit | pass \"*' wörd"  # the characters another tool breaks on, and a non-ASCII one


def make_sources(root: Path) -> Path:
    src = root / "src"
    (src / "nested" / "deeper").mkdir(parents=True)
    (src / "auth.log").write_text("".join(f"Jan 1 sshd: Failed password from 10.0.{i % 250}.{i % 7}\n"
                                          for i in range(40000)))
    (src / "blob.bin").write_bytes(os.urandom(3 << 20))  # incompressible, several pieces
    (src / "empty.txt").write_bytes(b"")
    (src / "nested" / "deeper" / "résumé note.txt").write_text("see http://bad.example.org/x\n")
    return src


def openssl_cert(root: Path, name: str, *key_args) -> tuple:
    key, cert = root / f"{name}.key.pem", root / f"{name}.cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", *key_args, "-nodes", "-keyout", key, "-out", cert,
                    "-days", "30", "-subj", f"/CN={name}"], check=True, capture_output=True)
    return key, cert


def sources_by_member(extracted: Path) -> dict:
    """Package member path (under the package folder) -> original source path, from the
    extracted file mapping."""
    top = next(extracted.iterdir())
    mapping = json.loads((top / "documentation" / "file_mapping.json").read_text())
    return {top / m["package_path"]: Path(m["original_path"]) for m in mapping}


def all_files(folder: Path) -> list:
    return [p for p in folder.rglob("*") if p.is_file()]


class MadeOnce(unittest.TestCase):
    """One package made for the whole class, from the sources of make_sources, in cls.root."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls._td = tempfile.TemporaryDirectory(prefix="quarn-enc-")
        cls.root = Path(cls._td.name)
        cls.src = make_sources(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls._td.cleanup()


class PasswordPackage(MadeOnce):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pwfile = cls.root / "pw.txt"
        cls.pwfile.write_text(PASSWORD + "\nsecond line is not the password\n")
        cls.made = run_quarn("--case", "ENC-1", "--source", f"{cls.src}:logs", "--output", cls.root / "out",
                            "--encrypt", "--password-file", cls.pwfile, "--extract-iocs")
        assert cls.made.returncode == 0, cls.made.stdout + cls.made.stderr
        cls.zip = next((cls.root / "out").glob("*.zip"))
        cls.extracted = cls.root / "x"
        r = subprocess.run(["7z", "x", f"-p{PASSWORD}", f"-o{cls.extracted}", str(cls.zip)], capture_output=True)
        assert r.returncode == 0, r.stdout + r.stderr

    def test_7z_tests_every_member_and_extracts_the_sources_bytes(self):
        r = subprocess.run(["7z", "t", f"-p{PASSWORD}", str(self.zip)], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Everything is Ok", r.stdout)
        with zipfile.ZipFile(self.zip) as z:
            self.assertEqual(len(all_files(self.extracted)), len(z.infolist()))
        pairs = sources_by_member(self.extracted)
        self.assertEqual(len(pairs), 4)
        for member, source in pairs.items():
            self.assertEqual(member.read_bytes(), source.read_bytes(), member.name)

    def test_every_member_is_aes256_ae2_with_crc_zero(self):
        with zipfile.ZipFile(self.zip) as z:
            for info in z.infolist():
                self.assertEqual(info.compress_type, 99, info.filename)
                self.assertTrue(info.flag_bits & 1, info.filename)
                self.assertEqual(info.CRC, 0, info.filename)
                # AES extra field: id 0x9901, 7 bytes, AE-2, "AE", 256 bits, deflate inside.
                self.assertIn(b"\x01\x99\x07\x00\x02\x00AE\x03\x08\x00", info.extra, info.filename)

    def test_wrong_password_fails_in_7z_and_in_unseal(self):
        r = subprocess.run(["7z", "t", "-pnot the password at all", str(self.zip)], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Wrong password", r.stdout + r.stderr)
        u = run_quarn("unseal", self.zip, "--out", self.root / "wrong", env={"QUARN_PACKAGE_PASSWORD": "x" * 20})
        self.assertEqual(u.returncode, 1)
        self.assertIn("Wrong password for this package", strip_ansi(u.stdout))
        self.assertEqual(all_files(self.root / "wrong") if (self.root / "wrong").exists() else [], [])

    def test_unseal_with_the_password_extracts_and_checks(self):
        u = run_quarn("unseal", self.zip, "--out", self.root / "unsealed", env={"QUARN_PACKAGE_PASSWORD": PASSWORD})
        self.assertEqual(u.returncode, 0, u.stdout + u.stderr)
        self.assertIn("UNSEALED - every member extracted and matching", strip_ansi(u.stdout))
        for member in all_files(self.extracted):
            self.assertEqual((self.root / "unsealed" / member.relative_to(self.extracted)).read_bytes(),
                             member.read_bytes())

    def test_verify_and_sha256sum_need_no_password(self):
        v = run_quarn("verify", self.zip)
        self.assertEqual(v.returncode, 0, v.stdout)
        s = subprocess.run(["sha256sum", "-c", self.zip.with_suffix(".sha256").name], cwd=self.zip.parent,
                           capture_output=True, text=True)
        self.assertEqual(s.returncode, 0, s.stdout + s.stderr)

    def test_custody_readme_and_report_name_the_mode(self):
        top = next(self.extracted.iterdir())
        coc = json.loads((top / "documentation" / "chain_of_custody.json").read_text())
        entries = [e for e in coc if e["action"] == "PACKAGE_ENCRYPTED"]
        self.assertEqual(len(entries), 1)
        self.assertIn("AES-256 (WinZip AE-2", entries[0]["description"])
        actions = [e["action"] for e in coc]
        self.assertLess(actions.index("IOC_SCAN_COMPLETE"), actions.index("PACKAGE_ENCRYPTED"))
        readme = (top / "README.txt").read_text()
        self.assertIn("ENCRYPTION", readme)
        self.assertIn("7-Zip", readme)
        self.assertIn("Package encryption: AES-256 (WinZip AE-2), password set by the examiner",
                      (top / "documentation" / "evidence_report.html").read_text())

    def test_the_password_appears_in_no_output_and_no_document(self):
        needles = [PASSWORD.encode(), PASSWORD.encode("utf-16-le"), json.dumps(PASSWORD).encode()[1:-1]]
        haystacks = {"stdout": self.made.stdout.encode(), "stderr": self.made.stderr.encode()}
        for p in all_files(self.extracted) + [self.zip, self.zip.with_suffix(".sha256")]:
            haystacks[str(p)] = p.read_bytes()
        for where, data in haystacks.items():
            for needle in needles:
                self.assertNotIn(needle, data, where)


class PasswordSources(TempDirTest):
    def package(self, *args, env=None, **kw):
        src = self.tmp / "src"
        src.mkdir(exist_ok=True)
        (src / "a.txt").write_text("evidence\n")
        return run_quarn("--case", "PW", "--source", src, "--output", self.tmp / "out", "--encrypt", *args,
                         env=env, **kw)

    def test_short_or_empty_passwords_are_refused_and_nothing_is_made(self):
        cases = [("eleven char", "file"), ("ééééééééééé", "file"), ("", "file"), ("short pw", "env")]
        for password, how in cases:
            with self.subTest(password=password, how=how):
                if how == "file":
                    (self.tmp / "pw").write_text(password + "\n")
                    r = self.package("--password-file", self.tmp / "pw")
                else:
                    r = self.package(env={"QUARN_PACKAGE_PASSWORD": password})
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("The package password must have at least 12 characters", strip_ansi(r.stdout))
                self.assertFalse((self.tmp / "out").exists() and any((self.tmp / "out").iterdir()))

    def test_twelve_characters_are_enough_and_the_variable_is_taken(self):
        r = self.package(env={"QUARN_PACKAGE_PASSWORD": "twelve chars"})
        self.assertEqual(r.returncode, 0, r.stdout)
        z = next((self.tmp / "out").glob("*.zip"))
        t = subprocess.run(["7z", "t", "-ptwelve chars", str(z)], capture_output=True, text=True)
        self.assertEqual(t.returncode, 0, t.stdout)

    def test_without_a_terminal_or_a_given_password_the_run_says_how_to_give_one(self):
        env = {k: v for k, v in os.environ.items() if k != "QUARN_PACKAGE_PASSWORD"}
        src = self.tmp / "src"
        src.mkdir()
        (src / "a.txt").write_text("x\n")
        r = subprocess.run([QUARN_BIN, "--case", "PW", "--source", str(src), "--output", str(self.tmp / "out"),
                            "--encrypt"], env=env, capture_output=True, text=True, start_new_session=True,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("no terminal to ask on: use --password-file FILE or set QUARN_PACKAGE_PASSWORD",
                      strip_ansi(r.stdout))

    def test_the_password_never_shows_in_the_process_command_line(self):
        secret = "command line watch password"
        src = self.tmp / "src"
        src.mkdir()
        (src / "big.bin").write_bytes(os.urandom(64 << 20))
        env = dict(os.environ, QUARN_PACKAGE_PASSWORD=secret)
        p = subprocess.Popen([QUARN_BIN, "--case", "PW", "--source", str(src), "--output", str(self.tmp / "out"),
                              "--encrypt"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = []
        while p.poll() is None:
            try:
                seen.append(Path(f"/proc/{p.pid}/cmdline").read_bytes())
            except OSError:
                break
            time.sleep(0.02)
        out, err = p.communicate()
        self.assertEqual(p.returncode, 0, err)
        self.assertTrue(seen)
        for cmdline in seen:
            self.assertNotIn(secret.encode(), cmdline)
        self.assertNotIn(secret.encode(), out + err)

    def test_encrypt_and_encrypt_to_together_is_a_usage_error(self):
        r = self.package("--encrypt-to", self.tmp / "c.pem")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--encrypt and --encrypt-to cannot be used together", r.stderr)


class RecipientPackageMade(MadeOnce):
    """A package made for an RSA and an EC recipient, with a stranger's key and certificate beside."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.rsa = openssl_cert(cls.root, "rsa-recipient", "rsa:3072")
        cls.ec = openssl_cert(cls.root, "ec-recipient", "ec", "-pkeyopt", "ec_paramgen_curve:P-256")
        cls.stranger = openssl_cert(cls.root, "stranger", "rsa:2048")
        cls.made = run_quarn("--case", "ENC-2", "--source", f"{cls.src}:logs", "--output", cls.root / "out",
                            "--encrypt-to", cls.rsa[1], "--encrypt-to", cls.ec[1])
        assert cls.made.returncode == 0, cls.made.stdout + cls.made.stderr
        cls.zip = next((cls.root / "out").glob("*.zip"))
        cls.envelope = cls.zip.with_suffix(".key.p7m")


class RecipientPackage(RecipientPackageMade):
    def cms_password(self, key, cert):
        return subprocess.run(["openssl", "cms", "-decrypt", "-inform", "DER", "-in", self.envelope, "-recip", cert,
                               "-inkey", key], capture_output=True, text=True)

    def test_openssl_recovers_the_password_for_each_recipient_and_7z_opens_with_it(self):
        passwords = set()
        for key, cert in (self.rsa, self.ec):
            r = self.cms_password(key, cert)
            self.assertEqual(r.returncode, 0, r.stderr)
            passwords.add(r.stdout)
        self.assertEqual(len(passwords), 1)
        password = passwords.pop()
        self.assertRegex(password, r"^[0-9a-f]{64}$")
        out = self.root / "by-7z"
        r = subprocess.run(["7z", "x", f"-p{password}", f"-o{out}", str(self.zip)], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        for member, source in sources_by_member(out).items():
            self.assertEqual(member.read_bytes(), source.read_bytes())
        # The drawn password is in no console line and no document.
        self.assertNotIn(password, self.made.stdout + self.made.stderr)
        for p in all_files(out):
            self.assertNotIn(password.encode(), p.read_bytes(), p)

    def test_a_strangers_key_opens_nothing(self):
        r = self.cms_password(*self.stranger)
        self.assertNotEqual(r.returncode, 0)
        for extra in ([], ["--cert", self.stranger[1]]):
            with self.subTest(extra=extra):
                out = self.root / f"stranger{len(extra)}"
                u = run_quarn("unseal", self.zip, "--key", self.stranger[0], *extra, "--out", out)
                self.assertEqual(u.returncode, 1, u.stdout)
                self.assertIn("does not open this package's envelope", strip_ansi(u.stdout))
                self.assertFalse(out.exists() and all_files(out))

    def test_unseal_with_each_recipients_key_gives_the_sources(self):
        for name, (key, cert), extra in (("rsa", self.rsa, []), ("ec", self.ec, ["--cert", self.ec[1]])):
            with self.subTest(name):
                out = self.root / f"unsealed-{name}"
                u = run_quarn("unseal", self.zip, "--key", key, *extra, "--out", out)
                self.assertEqual(u.returncode, 0, u.stdout + u.stderr)
                self.assertRegex(strip_ansi(u.stdout), r"Extracted \d+ member\(s\) to .*; \d+ checked against checksums\.sha256")
                for member, source in sources_by_member(out).items():
                    self.assertEqual(member.read_bytes(), source.read_bytes())

    def test_custody_names_the_recipients_fingerprints(self):
        out = self.root / "coc"
        self.assertEqual(run_quarn("unseal", self.zip, "--key", self.rsa[0], "--out", out).returncode, 0)
        coc = json.loads(next(out.glob("*/documentation/chain_of_custody.json")).read_text())
        text = next(e["description"] for e in coc if e["action"] == "PACKAGE_ENCRYPTED")
        for _, cert in (self.rsa, self.ec):
            der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], capture_output=True).stdout
            import hashlib
            self.assertIn(hashlib.sha256(der).hexdigest(), text)
        self.assertIn(self.envelope.name, text)

    def test_an_altered_package_is_not_opened(self):
        bad = self.root / "altered"
        bad.mkdir()
        z = bad / self.zip.name
        data = bytearray(self.zip.read_bytes())
        data[len(data) // 2] ^= 0x40
        z.write_bytes(bytes(data))
        shutil.copy2(self.envelope, z.with_suffix(".key.p7m"))
        shutil.copy2(self.zip.with_suffix(".sha256"), z.with_suffix(".sha256"))
        u = run_quarn("unseal", z, "--key", self.rsa[0], "--out", bad / "x")
        self.assertEqual(u.returncode, 1)
        self.assertIn("does not match its .sha256 sidecar; nothing extracted", strip_ansi(u.stdout))
        # Without the sidecar the members' own checks find it.
        z.with_suffix(".sha256").unlink()
        u = run_quarn("unseal", z, "--key", self.rsa[0], "--out", bad / "y")
        self.assertEqual(u.returncode, 1)
        self.assertIn("UNSEAL FAILED", strip_ansi(u.stdout))


class UnusableCertificates(TempDirTest):
    def test_each_is_refused_before_anything_is_made(self):
        small = openssl_cert(self.tmp, "small", "rsa:1024")[1]
        not_a_cert = self.tmp / "nope.pem"
        not_a_cert.write_text("hello\n")
        no_ke = self.tmp / "nokey.cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.tmp / "nk.pem",
                        "-out", no_ke, "-days", "3", "-subj", "/CN=signing only", "-addext",
                        "keyUsage=digitalSignature"], check=True, capture_output=True)
        cases = [(small, "fewer than 2048 bits"), (not_a_cert, "holds no PEM certificate"),
                 (no_ke, "does not allow key encipherment"), (self.tmp / "missing.pem", "Cannot read")]
        src = self.tmp / "src"
        src.mkdir()
        (src / "a.txt").write_text("x\n")
        for cert, why in cases:
            with self.subTest(why):
                r = run_quarn("--case", "C", "--source", src, "--output", self.tmp / "out", "--encrypt-to", cert)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(why, strip_ansi(r.stdout))
                self.assertFalse((self.tmp / "out").exists())

    def test_deep_verify_asks_once_without_echo_and_opens_the_members(self):
        src = make_sources(self.tmp)
        pw = self.tmp / "pw.txt"
        pw.write_text("typed at the verify prompt\n")
        made = run_quarn("--case", "TTY-V", "--source", src, "--output", self.tmp / "out", "--encrypt",
                         "--password-file", pw)
        self.assertEqual(made.returncode, 0, made.stdout)
        z = next((self.tmp / "out").glob("*.zip"))
        with TmuxRun(self, f"'{QUARN_BIN}' verify --deep '{z}'", "verify") as t:
            t.wait_for("> Package password:")
            t.type_line("typed at the verify prompt")
            t.assert_status(0)
            shown = t.screen()
        self.assertEqual(shown.count("Package password"), 1, shown)
        self.assertNotIn("typed at the verify prompt", shown)
        self.assertIn("DECRYPTED - encrypted members opened with the password from the terminal", shown)


class UnsealChecks(TempDirTest):
    """Packages made here with Python's zipfile (plain members need no password), to reach
    what a real run never makes: unsafe names and a checklist that disagrees."""

    def test_unsafe_names_are_left_out_and_a_mismatching_member_is_not_kept(self):
        import hashlib
        good, bad = b"good evidence\n", b"tampered\n"
        z = self.tmp / "crafted.zip"
        with zipfile.ZipFile(z, "w") as zf:
            zf.writestr("PKG/checksums.sha256",
                        f"{hashlib.sha256(good).hexdigest()}  evidence/good.txt\n"
                        f"{hashlib.sha256(b'other').hexdigest()} *evidence/bad.txt\n"
                        f"{hashlib.sha256(b'x').hexdigest()}  evidence/missing.txt\n")
            zf.writestr("PKG/evidence/good.txt", good)
            zf.writestr("PKG/evidence/bad.txt", bad)
            zf.writestr("PKG/../../escape.txt", b"outside")
            zf.writestr("/abs.txt", b"absolute")
        out = self.tmp / "out"
        u = run_quarn("unseal", z, "--out", out, env={"QUARN_PACKAGE_PASSWORD": "unused but given"})
        text = strip_ansi(u.stdout)
        self.assertEqual(u.returncode, 1, text)
        self.assertIn("Checking 3 member(s) against checksums.sha256", text)
        self.assertIn("PKG/evidence/bad.txt: SHA-256 does not match the checklist", text)
        self.assertIn("Listed but missing from the package: PKG/evidence/missing.txt", text)
        self.assertEqual(text.count("Member left out (unsafe name)"), 2)
        self.assertEqual((out / "PKG/evidence/good.txt").read_bytes(), good)
        self.assertFalse((out / "PKG/evidence/bad.txt").exists())
        self.assertFalse((self.tmp / "escape.txt").exists())
        self.assertEqual(sorted(p.name for p in all_files(out)), ["checksums.sha256", "good.txt"])

    def test_an_existing_file_is_never_replaced(self):
        z = self.tmp / "p.zip"
        with zipfile.ZipFile(z, "w") as zf:
            zf.writestr("PKG/a.txt", b"from the package")
        (self.tmp / "out" / "PKG").mkdir(parents=True)
        (self.tmp / "out" / "PKG" / "a.txt").write_bytes(b"already here")
        u = run_quarn("unseal", z, "--out", self.tmp / "out", env={"QUARN_PACKAGE_PASSWORD": "unused but given"})
        self.assertEqual(u.returncode, 1)
        self.assertEqual((self.tmp / "out" / "PKG" / "a.txt").read_bytes(), b"already here")
        self.assertEqual(sorted(p.name for p in (self.tmp / "out" / "PKG").iterdir()), ["a.txt"])


class GuidedEncryption(TempDirTest):
    """The guided mode's question, answered through a pipe (the password from the variable,
    since a pipe has no terminal to ask on)."""

    def guided(self, encryption_answers, env=None):
        src = self.tmp / "src"
        src.mkdir(exist_ok=True)
        (src / "a.txt").write_text("guided evidence\n")
        lines = ["G-1", "Guided", "", "", "", "", "", "", str(src), "logs", "done", "", "", "", "",
                 str(self.tmp / "out"), "no", *encryption_answers, "y"]
        r = run_quarn(input="\n".join(lines) + "\n", env={"HOME": str(self.tmp), "LOGNAME": "ex", **(env or {})})
        return r, strip_ansi(r.stdout)

    def test_password_answer_encrypts_with_the_variables_password(self):
        r, out = self.guided(["password"], env={"QUARN_PACKAGE_PASSWORD": "guided password 1"})
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertIn("Encryption: AES-256, password", out)
        z = next((self.tmp / "out").glob("*.zip"))
        t = subprocess.run(["7z", "t", "-pguided password 1", str(z)], capture_output=True, text=True)
        self.assertEqual(t.returncode, 0, t.stdout)
        self.assertNotIn("guided password 1", out + r.stderr)

    def test_certificate_answer_checks_each_and_seals_for_them(self):
        key, cert = openssl_cert(self.tmp, "guided", "rsa:2048")
        bad = self.tmp / "bad.pem"
        bad.write_text("not a certificate\n")
        r, out = self.guided(["maybe", "certificate", "", str(bad), str(cert), "done"])
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertIn("Answer no, password or certificate", out)
        self.assertIn("Name at least one recipient certificate", out)
        self.assertIn("holds no PEM certificate", out)
        self.assertIn("Recipient: CN=guided (SHA-256 ", out)
        z = next((self.tmp / "out").glob("*.zip"))
        u = run_quarn("unseal", z, "--key", key, "--out", self.tmp / "x")
        self.assertEqual(u.returncode, 0, u.stdout)


def no_password_env(**extra) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "QUARN_PACKAGE_PASSWORD"}
    env.update(extra)
    return env


def deep_verify(zip_path, *args, env=None, json_out=False):
    """`quarn verify --deep` without a controlling terminal, so it can never wait on a prompt."""
    cmd = [QUARN_BIN, "verify", "--deep", *map(str, args), str(zip_path)] + (["--json"] if json_out else [])
    r = subprocess.run(cmd, env=env if env is not None else no_password_env(), capture_output=True, text=True,
                       start_new_session=True, stdin=subprocess.DEVNULL, timeout=300)
    return r, (json.loads(r.stdout) if json_out else None)


def checked_members(zip_path) -> int:
    """Members deep verify lists: every file of the ZIP but the checklist itself."""
    with zipfile.ZipFile(zip_path) as z:
        return sum(1 for n in z.namelist() if not n.endswith("/") and not n.endswith("/checksums.sha256"))


def with_new_sidecar(original: Path, data: bytes, folder: Path) -> Path:
    """`data` written as a package named like `original` in `folder`, with a sidecar that matches it."""
    import hashlib
    folder.mkdir()
    z = folder / original.name
    z.write_bytes(data)
    z.with_suffix(".sha256").write_text(f"{hashlib.sha256(data).hexdigest()}  {z.name}\n")
    return z


class DeepVerifyPasswordPackage(MadeOnce):
    """verify --deep opens a password package's members and checks each like a plain one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pwfile = cls.root / "pw.txt"
        cls.pwfile.write_text(PASSWORD + "\n")
        cls.wrongfile = cls.root / "wrong.txt"
        cls.wrongfile.write_text("a different password entirely\n")
        made = run_quarn("--case", "ENC-DV", "--source", f"{cls.src}:logs", "--output", cls.root / "out",
                         "--encrypt", "--password-file", cls.pwfile)
        assert made.returncode == 0, made.stdout + made.stderr
        cls.zip = next((cls.root / "out").glob("*.zip"))
        cls.members = checked_members(cls.zip)

    def assert_secret_absent(self, r):
        self.assertNotIn(PASSWORD, r.stdout + r.stderr)
        self.assertNotIn(json.dumps(PASSWORD)[1:-1], r.stdout + r.stderr)

    def test_the_right_password_from_the_file_or_the_variable_matches_every_member(self):
        for method, args, env in (("password_file", ["--password-file", self.pwfile], None),
                                  ("environment", [], no_password_env(QUARN_PACKAGE_PASSWORD=PASSWORD))):
            with self.subTest(method):
                r, _ = deep_verify(self.zip, *args, env=env)
                out = strip_ansi(r.stdout)
                self.assertEqual(r.returncode, 0, out + r.stderr)
                self.assertIn("DECRYPTED - encrypted members opened with the password", out)
                self.assertIn(f"Members: {self.members} matched, 0 changed, 0 missing, 0 extra, 0 encrypted", out)
                self.assertIn("Manifest and checklist agree on every evidence copy", out)
                self.assert_secret_absent(r)
                r, doc = deep_verify(self.zip, *args, env=env, json_out=True)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertTrue(doc["verified"])
                deep = doc["deep"]
                self.assertEqual(deep["decryption"], {"method": method, "status": "opened"})
                self.assertFalse(deep["password_rejected"])
                self.assertFalse(deep["lists_encrypted"])
                self.assertEqual(deep["counts"]["matched"], self.members)
                self.assertEqual({m["status"] for m in deep["members"]}, {"matched"})
                copies = [m for m in deep["members"] if m.get("evidence_id")]
                self.assertEqual(len(copies), 4)
                for m in copies:
                    self.assertEqual(m["actual_md5"], m["manifest_md5"], m["path"])
                    self.assertEqual(m["actual_sha256"], m["expected_sha256"], m["path"])
                self.assert_secret_absent(r)

    def test_a_wrong_password_is_its_own_failure(self):
        for method, args, env in (("password_file", ["--password-file", self.wrongfile], None),
                                  ("environment", [], no_password_env(QUARN_PACKAGE_PASSWORD="not it, not at all"))):
            with self.subTest(method):
                r, _ = deep_verify(self.zip, *args, env=env)
                out = strip_ansi(r.stdout)
                self.assertEqual(r.returncode, 1, out)
                self.assertIn("WRONG PASSWORD - the password given does not open the encrypted members", out)
                self.assertIn("INTEGRITY VERIFIED", out)  # the ZIP itself is intact
                self.assertIn(f"0 matched, 0 changed, 0 missing, 0 extra, {self.members} encrypted", out)
                r, doc = deep_verify(self.zip, *args, env=env, json_out=True)
                self.assertEqual(r.returncode, 1)
                self.assertFalse(doc["verified"])
                self.assertEqual(doc["deep"]["decryption"], {"method": method, "status": "wrong_password"})
                self.assertTrue(doc["deep"]["password_rejected"])
                self.assertEqual(doc["deep"]["counts"]["encrypted"], self.members)
                self.assertNotIn("not it, not at all", r.stdout)

    def test_without_a_password_or_a_terminal_the_members_stay_encrypted(self):
        r, _ = deep_verify(self.zip)
        out = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 1, out)
        self.assertIn("no terminal to ask on: use --password-file FILE or set QUARN_PACKAGE_PASSWORD", out)
        self.assertIn(f"0 matched, 0 changed, 0 missing, 0 extra, {self.members} encrypted", out)
        self.assertNotIn("WRONG PASSWORD", out)
        r, doc = deep_verify(self.zip, json_out=True)
        self.assertEqual(doc["deep"]["decryption"]["status"], "no_password")
        self.assertTrue(doc["deep"]["lists_encrypted"])
        self.assertEqual({m["status"] for m in doc["deep"]["members"]}, {"encrypted"})

    def test_an_unreadable_password_file_fails_without_asking(self):
        r, doc = deep_verify(self.zip, "--password-file", self.root / "absent.txt", json_out=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(doc["deep"]["decryption"]["status"], "unreadable")
        self.assertIn("Cannot read the password file", doc["deep"]["decryption"]["detail"])

    def evidence_member(self):
        with zipfile.ZipFile(self.zip) as z:
            return next(i for i in z.infolist() if "/evidence/" in i.filename and not i.filename.endswith("/"))

    def test_a_changed_byte_in_an_encrypted_member_is_caught_under_a_matching_sidecar(self):
        info = self.evidence_member()
        original = self.zip.read_bytes()
        at = info.header_offset
        name_len = int.from_bytes(original[at + 26:at + 28], "little")
        extra_len = int.from_bytes(original[at + 28:at + 30], "little")
        data_start = at + 30 + name_len + extra_len
        # A byte of the encrypted stream (past the salt and the verifier), then one of the
        # authentication code at the member's end.
        for where, offset, detail in (("stream", data_start + 18 + 3, "is damaged"),
                                      ("code", data_start + info.compress_size - 1, "authentication code")):
            with self.subTest(where):
                data = bytearray(original)
                data[offset] ^= 0x01
                z = with_new_sidecar(self.zip, bytes(data), self.root / f"flipped-{where}")
                r, doc = deep_verify(z, "--password-file", self.pwfile, json_out=True)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(doc["sidecar"]["status"], "verified")
                self.assertEqual(doc["deep"]["decryption"]["status"], "opened")
                bad = [m for m in doc["deep"]["members"] if m["status"] != "matched"]
                self.assertEqual(len(bad), 1, bad)
                self.assertEqual(bad[0]["status"], "unreadable")
                self.assertTrue(info.filename.endswith(bad[0]["path"]))
                self.assertIn(detail, bad[0]["detail"])
                self.assertNotIn("WRONG PASSWORD", strip_ansi(deep_verify(z, "--password-file", self.pwfile)[0].stdout))

    def test_a_member_changed_and_encrypted_again_with_the_password_is_caught(self):
        # 7-Zip takes only an ASCII password when it writes AES, so this package has its own.
        password = "ascii transit password 7"
        pw = self.root / "ascii.txt"
        pw.write_text(password + "\n")
        made = run_quarn("--case", "ENC-RE", "--source", f"{self.src}:logs", "--output", self.root / "out-re",
                         "--encrypt", "--password-file", pw)
        self.assertEqual(made.returncode, 0, made.stdout)
        package = next((self.root / "out-re").glob("*.zip"))
        work = self.root / "reencrypt"
        subprocess.run(["7z", "x", f"-p{password}", f"-o{work}", str(package)], check=True, capture_output=True)
        # The log, deflated inside its encryption by 7-Zip as by quarn, replaced in a copy of the package.
        member = next(work.glob("*/evidence/logs/*_auth.log"))
        body = bytearray(member.read_bytes())
        body[0] ^= 0x20
        member.write_bytes(bytes(body))
        rebuilt = self.root / "rebuilt.zip"
        shutil.copy2(package, rebuilt)
        top = member.relative_to(work).parts[0]
        subprocess.run(["7z", "a", "-tzip", "-mm=Deflate", "-mem=AES256", f"-p{password}", str(rebuilt),
                        member.relative_to(work).as_posix()], cwd=work, check=True, capture_output=True)
        z = with_new_sidecar(package, rebuilt.read_bytes(), self.root / "rebuilt")
        r, _ = deep_verify(z, "--password-file", pw)
        out = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 1, out)
        self.assertIn("INTEGRITY VERIFIED", out)
        self.assertIn("DECRYPTED", out)
        self.assertIn("CHANGED: " + member.relative_to(work / top).as_posix(), out)
        n = checked_members(package)
        self.assertIn(f"Members: {n - 1} matched, 1 changed, 0 missing, 0 extra, 0 encrypted, 0 unreadable", out)


class DeepVerifyRecipientPackage(RecipientPackageMade):
    """verify --deep opens a recipient package with the recipient's key, through its .key.p7m."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.members = checked_members(cls.zip)

    def test_each_recipients_key_matches_every_member(self):
        password = subprocess.run(["openssl", "cms", "-decrypt", "-inform", "DER", "-in",
                                   self.zip.with_suffix(".key.p7m"), "-inkey", self.rsa[0]],
                                  capture_output=True, text=True).stdout
        self.assertRegex(password, r"^[0-9a-f]{64}$")
        for name, args in (("rsa", ["--key", self.rsa[0]]), ("ec", ["--key", self.ec[0], "--cert", self.ec[1]])):
            with self.subTest(name):
                r, doc = deep_verify(self.zip, *args, json_out=True)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(doc["deep"]["decryption"], {"method": "key", "status": "opened"})
                self.assertEqual(doc["deep"]["counts"]["matched"], self.members)
                self.assertNotIn(password, r.stdout + r.stderr)
        r, _ = deep_verify(self.zip, "--key", self.rsa[0])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("DECRYPTED - encrypted members opened with the password from the key envelope",
                      strip_ansi(r.stdout))
        self.assertNotIn(password, r.stdout + r.stderr)

    def test_a_strangers_key_or_a_missing_envelope_fails_clearly(self):
        lone = self.root / "lone"
        lone.mkdir(exist_ok=True)
        shutil.copy2(self.zip, lone / self.zip.name)
        shutil.copy2(self.zip.with_suffix(".sha256"), lone / self.zip.with_suffix(".sha256").name)
        for zip_path, status, line in (
                (self.zip, "wrong_key", "WRONG KEY - The private key"),
                (lone / self.zip.name, "no_envelope", "DECRYPTION FAILURE - no key envelope beside the package")):
            with self.subTest(status):
                r, _ = deep_verify(zip_path, "--key", self.stranger[0])
                self.assertEqual(r.returncode, 1)
                self.assertIn(line, strip_ansi(r.stdout))
                self.assertIn(f"{self.members} encrypted", strip_ansi(r.stdout))
                r, doc = deep_verify(zip_path, "--key", self.stranger[0], json_out=True)
                self.assertEqual(doc["deep"]["decryption"]["status"], status)
                self.assertFalse(doc["verified"])


class DeepVerifyOptions(TempDirTest):
    def test_misused_options_are_usage_errors(self):
        z = self.tmp / "p.zip"
        z.write_bytes(b"")
        for args, message in ((["--password-file", "pw"], "--password-file and --key need --deep"),
                              (["--deep", "--key", "k", "--password-file", "pw"], "cannot be used together"),
                              (["--deep", "--cert", "c"], "--cert needs --key")):
            with self.subTest(args):
                r = run_quarn("verify", *args, z)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)


class TmuxRun:
    """A shell command run on a real terminal (a detached tmux session) with HOME in the test's
    folder and no password in the environment; typed into and read back from the screen."""

    def __init__(self, test, cmd, tag):
        self.test = test
        self.session = f"quarn-enc-{os.getpid()}-{tag}"
        self.status = test.tmp / f"status-{tag}"
        env = ["env", "-u", "QUARN_PACKAGE_PASSWORD", f"HOME={test.tmp}"]
        full = f"{cmd}; echo $? > '{self.status}'; sleep 30"
        subprocess.run(["tmux", "new-session", "-d", "-s", self.session, "-x", "150", "-y", "50", *env, "sh", "-c",
                        full], check=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["tmux", "kill-session", "-t", self.session], capture_output=True)

    def screen(self):
        return subprocess.run(["tmux", "capture-pane", "-p", "-t", self.session, "-S", "-300"],
                              capture_output=True, text=True).stdout

    def wait_for(self, text, timeout=30.0):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.screen():
                return
            time.sleep(0.1)
        self.test.fail(f"{text!r} did not appear:\n{self.screen()}")

    def type_line(self, text):
        subprocess.run(["tmux", "send-keys", "-t", self.session, "-l", text], check=True)
        subprocess.run(["tmux", "send-keys", "-t", self.session, "Enter"], check=True)

    def assert_status(self, expected):
        end = time.time() + 120
        while not self.status.exists() and time.time() < end:
            time.sleep(0.2)
        self.test.assertEqual(self.status.read_text().strip(), str(expected), self.screen())


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class TerminalPrompt(TempDirTest):
    """The password asked on a real terminal: twice, never echoed, a mismatch refused."""

    def run_in_tmux(self, typed, expect_status):
        src = self.tmp / "src"
        src.mkdir(exist_ok=True)
        (src / "a.txt").write_text("terminal evidence\n")
        cmd = f"'{QUARN_BIN}' --case TTY --source '{src}' --output '{self.tmp}/out' --encrypt"
        with TmuxRun(self, cmd, len(typed)) as t:
            t.wait_for("> Package password:")
            t.type_line(typed[0])
            t.wait_for("> Package password (again):")
            t.type_line(typed[1])
            t.assert_status(expect_status)
            for word in typed:
                self.assertNotIn(word, t.screen())
            return t.screen()

    def test_typed_twice_and_not_echoed(self):
        self.run_in_tmux(["terminal secret 42", "terminal secret 42"], 0)
        z = next((self.tmp / "out").glob("*.zip"))
        t = subprocess.run(["7z", "t", "-pterminal secret 42", str(z)], capture_output=True, text=True)
        self.assertEqual(t.returncode, 0, t.stdout)

    def test_two_different_passwords_are_refused(self):
        shown = self.run_in_tmux(["terminal secret 42", "terminal secret 43"], 1)
        self.assertIn("The two passwords typed differ", shown)
        self.assertFalse((self.tmp / "out").exists())


if __name__ == "__main__":
    unittest.main()
