#!/usr/bin/env bash
# Installs what is missing, builds (incrementally) and runs quarn. Without arguments it
# packages the bundled sample evidence into ./output/; any arguments go to quarn instead.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quarn >/dev/null
if [ "$#" -gt 0 ]; then
  exec ./build/quarn "$@"
fi
exec ./build/quarn --case "DEMO-2026-001" --name "Sample evidence" --agency "Demo Agency" \
  --description "Bundled sample evidence" \
  --source examples/evidence/logs:logs --source examples/evidence/documents:documents \
  --selectors examples/selectors.txt --tags "demo,triage" --notes "Demo run of the bundled sample evidence" \
  --output ./output
