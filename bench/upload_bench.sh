#!/usr/bin/env bash
# Upload speed of `quarn serve` against the work no upload can avoid. A file of SIZE_MIB
# (default 1024) is sent with curl to /api/evidence/upload, which stores and hashes it
# (MD5 and SHA-256); the baseline is the same work done by stock tools on the same disk:
# cp of the file, then md5sum and sha256sum of the copy. `sync` runs before each timing,
# so neither side starts with the other's dirty pages. Each side runs RUNS times (default
# 3); the best of each is compared, and the server's peak resident memory (VmHWM) over all
# uploads is reported.
# Usage: bench/upload_bench.sh [WORKDIR]   (WORKDIR on the disk to measure; default $TMPDIR or /tmp)
# Prints one JSON line. Exits 1 when the ratio passes RATIO_LIMIT (default 1.5) or the
# peak memory passes 64 MiB, so it can gate a change.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${QUARN_BIN:-$here/../build/quarn}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
limit=${RATIO_LIMIT:-1.5}
work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/quarn-upload-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

src=$work/big_disk.img
head -c $((size_mib << 20)) /dev/urandom >"$src"
mkdir -p "$work/home" "$work/tmp"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HOME=$work/home TMPDIR=$work/tmp NO_COLOR=1 "$bin" serve --no-browser --port "$port" >"$work/server.log" 2>&1 &
server_pid=$!
token=
for _ in $(seq 100); do
  token=$(grep -o 'token=[0-9a-f]*' "$work/server.log" | head -1 | cut -d= -f2 || true)
  [ -n "$token" ] && break
  sleep 0.1
done
[ -n "$token" ] || { echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
expected=$(sha256sum "$src" | cut -d' ' -f1)

best_base=
best_upload=
for run in $(seq "$runs"); do
  rm -f "$work/copy.img"
  sync
  t0=$(now)
  cp "$src" "$work/copy.img"
  md5sum "$work/copy.img" >/dev/null
  sha256sum "$work/copy.img" >/dev/null
  t1=$(now)
  base=$(elapsed "$t0" "$t1")
  rm -f "$work/copy.img"

  sync
  t0=$(now)
  answer=$(curl -sS --fail-with-body -H "X-Quarn-Token: $token" -F "file=@$src;filename=big_disk.img" \
    "http://127.0.0.1:$port/api/evidence/upload")
  t1=$(now)
  upload=$(elapsed "$t0" "$t1")
  got=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["added"][0]["sha256"])' "$answer")
  [ "$got" = "$expected" ] || { echo "run $run: the server's SHA-256 $got is not $expected" >&2; exit 1; }
  # The stored copy is not needed any more; the next run must find room for its own.
  rm -f "$work"/tmp/quarn_web_*/uploads/*
  echo "run $run: cp+md5sum+sha256sum ${base}s, upload ${upload}s" >&2
  best_base=$(python3 -c "import sys; print(min(float(a) for a in sys.argv[1:] if a))" "$base" ${best_base:+"$best_base"})
  best_upload=$(python3 -c "import sys; print(min(float(a) for a in sys.argv[1:] if a))" "$upload" ${best_upload:+"$best_upload"})
done
hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
python3 - "$size_mib" "$runs" "$best_base" "$best_upload" "$hwm_kib" "$limit" <<'PY'
import json, sys
size, runs, base, upload, hwm, limit = sys.argv[1:]
ratio = float(upload) / float(base)
print(json.dumps({"size_mib": int(size), "runs": int(runs), "baseline_s": float(base), "upload_s": float(upload),
                  "ratio": round(ratio, 3), "upload_mib_s": round(int(size) / float(upload), 1),
                  "server_peak_mib": round(int(hwm) / 1024, 1)}))
sys.exit(0 if ratio <= float(limit) and int(hwm) < 64 * 1024 else 1)
PY
