"""Scan benchmark: scan_text against Python 3 re and ripgrep (rg -j1 -o -P), one thread each.

usage: python3 bench/scan_bench.py [--build-dir DIR] [--mib 50] [--data FILE]
Builds bench/scan_bench.cpp (the `scan_bench` target of the CMake build in DIR, default build), writes the
synthetic log if needed, and prints CPU seconds, MB/s and the speed-up ratios. CPU time is used
throughout so that other load on the machine does not distort the comparison.
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KEYWORDS = ["admin", "password", "failed", "beacon", "payload", "powershell", "evil.com", "svc_backup", "straße", "token"]


def patterns():
    src = open(os.path.join(ROOT, "src/selectors/ioc_patterns.cpp"), encoding="utf-8").read()
    return re.findall(r'\{\.type = "(\w+)",\s*\.pattern =\s*R"\((.*?)\)",', src, re.S)


def child_cpu(cmd, **kw):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.run(cmd, check=True, **kw)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), proc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--mib", type=float, default=50)
    ap.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "quarn_scan_bench.log"))
    ap.add_argument("--plain", type=float, default=0.6, help="share of lines without indicators")
    ap.add_argument("--skip-python", action="store_true")
    args = ap.parse_args()

    if not os.path.exists(args.data):
        subprocess.run([sys.executable, os.path.join(HERE, "scan_bench_data.py"), args.data, str(args.mib),
                        str(args.plain)], check=True)
    subprocess.run(["cmake", "--build", args.build_dir, "--target", "scan_bench"], check=True)
    exe = os.path.join(args.build_dir, "bench", "scan_bench")

    ours = json.loads(subprocess.run([exe, args.data, *KEYWORDS], check=True, capture_output=True, text=True).stdout)
    size_mb = ours["bytes"] / 1e6
    print(f"text: {ours['bytes']} bytes, {ours['ioc_occurrences']} indicator occurrences, "
          f"{ours['iocs_extracted']} distinct, {ours['selector_hits']} selector hits")
    print(f"{'extractor':<18} {'ours MB/s':>10} {'python MB/s':>12} {'rg MB/s':>9}")

    rg_total = 0.0
    rg_each = {}
    for name, pattern in patterns():
        t, _ = child_cpu(["rg", "-j1", "-o", "-P", "--no-config", pattern, args.data], stdout=subprocess.DEVNULL)
        rg_each[name] = t
        rg_total += t

    py = None
    if not args.skip_python:
        spec = {"patterns": patterns(), "keywords": KEYWORDS}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(spec, f)
        out = subprocess.run([sys.executable, os.path.join(HERE, "scan_bench_python.py"), f.name, args.data],
                             check=True, capture_output=True, text=True).stdout
        os.unlink(f.name)
        py = json.loads(out)

    for name, _ in patterns():
        e = ours["extractors"][name]
        p = f"{size_mb / py['extractors'][name][0]:12.1f}" if py else f"{'-':>12}"
        print(f"{name:<18} {e['mb_per_s']:10.1f} {p} {size_mb / rg_each[name]:9.1f}")

    t_ours = ours["scan_text_seconds"]
    print(f"scan_text total: {t_ours:.3f} s CPU = {ours['scan_text_mb_per_s']:.1f} MB/s; "
          f"peak RSS {ours['peak_rss_bytes'] / 2**20:.0f} MiB = {ours['peak_rss_bytes'] / ours['bytes']:.2f}x the text")
    print(f"rg -j1 -o -P, {len(rg_each)} patterns: {rg_total:.3f} s CPU -> ours is {rg_total / t_ours:.2f}x faster (target 2.5)")
    if py:
        t_py = sum(v[0] for v in py["selectors"].values()) + sum(v[0] for v in py["extractors"].values())
        print(f"python re, same passes: {t_py:.3f} s CPU -> ours is {t_py / t_ours:.2f}x faster (target 20)")


main()
