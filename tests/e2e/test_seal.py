"""Sealing a package so that a recipient can check it: the member checklist, deep
verification of the members inside the ZIP, the detached CMS signature of the sidecar and the
RFC 3161 timestamp, each checked by `quarn verify` and by the stock tools (sha256sum, openssl
cms -verify, openssl ts -verify). Keys, certificates and the TSA are made by openssl here."""
import hashlib
import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

from quarn_e2e import QUARN_BIN, run_quarn, strip_ansi
from seal_support import CA, TSA, openssl

CHECKLIST = "checksums.sha256"


def setUpModule():
    global ROOT, PKI, OTHER, RSA, EC, EXPIRED, STRANGER, TSA_CA, PASS_FILE
    ROOT = Path(tempfile.mkdtemp(prefix="quarn-seal-"))
    PASS_FILE = ROOT / "pass.txt"
    PASS_FILE.write_text("s3cret pass\n")
    PKI = CA(ROOT / "ca", "QUARN Test Root")
    OTHER = CA(ROOT / "other", "Unrelated Root")
    RSA = PKI.signer("RSA Examiner")
    EC = PKI.signer("ECDSA Examiner", kind="ec", passphrase="s3cret pass")
    EXPIRED = PKI.signer("Expired Examiner", expired=True)
    STRANGER = OTHER.signer("Stranger")
    TSA_CA = PKI


def tearDownModule():
    shutil.rmtree(ROOT, ignore_errors=True)


def run_detached(*args, env=None):
    """quarn in a session of its own: there is no terminal to ask on."""
    return subprocess.run([QUARN_BIN, *map(str, args)], env=dict(os.environ, **(env or {})), capture_output=True,
                          text=True, timeout=300, start_new_session=True)


def make_package(folder: Path, *args, env=None, detached=False):
    """A batch run over one small source; returns (CompletedProcess, stdout without colours, zip or None)."""
    src = folder / "src"
    src.mkdir(parents=True, exist_ok=True)
    (src / "auth.log").write_text("Failed password for root from 203.0.113.9\n")
    (src / "notes.txt").write_text("plain notes\n")
    out = folder / "out"
    run = run_detached if detached else run_quarn
    r = run("--case", "S-1", "--source", f"{src}:logs", "--output", out, *args,
            env=dict({"HOME": str(folder)}, **(env or {})))
    zips = list(out.glob("*.zip")) if out.exists() else []
    return r, strip_ansi(r.stdout), zips[0] if zips else None


def stem(zip_path: Path) -> str:
    return str(zip_path)[:-4]


def verify(zip_path, *args):
    r = run_quarn("verify", *args, zip_path)
    return r.returncode, strip_ansi(r.stdout)


def verify_json(zip_path, *args):
    r = run_quarn("verify", "--json", *args, zip_path)
    return r.returncode, json.loads(r.stdout)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_sidecar(zip_path: Path, template: Path):
    """The sidecar of `template` with the hash line made for `zip_path` (as a forger would)."""
    lines = template.read_text().splitlines()
    lines[-1] = f"{sha256_file(zip_path)}  {zip_path.name}"
    zip_path.with_suffix(".sha256").write_text("\n".join(lines) + "\n")


def rebuild(package: Path, dest: Path, change):
    """A copy of `package` in folder `dest` whose members `change` has edited (a dict of member
    name to bytes), with a sidecar that matches the new ZIP."""
    dest.mkdir(parents=True)
    with zipfile.ZipFile(package) as z:
        members = {i.filename: z.read(i) for i in z.infolist()}
    change(members)
    out = dest / package.name
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    write_sidecar(out, package.with_suffix(".sha256"))
    return out


def prefix_of(members):
    return next(n for n in members if n.endswith("/" + CHECKLIST)).split("/")[0] + "/"


def evidence_name(members):
    return next(n for n in members if "/evidence/logs/" in n and n.endswith("auth.log"))


def set_checklist_line(members, rel, digest):
    p = prefix_of(members)
    lines = members[p + CHECKLIST].decode().splitlines()
    lines = [f"{digest}  {rel}" if line.endswith("  " + rel) else line for line in lines]
    members[p + CHECKLIST] = ("\n".join(lines) + "\n").encode()


class Checklist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = ROOT / "checklist"
        r, cls.out, cls.zip = make_package(cls.dir)
        assert r.returncode == 0, cls.out + r.stderr

    def test_sha256sum_checks_every_member_after_unzipping(self):
        unpacked = self.dir / "unpacked"
        with zipfile.ZipFile(self.zip) as z:
            z.extractall(unpacked)
            names = [n for n in z.namelist()]
        top = unpacked / names[0].split("/")[0]
        r = subprocess.run(["sha256sum", "--strict", "-c", CHECKLIST], cwd=top, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        listed = [line.split("  ", 1)[1] for line in (top / CHECKLIST).read_text().splitlines()]
        members = sorted(n.split("/", 1)[1] for n in names if not n.endswith("/" + CHECKLIST))
        self.assertEqual(listed, members)  # every member but itself, sorted
        self.assertEqual(r.stdout.count(": OK"), len(members))
        self.assertIn("sha256sum -c checksums.sha256", (top / "README.txt").read_text())
        self.assertIn("Generated: checksums.sha256", self.out)

    def test_deep_verify_of_an_intact_package(self):
        rc, out = verify(self.zip, "--deep")
        self.assertEqual(rc, 0, out)
        self.assertIn("Manifest and checklist agree on every evidence copy", out)
        self.assertRegex(out, r"Members: \d+ matched, 0 changed, 0 missing, 0 extra, 0 encrypted, 0 unreadable")
        rc, doc = verify_json(self.zip, "--deep")
        self.assertEqual(rc, 0)
        self.assertTrue(doc["verified"])
        self.assertEqual(doc["sidecar"]["status"], "verified")
        deep = doc["deep"]
        self.assertTrue(deep["ok"] and deep["manifest_agrees_with_checklist"])
        evidence = [m for m in deep["members"] if m["path"].startswith("evidence/")]
        self.assertEqual([m["evidence_id"] for m in evidence], ["EVD-000001", "EVD-000002"])
        for m in evidence:  # checked against both lists, by both digests
            self.assertEqual(m["actual_sha256"], m["expected_sha256"])
            self.assertEqual(m["actual_md5"], m["manifest_md5"])

    def damaged(self, name, change):
        return rebuild(self.zip, self.dir / "damaged" / name, change)

    def test_damaged_packages(self):
        planted = b"planted later\n"

        def flip_byte(m):
            n = evidence_name(m)
            m[n] = b"X" + m[n][1:]

        def remove(m):
            del m[prefix_of(m) + "documentation/hash_manifest.txt"]

        def add(m):
            m[prefix_of(m) + "evidence/logs/EVD-000099_planted.txt"] = planted

        def change_with_checklist(m):  # the forger updates the checklist but not the manifest
            flip_byte(m)
            n = evidence_name(m)
            set_checklist_line(m, n.split("/", 1)[1], hashlib.sha256(m[n]).hexdigest())

        def unlist(m):
            p = prefix_of(m)
            lines = [x for x in m[p + CHECKLIST].decode().splitlines() if not x.endswith("  README.txt")]
            m[p + CHECKLIST] = ("\n".join(lines) + "\n").encode()

        cases = [
            ("rebuilt unchanged", lambda m: None, 0, None, []),
            ("evidence byte", flip_byte, 1, "changed", ["CHANGED: evidence/logs/EVD-000001_auth.log"]),
            ("member removed", remove, 1, "missing", ["MISSING: documentation/hash_manifest.txt"]),
            ("member added", add, 1, "extra", ["EXTRA: evidence/logs/EVD-000099_planted.txt"]),
            ("checklist edited", change_with_checklist, 1, "changed",
             ["CHANGED: evidence/logs/EVD-000001_auth.log", "Manifest and checklist disagree"]),
            ("line dropped", unlist, 1, "extra", ["EXTRA: README.txt"]),
        ]
        for name, change, want_rc, status, lines in cases:
            with self.subTest(name):
                z = self.damaged(name, change)
                rc, out = verify(z)  # the sidecar alone is fooled by every rebuilt package
                self.assertEqual(rc, 0, out)
                rc, out = verify(z, "--deep")
                self.assertEqual(rc, want_rc, out)
                for line in lines:
                    self.assertIn(line, out)
                rc, doc = verify_json(z, "--deep")
                self.assertEqual(rc, want_rc)
                self.assertEqual(doc["verified"], want_rc == 0)
                if status:
                    self.assertEqual(doc["deep"]["counts"][status], 1, doc["deep"]["counts"])

        # A changed member is reported with both hashes.
        z = self.dir / "damaged" / "evidence byte" / self.zip.name
        rc, doc = verify_json(z, "--deep")
        m = next(x for x in doc["deep"]["members"] if x["status"] == "changed")
        with zipfile.ZipFile(z) as zz:
            data = zz.read(evidence_name(zz.namelist()))
        self.assertEqual(m["actual_sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(m["actual_md5"], hashlib.md5(data).hexdigest())
        self.assertNotEqual(m["expected_sha256"], m["actual_sha256"])
        self.assertEqual(m["expected_sha256"], m["manifest_sha256"])

    def test_encrypted_member_is_reported_as_encrypted(self):
        # Traditional ZIP encryption (flag bit 0) by zip, AES (method 99) by 7-Zip.
        for tool in ("zip", "7z"):
            with self.subTest(tool):
                work = self.dir / f"enc-{tool}"
                with zipfile.ZipFile(self.zip) as z:
                    target = evidence_name(z.namelist())
                    z.extract(target, work / "files")
                z = rebuild(self.zip, work / "pkg", lambda m: m.pop(target))
                if tool == "zip":
                    cmd = ["zip", "-q", "-P", "pw", str(z), target]
                else:
                    cmd = ["7z", "a", "-tzip", "-mem=AES256", "-ppw", str(z), target]
                subprocess.run(cmd, cwd=work / "files", check=True, capture_output=True)
                write_sidecar(z, self.zip.with_suffix(".sha256"))
                rc, out = verify(z, "--deep")
                self.assertEqual(rc, 1, out)
                self.assertIn("ENCRYPTED: evidence/logs/EVD-000001_auth.log (not opened, so not checked)", out)
                self.assertNotIn("CHANGED", out)
                rc, doc = verify_json(z, "--deep")
                self.assertEqual(doc["deep"]["counts"]["encrypted"], 1)
                self.assertEqual(doc["deep"]["counts"]["changed"], 0)

    def test_member_over_4_gib_is_streamed(self):
        # A sparse source file of 4 GiB + 1 MiB stands in for a large evidence copy; the
        # package is rebuilt around it with matching lists, so deep verify reads all of it.
        big = self.dir / "big.bin"
        with open(big, "wb") as f:
            f.truncate((4 << 30) + (1 << 20))
            f.seek(-5, 2)
            f.write(b"tail!")
        work = self.dir / "big"
        work.mkdir()
        out = work / self.zip.name
        sha, md5 = hashlib.sha256(), hashlib.md5()
        with zipfile.ZipFile(self.zip) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as dst:
            names = src.namelist()
            target = evidence_name(names)
            p = prefix_of(names)
            members = {n: src.read(n) for n in names if n != target}
            with dst.open(target, "w", force_zip64=True) as w, open(big, "rb") as r:
                for block in iter(lambda: r.read(1 << 20), b""):
                    sha.update(block)
                    md5.update(block)
                    w.write(block)
            manifest = json.loads(members[p + "documentation/evidence_manifest.json"])
            item = next(i for i in manifest["evidence_items"] if i["evidence_id"] == "EVD-000001")
            item["sha256"], item["md5"] = sha.hexdigest(), md5.hexdigest()
            members[p + "documentation/evidence_manifest.json"] = json.dumps(manifest, indent=2).encode()
            set_checklist_line(members, target.split("/", 1)[1], sha.hexdigest())
            set_checklist_line(members, "documentation/evidence_manifest.json",
                               hashlib.sha256(members[p + "documentation/evidence_manifest.json"]).hexdigest())
            for n, data in members.items():
                dst.writestr(n, data)
        write_sidecar(out, self.zip.with_suffix(".sha256"))
        big.unlink()
        probe = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:], capture_output=True, text=True);"
                 "print(r.returncode); print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); print(r.stdout)")
        r = subprocess.run([sys.executable, "-c", probe, QUARN_BIN, "verify", "--deep", "--json", str(out)],
                           capture_output=True, text=True, timeout=900)
        rc, peak_kib, text = r.stdout.split("\n", 2)
        self.assertEqual(rc, "0", text + r.stderr)
        doc = json.loads(text)
        m = next(x for x in doc["deep"]["members"] if x["path"] == target.split("/", 1)[1])
        self.assertEqual((m["status"], m["actual_md5"]), ("matched", md5.hexdigest()))
        self.assertLess(int(peak_kib), 64 * 1024)  # a 4 GiB member costs no more than a block


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = ROOT / "signing"
        cls.pass_file = PASS_FILE
        r, cls.out, cls.zip = make_package(cls.dir / "rsa", "--sign-key", RSA[0], "--sign-cert", RSA[1])
        assert r.returncode == 0, cls.out + r.stderr

    def openssl_verify(self, zip_path, ca, p7s=None):
        return subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                               p7s or stem(zip_path) + ".sha256.p7s", "-content", stem(zip_path) + ".sha256",
                               "-CAfile", ca, "-out", os.devnull], capture_output=True, text=True).returncode

    def fingerprint(self, cert):
        text = openssl("x509", "-in", cert, "-noout", "-fingerprint", "-sha256").decode()
        return text.strip().split("=", 1)[1]

    def check_signed(self, zip_path, out, signer):
        p7s = Path(stem(zip_path) + ".sha256.p7s")
        self.assertTrue(p7s.is_file())
        self.assertIn(f"Signature file:   {p7s}", out)
        self.assertEqual(self.openssl_verify(zip_path, PKI.cert), 0)
        rc, text = verify(zip_path, "--ca-file", PKI.cert)
        self.assertEqual(rc, 0, text)
        self.assertIn("SIGNATURE VALID - sidecar signed by", text)
        self.assertIn(self.fingerprint(signer[1]), text)
        with zipfile.ZipFile(zip_path) as z:
            log = json.loads(z.read(next(n for n in z.namelist() if n.endswith("documentation/chain_of_custody.json"))))
        actions = [e["action"] for e in log]
        entry = next(e for e in log if e["action"] == "PACKAGE_SIGNER")
        self.assertIn(self.fingerprint(signer[1]), entry["description"])
        self.assertLess(actions.index("IOC_SCAN_COMPLETE"), actions.index("PACKAGE_SIGNER"))

    def test_rsa_and_ecdsa_signers_with_each_passphrase_source(self):
        self.check_signed(self.zip, self.out, RSA)
        cases = [
            ("pass file", ["--sign-pass-file", self.pass_file], {}),
            ("environment", [], {"QUARN_SIGN_PASSPHRASE": "s3cret pass"}),
        ]
        for name, extra, env in cases:
            with self.subTest(name):
                r, out, z = make_package(self.dir / name.replace(" ", "_"), "--sign-key", EC[0], "--sign-cert",
                                         EC[1], *extra, env=env, detached=True)
                self.assertEqual(r.returncode, 0, out + r.stderr)
                self.check_signed(z, out, EC)
                self.assertNotIn("s3cret", out + r.stderr)

    def test_passphrase_asked_on_the_terminal_without_echo(self):
        folder = self.dir / "tty"
        src = folder / "src"
        src.mkdir(parents=True)
        (src / "a.txt").write_text("evidence\n")
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(QUARN_BIN, [QUARN_BIN, "--case", "T-1", "--source", str(src), "--output", str(folder / "out"),
                                 "--sign-key", str(EC[0]), "--sign-cert", str(EC[1])])
        seen = b""
        while b"Passphrase for" not in seen:
            ready, _, _ = select.select([fd], [], [], 60)
            if not ready:  # no prompt came: end the child rather than wait forever
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                self.fail("no passphrase prompt: " + seen.decode(errors="replace"))
            seen += os.read(fd, 1024)
        os.write(fd, b"s3cret pass\n")
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        _, status = os.waitpid(pid, 0)
        text = strip_ansi(seen.decode(errors="replace"))
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, text)
        self.assertNotIn("s3cret", text)
        z = next((folder / "out").glob("*.zip"))
        self.check_signed(z, text, EC)

    def test_unusable_signing_keys_stop_before_any_work(self):
        bad_pass = ROOT / "bad_pass.txt"
        bad_pass.write_text("wrong\n")
        cases = [
            ("wrong passphrase", [EC[0], EC[1], "--sign-pass-file", bad_pass], "wrong passphrase?"),
            ("no passphrase and no terminal", [EC[0], EC[1]], "there is no terminal"),
            ("key of another certificate", [RSA[0], EC[1]], "does not belong to the certificate"),
            ("expired certificate", [EXPIRED[0], EXPIRED[1]], "expired on"),
            ("missing key file", [ROOT / "none.key", RSA[1]], "No such file or directory"),
        ]
        for name, (key, cert, *extra), message in cases:
            with self.subTest(name):
                folder = self.dir / "bad" / name.replace(" ", "_")
                r, out, z = make_package(folder, "--sign-key", key, "--sign-cert", cert, *extra,
                                         detached=True)
                self.assertEqual(r.returncode, 1, out)
                self.assertIn("Cannot sign with this key: ", out)
                self.assertIn(message, out)
                self.assertNotIn("Hashing:", out)
                self.assertFalse((folder / "out").exists() and any((folder / "out").iterdir()))

    def test_option_errors(self):
        cases = [
            (["--sign-key", RSA[0]], "--sign-key and --sign-cert go together"),
            (["--sign-cert", RSA[1]], "--sign-key and --sign-cert go together"),
            (["--sign-pass-file", self.pass_file], "--sign-pass-file needs --sign-key and --sign-cert"),
            (["--sign-chain", PKI.cert], "--sign-chain needs --sign-key and --sign-cert"),
            (["--tsa-url", "ftp://127.0.0.1/"], "--tsa-url must be an http:// or https:// URL"),
        ]
        for args, message in cases:
            with self.subTest(message):
                r, out, z = make_package(self.dir / "opts", *args)
                self.assertEqual(r.returncode, 2, out + r.stderr)
                self.assertIn(message, r.stderr)

    def copy(self, name, sidecar_from=None, p7s_from=None):
        d = self.dir / "copies" / name
        d.mkdir(parents=True)
        z = d / self.zip.name
        shutil.copy2(self.zip, z)
        shutil.copy2(sidecar_from or self.zip.with_suffix(".sha256"), z.with_suffix(".sha256"))
        shutil.copy2(p7s_from or stem(self.zip) + ".sha256.p7s", stem(z) + ".sha256.p7s")
        return z

    def test_signature_failures_are_each_told(self):
        # Without a CA the signer is named but not trusted; integrity still verifies.
        rc, out = verify(self.zip)
        self.assertEqual(rc, 0, out)
        self.assertIn("SIGNATURE MATCHES, SIGNER UNTRUSTED - signed by O=QUARN Test,CN=RSA Examiner", out)
        self.assertIn(self.fingerprint(RSA[1]), out)
        rc, doc = verify_json(self.zip)
        self.assertEqual((rc, doc["signature"]["status"]), (0, "untrusted"))
        self.assertEqual(doc["signature"]["signer_fingerprint_sha256"], self.fingerprint(RSA[1]))

        # The sidecar changed in a comment line (its hash line still matches the ZIP).
        edited = self.dir / "edited.sha256"
        edited.write_text(self.zip.with_suffix(".sha256").read_text().replace("# Case: S-1", "# Case: S-2"))
        changed = self.copy("changed-sidecar", sidecar_from=edited)
        # A signature made by the stranger's CA, and one made by an expired signer, with openssl.
        stranger_p7s, expired_p7s = self.dir / "stranger.p7s", self.dir / "expired.p7s"
        for signer, p7s in ((STRANGER, stranger_p7s), (EXPIRED, expired_p7s)):
            openssl("cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-in", self.zip.with_suffix(".sha256"),
                    "-signer", signer[1], "-inkey", signer[0], "-out", p7s)
        # The signature of another package's sidecar.
        r, out, other = make_package(self.dir / "second", "--sign-key", RSA[0], "--sign-cert", RSA[1])
        cases = [
            ("changed sidecar", changed, PKI.cert, "SIGNATURE FAILURE", "mismatch"),
            ("another file's signature", self.copy("other", p7s_from=stem(other) + ".sha256.p7s"), PKI.cert,
             "SIGNATURE FAILURE", "mismatch"),
            ("CA that did not issue the signer", self.zip, OTHER.cert, "SIGNATURE NOT TRUSTED", "invalid_chain"),
            ("signer from another CA", self.copy("stranger", p7s_from=stranger_p7s), PKI.cert,
             "SIGNATURE NOT TRUSTED", "invalid_chain"),
            ("expired signer", self.copy("expired", p7s_from=expired_p7s), PKI.cert, "certificate has expired",
             "invalid_chain"),
        ]
        for name, z, ca, line, status in cases:
            with self.subTest(name):
                rc, out = verify(z, "--ca-file", ca)
                self.assertEqual(rc, 1, out)
                self.assertIn(line, out)
                rc, doc = verify_json(z, "--ca-file", ca)
                self.assertEqual((rc, doc["signature"]["status"], doc["verified"]), (1, status, False))
                self.assertNotEqual(self.openssl_verify(z, ca), 0)

        # A CA file given where there is no signature is a failure too.
        bare = self.dir / "bare"
        bare.mkdir()
        shutil.copy2(self.zip, bare / self.zip.name)
        shutil.copy2(self.zip.with_suffix(".sha256"), bare / self.zip.with_suffix(".sha256").name)
        rc, out = verify(bare / self.zip.name, "--ca-file", PKI.cert)
        self.assertEqual(rc, 1, out)
        self.assertIn("SIGNATURE MISSING", out)

    def test_rebuilt_package_with_a_new_sidecar_fails_the_signature(self):
        def flip(m):
            n = evidence_name(m)
            m[n] = b"X" + m[n][1:]

        z = rebuild(self.zip, self.dir / "forged", flip)
        shutil.copy2(stem(self.zip) + ".sha256.p7s", stem(z) + ".sha256.p7s")
        rc, out = verify(z, "--ca-file", PKI.cert)
        self.assertEqual(rc, 1, out)
        self.assertIn("INTEGRITY VERIFIED - hash matches sidecar file", out)
        self.assertIn("SIGNATURE FAILURE", out)


class WithTSA(unittest.TestCase):
    """A test class with a running TSA in cls.tsa, its files under ROOT / cls.folder."""
    folder = "tsa"

    @classmethod
    def setUpClass(cls):
        cls.dir = ROOT / cls.folder
        cls.tsa = TSA(cls.dir / "authority", TSA_CA)
        cls.tsa.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.tsa.__exit__(None, None, None)


class Timestamps(WithTSA):
    def setUp(self):
        self.tsa.mode = "good"

    def openssl_ts_verify(self, tsr, data):
        return subprocess.run(["openssl", "ts", "-verify", "-in", tsr, "-data", data, "-CAfile", TSA_CA.cert],
                              capture_output=True, text=True).returncode

    def test_unsigned_package_stamps_the_zip(self):
        r, out, z = make_package(self.dir / "plain", "--tsa-url", self.tsa.url)
        self.assertEqual(r.returncode, 0, out + r.stderr)
        tsr = Path(stem(z) + ".tsr")
        self.assertIn(f"Timestamp file:   {tsr}", out)
        self.assertEqual(self.openssl_ts_verify(tsr, z), 0)
        rc, text = verify(z, "--tsa-ca-file", TSA_CA.cert)
        self.assertEqual(rc, 0, text)
        self.assertRegex(text, r"TIMESTAMP VALID - the package existed at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
                               r"\(TSA: O=QUARN Test,CN=Test TSA\)")
        rc, doc = verify_json(z, "--tsa-ca-file", TSA_CA.cert)
        self.assertEqual(doc["timestamp"]["imprint_sha256"], sha256_file(z))
        # The request carries the package's hash, a nonce and certReq, and nothing else.
        ctype, body = self.tsa.requests[-1]
        self.assertEqual(ctype, "application/timestamp-query")
        query = openssl("ts", "-query", "-in", "/dev/stdin", "-text", input=body).decode()
        self.assertIn("Hash Algorithm: sha256", query)
        self.assertIn("Certificate required: yes", query)
        self.assertRegex(query, r"Nonce: 0x[0-9A-F]+")
        self.assertIn("Policy OID: unspecified", query)
        digest = "".join(re.findall(r"- ((?:[0-9a-f]{2}[ -]){1,16})", query)).replace(" ", "").replace("-", "")
        self.assertEqual(digest, sha256_file(z))
        self.assertLess(len(body), 100)

    def test_signed_package_stamps_the_signature(self):
        r, out, z = make_package(self.dir / "signed", "--sign-key", RSA[0], "--sign-cert", RSA[1], "--tsa-url",
                                 self.tsa.url)
        self.assertEqual(r.returncode, 0, out + r.stderr)
        p7s, tsr = stem(z) + ".sha256.p7s", stem(z) + ".tsr"
        self.assertEqual(self.openssl_ts_verify(tsr, p7s), 0)
        self.assertNotEqual(self.openssl_ts_verify(tsr, z), 0)
        rc, text = verify(z, "--deep", "--ca-file", PKI.cert, "--tsa-ca-file", TSA_CA.cert)
        self.assertEqual(rc, 0, text)
        self.assertIn("TIMESTAMP VALID - the signature existed at", text)
        rc, doc = verify_json(z, "--ca-file", PKI.cert, "--tsa-ca-file", TSA_CA.cert)
        self.assertEqual((doc["signature"]["status"], doc["timestamp"]["status"]), ("valid", "valid"))
        self.assertEqual(doc["timestamp"]["stamped_file"], Path(p7s).name)

        # A token for another hash, and a TSA no CA file vouches for.
        r, out, other = make_package(self.dir / "other", "--tsa-url", self.tsa.url)
        shutil.copy2(stem(other) + ".tsr", tsr)
        rc, text = verify(z, "--ca-file", PKI.cert)
        self.assertEqual(rc, 1, text)
        self.assertIn("TIMESTAMP FAILURE", text)
        self.assertIn("the token is for another hash", text)
        rc, text = verify(other, "--tsa-ca-file", OTHER.cert)
        self.assertEqual(rc, 1, text)
        rc, doc = verify_json(other, "--tsa-ca-file", OTHER.cert)
        self.assertEqual(doc["timestamp"]["status"], "invalid_signature")

    def test_a_missing_timestamp_leaves_a_valid_package_and_status_3(self):
        closed = f"http://127.0.0.1:{free_closed_port()}/tsa"
        cases = [
            ("refused", "refuse", self.tsa.url, "the TSA refused the request (PKIStatus 2)"),
            ("another imprint", "other", self.tsa.url, "the TSA's token does not answer this request"),
            ("no TSA listening", "good", closed, "cannot reach the TSA"),
            ("never answers", "silent", self.tsa.url, "the TSA did not answer within 30 seconds"),
        ]
        for name, mode, url, reason in cases:
            with self.subTest(name):
                self.tsa.mode = mode
                r, out, z = make_package(self.dir / "missing" / name.replace(" ", "_"), "--tsa-url", url)
                self.assertEqual(r.returncode, 3, out + r.stderr)
                self.assertIn("Timestamp missing: " + reason, out)
                self.assertIn("Timestamp:        missing (" + reason, out)
                self.assertIn("Package sealed, but without the trusted timestamp asked for", out)
                self.assertFalse(Path(stem(z) + ".tsr").exists())
                rc, text = verify(z, "--deep")
                self.assertEqual(rc, 0, text)
                rc, text = verify(z, "--tsa-ca-file", TSA_CA.cert)
                self.assertEqual(rc, 1, text)
                self.assertIn("TIMESTAMP MISSING", text)


class FrontEnds(WithTSA):
    """The guided mode and the web interface take the same sealing options as the batch run."""
    folder = "front"

    def check_sealed(self, zip_path):
        self.assertTrue(Path(stem(zip_path) + ".sha256.p7s").is_file())
        self.assertTrue(Path(stem(zip_path) + ".tsr").is_file())
        rc, doc = verify_json(zip_path, "--deep", "--ca-file", PKI.cert, "--tsa-ca-file", TSA_CA.cert)
        self.assertEqual(rc, 0, doc)
        self.assertEqual((doc["signature"]["status"], doc["timestamp"]["status"], doc["deep"]["ok"]),
                         ("valid", "valid", True))

    def test_guided_mode(self):
        src = self.dir / "guided" / "src"
        src.mkdir(parents=True)
        (src / "a.log").write_text("guided evidence\n")
        out = self.dir / "guided" / "out"
        answers = ["G-1", "Guided", "", "", "", "", "", "", str(src), "logs", "done", "", "", "", "", str(out), "no", "", "y"]
        r = run_quarn("--interactive", "--sign-key", EC[0], "--sign-cert", EC[1], "--sign-pass-file",
                      PASS_FILE, "--tsa-url", self.tsa.url,
                      input="\n".join(answers) + "\n", env={"HOME": str(self.dir / "guided")})
        text = strip_ansi(r.stdout)
        self.assertEqual(r.returncode, 0, text + r.stderr)
        self.assertIn("Signature file:", text)
        self.check_sealed(next(out.glob("*.zip")))

    def test_web_interface(self):
        from web_e2e import WebServer
        srv = WebServer(extra_args=["--sign-key", str(RSA[0]), "--sign-cert", str(RSA[1]), "--tsa-url", self.tsa.url])
        with srv:
            srv.api("/api/case", {"case_number": "W-1", "examiner": "Ann"})
            srv.upload([("auth.log", b"Failed password for admin from 203.0.113.77\n")], category="logs")
            out = srv.root / "packages"
            srv.api("/api/package/generate", {"output_dir": str(out)})
            st = srv.wait_status()
            self.assertEqual((st["state"], st["message"]), ("complete", "Package generated successfully!"), st)
            self.check_sealed(Path(st["zip_path"]))

            self.tsa.mode = "refuse"  # a missing timestamp is a warning of the run
            srv.api("/api/package/generate", {"output_dir": str(out)})
            st = srv.wait_status()
            self.tsa.mode = "good"
            self.assertEqual(st["state"], "complete", st)
            self.assertTrue(any(w.startswith("Timestamp missing: the TSA refused") for w in st["warnings"]), st)

    def test_web_downloads_of_the_signature_and_timestamp(self):
        """What the Package Ready card offers is enough for a recipient to check the package
        with openssl alone: the ZIP, its sidecar, the signature and the timestamp, as downloaded."""
        from web_e2e import WebServer
        srv = WebServer(extra_args=["--sign-key", str(RSA[0]), "--sign-cert", str(RSA[1]), "--tsa-url", self.tsa.url])
        with srv:
            for path in ("/download/p7s", "/download/tsr", "/download/p7m"):
                r = srv.get(path)
                self.assertEqual((r.status, r.json()), (404, {"error": "No package available"}), path)
            srv.api("/api/case", {"case_number": "W-2", "examiner": "Ann"})
            srv.upload([("auth.log", b"Failed password for admin from 203.0.113.77\n")], category="logs")
            srv.api("/api/package/generate", {"output_dir": str(srv.root / "packages")})
            st = srv.wait_status()
            self.assertEqual(st["state"], "complete", st)
            name = st["zip_name"][:-4]
            self.assertEqual(list(st), ["state", "progress", "message", "zip_path", "zip_name", "zip_size",
                                        "zip_sha256", "signature_name", "timestamp_name"])
            self.assertEqual((st["signature_name"], st["timestamp_name"]), (name + ".sha256.p7s", name + ".tsr"))

            got = self.dir / "received"
            got.mkdir()
            for path, file in (("/download/package", name + ".zip"), ("/download/sha256", name + ".sha256"),
                               ("/download/p7s", name + ".sha256.p7s"), ("/download/tsr", name + ".tsr")):
                r = srv.get(path)
                self.assertEqual(r.status, 200, path)
                self.assertEqual(r.header("Content-Disposition"), f"attachment; filename=\"{file}\"; "
                                 f"filename*=UTF-8''{file}", path)
                self.assertEqual(r.body, (Path(st["zip_path"]).parent / file).read_bytes(), path)
                (got / file).write_bytes(r.body)
            for path in ("/download/p7s", "/download/tsr"):
                self.assertEqual(srv.get(path).header("Content-Type"), "application/octet-stream", path)
                self.assertEqual(srv.get(path, auth=False).status, 401, path)
            r = srv.get("/download/p7m")
            self.assertEqual((r.status, r.json()), (404, {"error": "Key envelope not found"}))

            zip_file = got / (name + ".zip")
            check = subprocess.run(["sha256sum", "-c", name + ".sha256"], cwd=got, capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            cms = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                  got / (name + ".sha256.p7s"), "-content", got / (name + ".sha256"),
                                  "-CAfile", PKI.cert, "-out", os.devnull], capture_output=True, text=True)
            self.assertEqual(cms.returncode, 0, cms.stderr)
            ts = subprocess.run(["openssl", "ts", "-verify", "-in", got / (name + ".tsr"), "-data",
                                 got / (name + ".sha256.p7s"), "-CAfile", TSA_CA.cert], capture_output=True, text=True)
            self.assertEqual(ts.returncode, 0, ts.stdout + ts.stderr)
            rc, text = verify(zip_file, "--deep", "--ca-file", PKI.cert, "--tsa-ca-file", TSA_CA.cert)
            self.assertEqual(rc, 0, text)


def free_closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


if __name__ == "__main__":
    unittest.main()
