#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --test

JOBS="$(nproc)"
# The unit tests are built once, under AddressSanitizer and UndefinedBehaviorSanitizer, where
# they find more; the optimised build is the one the end-to-end and browser tests run. With
# QUARN_SKIP_SANITIZE=1 the optimised build runs the unit tests as well.
SANITIZE=1
[ "${QUARN_SKIP_SANITIZE:-0}" = "1" ] && SANITIZE=0
UNIT_IN_MAIN=OFF
[ "$SANITIZE" = "0" ] && UNIT_IN_MAIN=ON

# Line tables only (-g1): a failure's trace still names files and lines, and the two builds
# take a quarter less time than with full debug information.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON -DQUARN_TESTS=ON \
  -DQUARN_UNIT_TESTS="$UNIT_IN_MAIN" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
ninja -C build -j "$JOBS"

# The sanitizer build compiles its libraries in batches of files, each batch parsing the large
# headers once (the optimised build still compiles every file on its own, so a missing include
# shows there), and at a lower priority while the end-to-end and browser tests run: they spend
# much of their time waiting on browsers, terminals, servers and timeouts, and the build takes
# the cores they leave idle. Its output goes to a file and is shown if it fails.
asan_pid=""
if [ "$SANITIZE" = "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_WERROR=ON -DQUARN_TESTS=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUARN_UNITY_LIBS=ON >/dev/null
  nice -n 15 ninja -C build-asan -j "$JOBS" unit_tests > build-asan/ninja.log 2>&1 &
  asan_pid=$!
fi

status=0
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 900) || status=1

if [ -n "$asan_pid" ]; then
  if ! wait "$asan_pid"; then
    cat build-asan/ninja.log
    exit 1
  fi
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$JOBS" -L unit --timeout 900) || status=1
fi
exit "$status"
