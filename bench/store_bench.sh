#!/usr/bin/env bash
# Runs store_bench over one corpus, each store variant in its own process, one JSON line
# each (with the load average before the run). Usage: bench/store_bench.sh CORPUS [TMPDIR] [VARIANT...]
# where a variant is "spill" or "INDEX/COUNTS[/JOURNAL]", e.g. after/update or sort/groupby/memory.
# STORE_BENCH_ARGS adds options to every run (e.g. "--page-size 16384 --cache-mib 256").
set -euo pipefail
corpus=$1
tmp=${2:-${TMPDIR:-/tmp}}
shift $(($# < 2 ? $# : 2))
bin=${STORE_BENCH:-$(dirname "$0")/../build/bench/store_bench}
variants=("$@")
[ ${#variants[@]} -eq 0 ] && variants=(spill during/update after/update covering/update sort/update
                                        after/groupby sort/groupby after/update/memory)
for v in "${variants[@]}"; do
  load=$(cut -d' ' -f1 /proc/loadavg)
  if [ "$v" = spill ]; then
    args=(--mode spill)
  else
    IFS=/ read -r index counts journal <<<"$v"
    args=(--mode sqlite --index "$index" --counts "$counts" --journal "${journal:-off}")
  fi
  printf '{"load": %s, "run": ' "$load"
  "$bin" "${args[@]}" ${STORE_BENCH_ARGS:-} --dir "$tmp" "$corpus" 2>/dev/null
done | sed -u 's/}$/}}/'
