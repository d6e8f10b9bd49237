#!/usr/bin/env python3
"""Generates the benchmark corpora (deterministic, seeded).

  make_corpus.py mixed DIR   about 1 GiB: two files of several hundred MiB (log text and random
                             bytes) and medium files of both kinds
  make_corpus.py small DIR   10,000 files of 1-20 KiB in nested folders
  make_corpus.py dense DIR [MIB]
                             the mixed corpus's shape scaled to MIB (default 1024), but every
                             log line draws fresh indicators (addresses, hashes, domains, URLs,
                             e-mail addresses), as in firewall, proxy, mail logs and hash lists
                             of a whole disk: millions of distinct indicators (about 3 million
                             at 1 GiB), where the other corpora hold a few thousand
"""
import os
import random
import sys
from pathlib import Path

MIB = 1 << 20
# Clients recur in real logs: every block draws its addresses from one pool of a few thousand.
_POOL_RNG = random.Random(7)
ADDRESSES = [f"{_POOL_RNG.randint(1, 223)}.{_POOL_RNG.randint(0, 255)}.{_POOL_RNG.randint(0, 255)}."
             f"{_POOL_RNG.randint(1, 254)}" for _ in range(4000)]


def log_block(rng: random.Random, size: int) -> bytes:
    """Log lines with recurring client addresses and varying users, URLs and counters."""
    users = ["root", "admin", "deploy", "backup", "www-data", "jsmith", "mlopez", "svc_sql"]
    verbs = ["GET", "POST", "PUT", "DELETE"]
    paths = ["/index.html", "/api/v1/login", "/api/v1/users", "/wp-login.php", "/static/app.js",
             "/uploads/img_{n}.png", "/search?q={n}", "/download/report_{n}.pdf"]
    hosts = ["web01", "web02", "db01", "fw-edge", "mail"]
    out = []
    total = 0
    while total < size:
        kind = rng.random()
        ip = rng.choice(ADDRESSES)
        ts = f"2026-03-{rng.randint(1, 28):02d}T{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}Z"
        if kind < 0.5:
            p = rng.choice(paths).format(n=rng.randint(1, 99999))
            line = (f'{ip} - - [{ts}] "{rng.choice(verbs)} {p} HTTP/1.1" {rng.choice([200, 200, 302, 404, 500])} '
                    f'{rng.randint(100, 90000)} "-" "Mozilla/5.0 (X11; Linux x86_64) session={rng.getrandbits(48):012x}"\n')
        elif kind < 0.8:
            line = (f"{ts} {rng.choice(hosts)} sshd[{rng.randint(1000, 65000)}]: "
                    f"{rng.choice(['Failed password', 'Accepted publickey', 'Invalid user'])} for "
                    f"{rng.choice(users)} from {ip} port {rng.randint(1024, 65535)} ssh2\n")
        else:
            line = (f"{ts} {rng.choice(hosts)} kernel: [UFW {rng.choice(['BLOCK', 'ALLOW'])}] IN=eth0 OUT= "
                    f"SRC={ip} DST=10.0.{rng.randint(0, 9)}.{rng.randint(1, 254)} LEN={rng.randint(40, 1500)} "
                    f"PROTO=TCP SPT={rng.randint(1024, 65535)} DPT={rng.choice([22, 80, 443, 3389, 4444])}\n")
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def write_text(path: Path, size: int, rng: random.Random):
    # A few distinct blocks reused in shuffled order keep generation fast and the text varied.
    blocks = [log_block(rng, MIB) for _ in range(8)]
    with open(path, "wb") as f:
        written = 0
        while written < size:
            b = rng.choice(blocks)[: size - written]
            f.write(b)
            written += len(b)


def write_random(path: Path, size: int):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))
        f.write(os.urandom(size % MIB))


def mixed(root: Path):
    rng = random.Random(1)
    (root / "logs").mkdir(parents=True, exist_ok=True)
    (root / "images").mkdir(parents=True, exist_ok=True)
    write_text(root / "logs" / "big_access.log", 320 * MIB, rng)
    write_random(root / "images" / "disk_fragment.dd", 320 * MIB)
    for i in range(16):
        write_text(root / "logs" / f"server_{i:02d}.log", 8 * MIB, rng)
    for i in range(16):
        write_random(root / "images" / f"blob_{i:02d}.bin", 16 * MIB)


def small(root: Path):
    rng = random.Random(2)
    text = log_block(rng, 4 * MIB)
    for i in range(10000):
        d = root / f"d{i % 10}" / f"s{(i // 10) % 10}" / f"t{(i // 100) % 10}"
        d.mkdir(parents=True, exist_ok=True)
        size = rng.randint(1024, 20 * 1024)
        if i % 3 == 0:
            data = os.urandom(size)
        else:
            start = rng.randint(0, len(text) - size)
            data = text[start:start + size]
        (d / f"file_{i:05d}.{'bin' if i % 3 == 0 else 'log'}").write_bytes(data)


TLDS = ["com", "net", "org", "io", "ru", "info", "biz", "xyz", "top", "cn"]
ALPHABET = "abcdefghijklmnopqrstuvwxyz234567"


def label(bits: int, n: int) -> str:
    """n letters of a fresh name, five bits each."""
    return "".join(ALPHABET[(bits >> (5 * k)) & 31] for k in range(n))


def dense_line(rng: random.Random) -> str:
    """One log line whose indicators are all new: one draw of 256 bits feeds them."""
    r = rng.getrandbits(256)
    ip = f"{(r & 0xff) % 223 + 1}.{(r >> 8) & 0xff}.{(r >> 16) & 0xff}.{(r >> 24) % 254 + 1}"
    dst = f"{(r >> 32) % 223 + 1}.{(r >> 40) & 0xff}.{(r >> 48) & 0xff}.{(r >> 56) % 254 + 1}"
    domain = f"{label(r >> 64, 10)}.{TLDS[(r >> 120) % len(TLDS)]}"
    user = label(r >> 128, 7)
    ts = f"2026-03-{(r >> 200) % 28 + 1:02d}T{(r >> 210) % 24:02d}:{(r >> 216) % 60:02d}:{(r >> 222) % 60:02d}Z"
    kind = (r >> 250) % 6
    if kind == 0:
        return (f"{ts} fw-edge kernel: [UFW BLOCK] IN=eth0 OUT= SRC={ip} DST={dst} LEN={(r >> 140) % 1400 + 40} "
                f"PROTO=TCP SPT={(r >> 152) % 60000 + 1024} DPT=443\n")
    if kind == 1:
        return (f'{ip} - - [{ts}] "GET http://{domain}/{label(r >> 160, 8)}/index.php?id={(r >> 100) % 99999} '
                f'HTTP/1.1" 200 {(r >> 140) % 90000} user={user}@{domain}\n')
    if kind == 2:
        return f"{r:064x}  /mnt/evidence/{label(r >> 170, 6)}/{label(r >> 180, 8)}.dll\n"
    if kind == 3:
        return (f"{ts} mail postfix/smtp[{(r >> 140) % 60000 + 1000}]: {(r >> 160) & 0xffffffffff:010X}: "
                f"to=<{user}@{domain}>, relay=mx.{domain}[{ip}]:25, status=sent\n")
    if kind == 4:
        h = rng.getrandbits(288)
        return f"{ts} edr sample md5={h >> 160:032x} sha1={h & ((1 << 160) - 1):040x} host={ip}\n"
    return (f"{ts} dns query {label(r >> 140, 6)}.{domain} from {ip} "
            f"v6=2001:{(r >> 160) & 0xffff:x}:{(r >> 176) & 0xffff:x}:{(r >> 192) & 0xffff:x}::{(r >> 208) & 0xffff:x}\n")


def write_dense(path: Path, size: int, rng: random.Random):
    with open(path, "w") as f:
        written = 0
        lines = []
        while written < size:
            line = dense_line(rng)
            lines.append(line)
            written += len(line)
            if len(lines) == 4096:
                f.write("".join(lines))
                lines.clear()
        f.write("".join(lines))


def dense(root: Path, mib: int = 1024):
    """The mixed corpus scaled to `mib`: a large log and a disk fragment of 5/16 each, and 8 MiB
    logs and 16 MiB blobs, one of each per 64 MiB; every log line with fresh indicators."""
    rng = random.Random(3)
    (root / "logs").mkdir(parents=True, exist_ok=True)
    (root / "images").mkdir(parents=True, exist_ok=True)
    big = max(1, mib * 5 // 16) * MIB
    write_dense(root / "logs" / "big_access.log", big, rng)
    write_random(root / "images" / "disk_fragment.dd", big)
    for i in range(max(1, round(mib / 64))):
        write_dense(root / "logs" / f"server_{i:02d}.log", 8 * MIB, rng)
        write_random(root / "images" / f"blob_{i:02d}.bin", 16 * MIB)


if __name__ == "__main__":
    kind, target = sys.argv[1], Path(sys.argv[2])
    if kind == "dense":
        dense(target, int(sys.argv[3]) if len(sys.argv) > 3 else 1024)
    else:
        {"mixed": mixed, "small": small}[kind](target)
