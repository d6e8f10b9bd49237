#!/usr/bin/env bash
# Installs with apt what building and running quarn need; with --test also what the tests and
# benchmarks need (and playwright-core with npm). Idempotent: it only calls apt when a package
# is missing.
#
#   scripts/install-deps.sh          # build and run (./run.sh)
#   scripts/install-deps.sh --test   # and test (./test.sh)
#   scripts/install-deps.sh --list [--test]   # only print the packages, one a line
set -euo pipefail

WITH_TESTS=0
LIST_ONLY=0
for arg in "$@"; do
  case "$arg" in
    --test) WITH_TESTS=1 ;;
    --list) LIST_ONLY=1 ;;
    -h | --help)
      sed -n '2,8s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "install-deps: unknown argument: $arg (try --help)" >&2
      exit 2
      ;;
  esac
done

# The compiler, the build tools and the libraries quarn is built from (their runtime libraries
# come with them).
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev zlib1g-dev libzip-dev libpcre2-dev libicu-dev nlohmann-json3-dev libfmt-dev
  libboost-dev libdeflate-dev libtomlplusplus-dev libcurl4-openssl-dev
)

# The unit tests and benchmarks (GoogleTest, Google Benchmark, SQLite for store_bench), the
# end-to-end tests (Python, the archive and hash tools they check packages with, tmux for the
# console, man and zsh for the manual page and completions), the capture tests on a virtual
# display, the browser tests (Debian's chromium driven by playwright-core), and the tools the
# benchmarks compare with.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  python3 python3-jsonschema
  unzip zip p7zip-full openssl hashdeep ripgrep hyperfine wrk curl poppler-utils
  xvfb xauth x11-utils scrot imagemagick ffmpeg tmux man-db groff-base zsh
  chromium nodejs npm
)

PACKAGES=("${BUILD_PACKAGES[@]}")
[ "$WITH_TESTS" = 1 ] && PACKAGES+=("${TEST_PACKAGES[@]}")
if [ "$LIST_ONLY" = 1 ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Tools that may come from outside apt on some images count as present when on PATH.
filtered=()
for p in "${missing[@]:-}"; do
  [ -z "$p" ] && continue
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
    python3) command -v python3 >/dev/null 2>&1 && continue ;;
    man-db) command -v man >/dev/null 2>&1 && continue ;;
  esac
  filtered+=("$p")
done

if [ "${#filtered[@]}" -gt 0 ]; then
  echo "install-deps: installing ${filtered[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${filtered[@]}" >/dev/null
fi

# Browser tests drive Debian's chromium through playwright-core (no browser download).
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$WITH_TESTS" = 1 ] && [ -f "$ROOT/tests/web/package.json" ] &&
  [ ! -d "$ROOT/tests/web/node_modules/playwright-core" ]; then
  (cd "$ROOT/tests/web" && npm install --no-audit --no-fund --silent >/dev/null)
fi
