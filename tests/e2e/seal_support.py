"""Test PKI and a time-stamping authority for the sealing tests, all made with the openssl
command line: certificate authorities, RSA and ECDSA signers (one expired, one from another
CA), a TSA certificate, and `openssl ts -reply` behind a small HTTP responder on 127.0.0.1."""
import http.server
import subprocess
import threading
import time
from pathlib import Path


def openssl(*args, input=None):
    r = subprocess.run(["openssl", *map(str, args)], input=input, capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(map(str, args))}: {r.stderr.decode(errors='replace')}")
    return r.stdout


CA_CONF = """
[ ca ]
default_ca = local
[ local ]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}/issued
serial = {dir}/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
commonName = supplied
organizationName = optional
[ signer ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ tsa ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = critical,timeStamping
[ intermediate ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
"""


class CA:
    """A certificate authority in `folder`, self-signed, that issues certificates with `openssl ca`."""

    def __init__(self, folder: Path, name: str, parent=None):
        self.dir = folder
        (folder / "issued").mkdir(parents=True)
        (folder / "index.txt").write_text("")
        (folder / "serial").write_text("1000\n")
        (folder / "ca.cnf").write_text(CA_CONF.format(dir=folder))
        self.key = folder / "ca.key"
        self.cert = folder / "ca.pem"
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", self.key)
        if parent is None:
            openssl("req", "-new", "-x509", "-key", self.key, "-out", self.cert, "-days", "3650", "-subj",
                    f"/CN={name}/O=QUARN Test", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        else:
            parent.issue(self.key, self.cert, name, "intermediate")

    def issue(self, key: Path, cert: Path, name: str, extensions="signer", start=None, end=None):
        csr = cert.with_suffix(".csr")
        openssl("req", "-new", "-key", key, "-out", csr, "-subj", f"/CN={name}/O=QUARN Test")
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "365"]
        openssl("ca", "-batch", "-config", self.dir / "ca.cnf", "-cert", self.cert, "-keyfile", self.key,
                "-extensions", extensions, "-in", csr, "-out", cert, "-notext", *dates)

    def signer(self, name: str, kind="rsa", passphrase=None, expired=False, extensions="signer"):
        """Makes a key and a certificate; returns (key path, certificate path)."""
        stem = name.lower().replace(" ", "_")
        key = self.dir / f"{stem}.key"
        cert = self.dir / f"{stem}.pem"
        algo = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if kind == "rsa" else \
            ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
        enc = ["-aes-256-cbc", "-pass", f"pass:{passphrase}"] if passphrase else []
        openssl("genpkey", *algo, *enc, "-out", key)
        plain = key
        if passphrase:
            plain = self.dir / f"{stem}.plain.key"
            openssl("pkey", "-in", key, "-passin", f"pass:{passphrase}", "-out", plain)
        if expired:
            self.issue(plain, cert, name, extensions, "20200101000000Z", "20210101000000Z")
        else:
            self.issue(plain, cert, name, extensions)
        return key, cert


# Two sections that differ in the digests they accept: "refuse" rejects every SHA-256 request.
TSA_SECTION = """
[ {name} ]
serial = {dir}/tsa_serial
signer_cert = {cert}
signer_key = {key}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = {digests}
accuracy = secs:1
ess_cert_id_alg = sha256
certs = {cert}
"""


class TSA:
    """`openssl ts -reply` behind an HTTP responder on 127.0.0.1. `mode` says how it answers:
    "good", "refuse" (a failure status), "other" (a token for another imprint), "silent"
    (never answers)."""

    def __init__(self, folder: Path, ca: CA):
        self.dir = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.key, self.cert = ca.signer("Test TSA", kind="ec", extensions="tsa")
        (folder / "tsa_serial").write_text("01\n")
        self.conf = folder / "tsa.cnf"
        self.conf.write_text("[ tsa ]\ndefault_tsa = good\n" + "".join(
            TSA_SECTION.format(name=name, digests=digests, dir=folder, cert=self.cert, key=self.key)
            for name, digests in (("good", "sha256, sha384, sha512"), ("refuse", "sha1"))))
        self.mode = "good"
        self.requests = []
        self._server = None

    def reply(self, query: bytes) -> bytes:
        qfile = self.dir / "query.tsq"
        qfile.write_bytes(query)
        if self.mode == "other":
            openssl("ts", "-query", "-digest", "00" * 32, "-sha256", "-cert", "-out", qfile)
        section = "refuse" if self.mode == "refuse" else "good"
        return openssl("ts", "-reply", "-config", self.conf, "-section", section, "-queryfile", qfile)

    def __enter__(self):
        tsa = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                tsa.requests.append((self.headers.get("Content-Type"), body))
                if tsa.mode == "silent":
                    time.sleep(40)
                    return
                answer = tsa.reply(body)
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/tsa"
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
