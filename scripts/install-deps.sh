#!/usr/bin/env bash
# Installs every build and test dependency with apt (and playwright-core with npm).
# Idempotent: it only calls apt when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev zlib1g-dev libzip-dev libpcre2-dev libicu-dev nlohmann-json3-dev libfmt-dev
  libboost-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  python3 python3-jsonschema
  unzip zip p7zip-full openssl hashdeep ripgrep hyperfine wrk curl
  xvfb xauth x11-utils scrot imagemagick ffmpeg tmux
  chromium nodejs npm
)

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
    git) command -v git >/dev/null 2>&1 && continue ;;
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
if [ -f "$ROOT/tests/web/package.json" ] && [ ! -d "$ROOT/tests/web/node_modules/playwright-core" ]; then
  (cd "$ROOT/tests/web" && npm install --no-audit --no-fund --silent >/dev/null)
fi
