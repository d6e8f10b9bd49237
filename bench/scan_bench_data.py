"""Writes an IOC-dense synthetic log (web, auth, endpoint, mail and DNS lines) of a given size.

usage: scan_bench_data.py OUTPUT [MIB [PLAIN_SHARE]]   (default 50 MiB, 0.6 plain lines, fixed seed)
"""
import random
import sys

R = random.Random(4242)
AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
    "curl/8.4.0",
]
WORDS = ["login", "logout", "session", "token", "update", "backup", "report", "invoice", "admin", "service",
         "kernel", "daemon", "connection", "timeout", "accepted", "denied", "payload", "beacon", "müller", "straße"]
TLDS = ["com", "net", "org", "io", "xyz", "top", "ru", "cn", "de", "co.uk", "info", "local", "internal", "md"]
USERS = ["root", "admin", "alice", "bob", "svc_backup", "jdoe", "operator"]


def _ip():
    return f"{R.randint(1, 223)}.{R.randint(0, 255)}.{R.randint(0, 255)}.{R.randint(1, 254)}"


def _host():
    parts = [R.choice(WORDS).replace("ü", "u").replace("ß", "ss") + str(R.randint(0, 99)) for _ in range(R.randint(1, 3))]
    return ".".join(parts) + "." + R.choice(TLDS)


def _hexs(n):
    return "%0*x" % (n, R.getrandbits(4 * n))


# Indicators repeat in real logs (the same clients, hosts and files recur), so each kind is
# drawn from a pool of a few thousand values.
WALLETS = ["1" + "".join(R.choice("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz") for _ in range(33))
           for _ in range(500)]
IP_POOL = [_ip() for _ in range(4000)]
HOST_POOL = [_host() for _ in range(2000)]
HEX_POOL = {n: [_hexs(n) for _ in range(3000)] for n in (2, 4, 32, 40, 64)}


def ip():
    return R.choice(IP_POOL)


def host():
    return R.choice(HOST_POOL)


def hexs(n):
    return R.choice(HEX_POOL[n]) if n in HEX_POOL else _hexs(n)


def ts():
    return f"2026-12-{R.randint(1, 28):02d}T{R.randint(0, 23):02d}:{R.randint(0, 59):02d}:{R.randint(0, 59):02d}Z"


def app_line():
    # Ordinary application output: timestamps, counters, dotted names, hexadecimal request ids.
    return (f"{ts()[:-1]}.{R.randint(0, 999):03d}Z {R.choice(['INFO', 'DEBUG', 'WARN'])} worker-{R.randint(1, 32)} "
            f"[req {R.getrandbits(32):08x}] {R.choice(WORDS)}.{R.choice(WORDS)} processed {R.randint(1, 99999)} records "
            f"in {R.random():.3f}s (batch {R.randint(1, 999)}, queue depth {R.randint(0, 64)}) "
            f"module={R.choice(WORDS)}.handler status={R.choice(['ok', 'retry', 'error'])} user={R.choice(WORDS)}")


def line():
    if R.random() < DENSITY_PLAIN:
        return app_line()
    k = R.random()
    if k < 0.35:
        return (f'{ip()} - - [15/Dec/2026:05:{R.randint(0, 59):02d}:{R.randint(0, 59):02d} +0000] '
                f'"GET /{R.choice(WORDS)}.php?id={R.randint(1, 99999)}&u={R.choice(USERS)} HTTP/1.1" '
                f'{R.choice([200, 200, 302, 404, 500])} {R.randint(100, 99999)} "https://{host()}/{R.choice(WORDS)}" '
                f'"{R.choice(AGENTS)}"')
    if k < 0.55:
        return (f"Dec 15 05:{R.randint(0, 59):02d}:{R.randint(0, 59):02d} srv{R.randint(1, 9)} sshd[{R.randint(100, 65000)}]: "
                f"{R.choice(['Failed', 'Accepted'])} password for {R.choice(USERS)} from {ip()} port {R.randint(1024, 65535)} ssh2")
    if k < 0.75:
        return (f"{ts()} host=ws-{R.randint(1, 999):03d} user={R.choice(USERS)} "
                f"proc=C:\\Windows\\System32\\{R.choice(['cmd.exe', 'powershell.exe', 'rundll32.exe'])} "
                f"md5={hexs(32)} sha1={hexs(40)} sha256={hexs(64)} "
                f"key=HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\{R.choice(WORDS)} "
                f"technique=T{R.randint(1000, 1100)}.{R.randint(1, 9):03d} ref=CVE-20{R.randint(10, 26)}-{R.randint(1000, 1100)}")
    if k < 0.88:
        return (f"{ts()} postfix/smtp[{R.randint(100, 65000)}]: to=<{R.choice(USERS)}@{host()}> relay={host()}[{ip()}]:25 "
                f"delay={R.random():.2f} status=sent note=\"call {R.randint(200, 209)}-{R.randint(200, 299)}-{R.randint(1000, 1009)}\" "
                f"card={R.choice(['4111 1111 1111 1111', '5500-0000-0000-0004', '378282246310005'])} {R.choice(WORDS)}")
    mac = ":".join(hexs(2) for _ in range(6))
    v6 = ":".join(hexs(4) for _ in range(8))
    return (f"{ts()} dns query={host()} type=A answer={ip()} aaaa={v6} client_mac={mac} "
            f"wallet={R.choice(WALLETS)} "
            f"ga=UA-{R.randint(1000, 1300)}-{R.randint(1, 9)} {R.choice(WORDS)} {R.choice(WORDS)}")


DENSITY_PLAIN = 0.0


def main():
    global DENSITY_PLAIN
    out = sys.argv[1]
    size = int(float(sys.argv[2]) * 1024 * 1024) if len(sys.argv) > 2 else 50 * 1024 * 1024
    # Share of ordinary lines between the indicator-carrying ones (third argument, default 0.6).
    DENSITY_PLAIN = float(sys.argv[3]) if len(sys.argv) > 3 else 0.6
    n = 0
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        while n < size:
            s = line() + "\n"
            f.write(s)
            n += len(s.encode("utf-8"))


main()
