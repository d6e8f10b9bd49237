"""The Python 3 `re` side of the scan benchmark: the same finditer passes that scan_text makes
(CPU seconds; ten keyword selectors line by line, then the built-in extractors over the whole text).

usage: scan_bench_python.py PATTERNS_JSON TEXT_FILE   -> JSON with seconds per pass on stdout
"""
import json
import re
import sys
import time


def main():
    spec = json.load(open(sys.argv[1], encoding="utf-8"))
    with open(sys.argv[2], encoding="utf-8", errors="replace") as f:
        text = f.read()
    out = {"selectors": {}, "extractors": {}}
    lines = text.split("\n")
    for kw in spec["keywords"]:
        rx = re.compile(re.escape(kw), re.IGNORECASE)
        t0 = time.process_time()
        n = 0
        for line in lines:
            for _ in rx.finditer(line):
                n += 1
        out["selectors"][kw] = [time.process_time() - t0, n]
    for name, pattern in spec["patterns"]:
        rx = re.compile(pattern)
        t0 = time.process_time()
        n = sum(1 for _ in rx.finditer(text))
        out["extractors"][name] = [time.process_time() - t0, n]
    json.dump(out, sys.stdout)


main()
