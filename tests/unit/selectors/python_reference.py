"""Reference results from Python 3's re module for the differential test.

Input (JSON file, argv[1]): {"patterns": [{"name", "pattern", "flags"}], "texts": [...],
"selectors": [{"value", "is_regex"}]}. Output (stdout, JSON):
  raw[p][t]      finditer spans (code-point offsets) of pattern p over text t
  accepted[t]    [type, value, context] of every accepted extractor match, in scan order
  hits[t]        [selector index, line, match, context] of every selector hit
"""
import json
import re
import sys

EXCLUDED_IPS = {"0.0.0.0", "10.0.0.0", "127.0.0.1", "172.16.0.0", "192.168.0.0", "255.255.255.255"}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    texts = data["texts"]
    compiled = [(p["name"], re.compile(p["pattern"])) for p in data["patterns"]]
    raw = [[[[m.start(), m.end()] for m in rx.finditer(t)] for t in texts] for _, rx in compiled]
    accepted = []
    for t in texts:
        out = []
        for name, rx in compiled:
            for m in rx.finditer(t):
                value = m.group().strip()
                if name == "ipv4" and value in EXCLUDED_IPS:
                    continue
                if name in ("md5_hash", "sha1_hash", "sha256_hash"):
                    s, e = m.start(), m.end()
                    if (s > 0 and t[s - 1].isalnum()) or (e < len(t) and t[e].isalnum()):
                        continue
                ctx = t[max(0, m.start() - 30):min(len(t), m.end() + 30)].strip()
                out.append([name, value, ctx])
        accepted.append(out)
    sels = []
    for s in data["selectors"]:
        try:
            sels.append(re.compile(s["value"] if s["is_regex"] else re.escape(s["value"]), re.IGNORECASE))
        except re.error:
            sels.append(None)
    hits = []
    for t in texts:
        out = []
        for i, rx in enumerate(sels):
            if rx is None:
                continue
            for n, line in enumerate(t.split("\n"), 1):
                for m in rx.finditer(line):
                    w = line[max(0, m.start() - 40):min(len(line), m.end() + 40)].strip()
                    out.append([i, n, m.group(), "..." + w + "..."])
        hits.append(out)
    json.dump({"raw": raw, "accepted": accepted, "hits": hits}, sys.stdout, ensure_ascii=True)


main()
