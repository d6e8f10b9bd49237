#!/usr/bin/env python3
"""Stage-by-stage wall time of one batch packaging run, from the moments its console lines appear.

  stage_times.py QUARN_BIN SOURCE_DIR OUTPUT_DIR

Every top-level folder of SOURCE_DIR is given as one --source with its name as category, as
batch_bench.sh does. A stage runs from its first line to the first line of the next stage.
"""
import os
import re
import subprocess
import sys
import time

STAGES = [  # (stage, pattern of its first console line)
    ("start + collect + hash", None),
    ("copy", re.compile(r"^\s*PACKAGING EVIDENCE")),
    ("re-hash", re.compile(r"INTEGRITY VERIFICATION")),
    ("scan", re.compile(r"SELECTOR & IOC SCANNING")),
    ("documentation", re.compile(r"GENERATING DOCUMENTATION")),
    ("zip", re.compile(r"Creating ZIP archive: ")),
    ("package hash + summary", re.compile(r"Package created: ")),
]
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def main():
    exe, src, out = sys.argv[1:4]
    # Line-buffered, so each line arrives when it is printed.
    cmd = ["stdbuf", "-oL", exe, "--case", "STAGES", "--output", out]
    for name in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, name)):
            cmd += ["--source", f"{os.path.join(src, name)}:{name}"]
    start = time.monotonic()
    marks = {STAGES[0][0]: 0.0}
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, errors="replace") as proc:
        for line in proc.stdout:
            now = time.monotonic() - start
            plain = ANSI.sub("", line)
            for stage, pattern in STAGES:
                if stage not in marks and pattern and pattern.search(plain):
                    marks[stage] = now
    end = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit(f"quarn exited with status {proc.returncode}")
    times = [marks.get(s, None) for s, _ in STAGES] + [end]
    print(f"{'stage':<24} {'seconds':>8}")
    for i, (stage, _) in enumerate(STAGES):
        if times[i] is None:
            continue
        nxt = next(t for t in times[i + 1:] if t is not None)
        print(f"{stage:<24} {nxt - times[i]:8.2f}")
    print(f"{'total':<24} {end:8.2f}")


if __name__ == "__main__":
    main()
