#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --test

JOBS="$(nproc)"
# Line tables only (-g1): a failure's trace still names files and lines, and the two builds
# take a quarter less time than with full debug information.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON -DQUARN_TESTS=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
ninja -C build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 900)

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
if [ "${QUARN_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_WERROR=ON -DQUARN_TESTS=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
  ninja -C build-asan -j "$JOBS"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$JOBS" -L unit --timeout 900)
fi
