#!/usr/bin/env bash
# Encrypted against plain packaging of the same corpus, timed in the same run: the two
# alternate (plain first on even rounds, encrypted first on odd ones), so a change in the
# machine's load falls on both; the ratio of the means and of the minima. The password comes
# from a file, as a script would give it.
#
#   bench/encrypt_bench.sh [BENCH_DIR]   (default /tmp/quarn-bench)
# Environment: QUARN_BIN (default build/quarn), RUNS (default 3), CORPORA (default "mixed").
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
QUARN_BIN="${QUARN_BIN:-$HERE/../build/quarn}" BENCH="${1:-/tmp/quarn-bench}" RUNS="${RUNS:-3}"
CORPORA="${CORPORA:-mixed}"
command -v python3 >/dev/null || { echo "missing tool: python3" >&2; exit 1; }

mkdir -p "$BENCH"
pwfile="$BENCH/bench-password.txt"
echo "bench password, long enough" > "$pwfile"
for corpus in $CORPORA; do
  src="$BENCH/corpus-$corpus"
  if [ ! -f "$src/.complete" ]; then
    rm -rf "$src"
    python3 "$HERE/make_corpus.py" "$corpus" "$src"
    touch "$src/.complete"
  fi
  echo "== corpus '$corpus': $(du -sh --exclude=.complete "$src" | cut -f1), $(find "$src" -type f ! -name .complete | wc -l) files"
  sources=()
  for d in "$src"/*/; do sources+=(--source "${d%/}:$(basename "$d")"); done
  plain="$BENCH/out-plain-$corpus" enc="$BENCH/out-encrypted-$corpus"
  python3 - "$RUNS" "$corpus" "$plain" "$enc" "$QUARN_BIN" "$pwfile" "${sources[@]}" <<'PY'
import os, shutil, statistics, subprocess, sys, time
runs, corpus, plain, enc, quarn, pwfile, *sources = sys.argv[1:]
cmds = {"plain": [quarn, "--case", "BENCH-" + corpus, *sources, "--output", plain],
        "encrypted": [quarn, "--case", "BENCH-" + corpus, *sources, "--output", enc,
                      "--encrypt", "--password-file", pwfile]}
times = {k: [] for k in cmds}
for i in range(int(runs)):
    for name in (("plain", "encrypted") if i % 2 == 0 else ("encrypted", "plain")):
        for d in (plain, enc):
            shutil.rmtree(d, ignore_errors=True)
        os.sync()
        t = time.monotonic()
        subprocess.run(cmds[name], stdout=subprocess.DEVNULL, check=True)
        times[name].append(time.monotonic() - t)
p, e = times["plain"], times["encrypted"]
print(f"{corpus}: plain {statistics.mean(p):.2f} s (min {min(p):.2f}), encrypted {statistics.mean(e):.2f} s "
      f"(min {min(e):.2f}) over {runs} alternating runs; ratio of means {statistics.mean(e) / statistics.mean(p):.3f}x, "
      f"of minima {min(e) / min(p):.3f}x (target <= 1.15); load average {os.getloadavg()[0]:.1f}")
PY
  rm -rf "$plain" "$enc"
done
