#!/usr/bin/env bash
# Batch packaging against the standard-tool pipeline that does the same job
# (hashdeep on the sources, cp -a, hashdeep on the copy, zip -r -6, sha256sum of the ZIP),
# and against that pipeline with the indicator scan added (the built-in extractor patterns
# through rg -o -P over the copy), timed in the same run on generated corpora, plus quarn's
# peak memory and the distinct indicators it found.
#
#   bench/batch_bench.sh [BENCH_DIR]      (default /tmp/quarn-bench; needs about 4 GiB free,
#                                          and some 5 GiB more for each GiB of dense corpus)
# Environment: QUARN_BIN (default build/quarn), RUNS (default 2), CORPORA (default "mixed small";
# "dense-N" is the mixed corpus's shape scaled to N MiB with fresh indicators on every log line,
# e.g. dense-100 dense-1024 dense-3072; with dense-1024 and dense-3072 both, the summary also
# gives how much longer the larger one took).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
QUARN_BIN="${QUARN_BIN:-$ROOT/build/quarn}"
BENCH="${1:-/tmp/quarn-bench}"
RUNS="${RUNS:-2}"
CORPORA="${CORPORA:-mixed small}"

for tool in hashdeep zip sha256sum rg hyperfine /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$QUARN_BIN" ] || { echo "quarn binary not found: $QUARN_BIN" >&2; exit 1; }

mkdir -p "$BENCH"
# Each extractor pattern, as stored in the source, one per line, for the pipeline's scan.
python3 - "$ROOT/src/selectors/ioc_patterns.cpp" "$BENCH/patterns.txt" <<'PY'
import re, sys
src = open(sys.argv[1], encoding="utf-8").read()
pats = re.findall(r'\{\.type = "(\w+)",\s*\.pattern =\s*R"\((.*?)\)",', src, re.S)
assert pats, "no patterns found in the extractor table"
open(sys.argv[2], "w", encoding="utf-8").write("".join(p + "\n" for _, p in pats))
PY
cat > "$BENCH/pipeline.sh" <<'PIPE'
#!/usr/bin/env bash
# The standard-tool pipeline: $1 = sources, $2 = work folder, and with $3 (a file of patterns,
# one per line) the indicator scan too: each pattern through ripgrep (its default threads and
# binary-file handling) between the copy's hashdeep and zip.
set -euo pipefail
src="$1"; work="$2"; patterns="${3:-}"
mkdir -p "$work"
hashdeep -c md5,sha256 -r "$src" > "$work/sources.hashdeep"
cp -a "$src" "$work/copy"
hashdeep -c md5,sha256 -r "$work/copy" > "$work/copy.hashdeep"
if [ -n "$patterns" ]; then
  while IFS= read -r pattern; do
    rg --no-config --hidden --no-ignore -o -P -e "$pattern" "$work/copy" >> "$work/scan.txt" || [ $? -eq 1 ]
  done < "$patterns"
fi
(cd "$work" && zip -r -6 -q package.zip copy)
sha256sum "$work/package.zip" > "$work/package.sha256"
PIPE
chmod +x "$BENCH/pipeline.sh"

summary=()
for corpus in $CORPORA; do
  src="$BENCH/corpus-$corpus"
  if [ ! -f "$src/.complete" ]; then
    echo "== generating corpus '$corpus' in $src"
    rm -rf "$src"
    case "$corpus" in
      dense-*) python3 "$HERE/make_corpus.py" dense "$src" "${corpus#dense-}" ;;
      *) python3 "$HERE/make_corpus.py" "$corpus" "$src" ;;
    esac
    touch "$src/.complete"
  fi
  echo "== corpus '$corpus': $(du -sh --exclude=.complete "$src" | cut -f1), $(find "$src" -type f ! -name .complete | wc -l) files"

  # .complete is a benchmark marker; package only the evidence folders.
  sources=()
  for d in "$src"/*/; do sources+=(--source "${d%/}:$(basename "$d")"); done
  qout="$BENCH/out-quarn-$corpus"
  pwork="$BENCH/work-pipeline-$corpus"
  swork="$BENCH/work-pipeline-scan-$corpus"
  json="$BENCH/hyperfine-$corpus.json"
  hyperfine --runs "$RUNS" --export-json "$json" \
    --prepare "rm -rf '$qout' '$pwork' '$swork'; sync" \
    -n quarn "'$QUARN_BIN' --case BENCH-$corpus ${sources[*]} --output '$qout' > /dev/null" \
    -n pipeline "'$BENCH/pipeline.sh' '$src' '$pwork'" \
    -n pipeline-scan "'$BENCH/pipeline.sh' '$src' '$swork' '$BENCH/patterns.txt'"

  rm -rf "$qout"
  /usr/bin/time -v -o "$BENCH/time-$corpus.txt" "$QUARN_BIN" --case "BENCH-$corpus" "${sources[@]}" \
    --output "$qout" > "$BENCH/console-$corpus.txt"
  distinct="$(sed -n 's/.*Scan complete: \([0-9]*\) unique IOCs.*/\1/p' "$BENCH/console-$corpus.txt")"
  rss_kb="$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$BENCH/time-$corpus.txt")"
  quarn_zip="$(du -b "$qout"/*.zip | cut -f1)"
  pipe_zip="$(du -b "$swork/package.zip" 2>/dev/null | cut -f1 || echo 0)"
  line="$(python3 - "$json" "$rss_kb" "$corpus" "$quarn_zip" "$pipe_zip" "${distinct:-0}" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
t = {r["command"]: r for r in data["results"]}
q, p, s = t["quarn"]["mean"], t["pipeline"]["mean"], t["pipeline-scan"]["mean"]
rss = int(sys.argv[2]) / 1024
scan_target = {"mixed": 0.5, "small": 0.7, "dense-1024": 0.6}.get(sys.argv[3], "none set")
rss_targets = "< 256" if sys.argv[3].startswith("dense") else "< 64, < 200"
print(f"{sys.argv[3]}: quarn {q:.2f} s (min {t['quarn']['min']:.2f}), pipeline {p:.2f} s "
      f"(min {t['pipeline']['min']:.2f}), ratio {q / p:.3f} (target <= 0.9); "
      f"pipeline with scan {s:.2f} s (min {t['pipeline-scan']['min']:.2f}), ratio {q / s:.3f} "
      f"(target <= {scan_target}); quarn peak RSS {rss:.1f} MiB (targets {rss_targets}); "
      f"ZIP sizes quarn {int(sys.argv[4]) / 2**20:.1f} MiB, pipeline {int(sys.argv[5]) / 2**20:.1f} MiB; "
      f"{int(sys.argv[6]):,} distinct indicators")
PY
)"
  echo "$line"
  summary+=("$line")
  rm -rf "$qout" "$pwork" "$swork"
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
if [ -f "$BENCH/hyperfine-dense-1024.json" ] && [ -f "$BENCH/hyperfine-dense-3072.json" ] &&
   [[ " $CORPORA " == *" dense-1024 "* ]] && [[ " $CORPORA " == *" dense-3072 "* ]]; then
  python3 - "$BENCH/hyperfine-dense-1024.json" "$BENCH/hyperfine-dense-3072.json" <<'PY'
import json, sys
mean = lambda f: next(r["mean"] for r in json.load(open(f))["results"] if r["command"] == "quarn")
print(f"dense-3072 / dense-1024 quarn time: {mean(sys.argv[2]) / mean(sys.argv[1]):.2f}x (target <= 3.3)")
PY
fi
