#!/usr/bin/env bash
# Installs what is missing, builds (incrementally) and runs quarn. Without arguments it
# packages the bundled sample evidence into ./output/; any arguments go to quarn instead.
#
# The build's progress goes to standard error, so that standard output is quarn's alone. On a
# terminal, after a build whose program is not installed yet, it offers to install quarn (the
# program, its manual page and the shell completions) under QUARN_PREFIX (default /usr/local).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh >&2

say() { printf 'run.sh: %s\n' "$*" >&2; }

if [ ! -f build/build.ninja ]; then
  say "configuring the build in build/"
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
say "building quarn (the first build takes several minutes; later ones only rebuild what changed)"
# Ninja's own status line: finished/total steps and the share done, then the file it works on.
NINJA_STATUS="[%f/%t %p] " ninja -C build quarn >&2

# Offers to install, only when someone can answer: never on a pipe, a file or in CI. A "no" is
# kept in the build folder and not asked again.
offer_install() {
  local prefix=${QUARN_PREFIX:-/usr/local} declined=build/.install-declined answer
  [ -t 0 ] && [ -t 2 ] || return 0
  [ -z "${CI:-}" ] || return 0
  [ -f "$declined" ] && return 0
  cmp -s build/quarn "$prefix/bin/quarn" && return 0
  read -r -p "run.sh: install quarn in $prefix (program, man page, bash and zsh completions)? [y/N] " answer || answer=""
  case "$answer" in
    [yY] | [yY][eE][sS]) ;;
    *)
      touch "$declined"
      say "not installed (run 'cmake --install build' to install later)"
      return 0
      ;;
  esac
  local sudo=""
  if [ ! -w "$prefix" ] && [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then sudo="sudo"; fi
  $sudo cmake --install build --prefix "$prefix" >&2
  say "installed: $prefix/bin/quarn; 'man quarn' shows the manual"
}
offer_install

if [ "$#" -gt 0 ]; then
  exec ./build/quarn "$@"
fi
exec ./build/quarn --case "DEMO-2026-001" --name "Sample evidence" --agency "Demo Agency" \
  --description "Bundled sample evidence" \
  --source examples/evidence/logs:logs --source examples/evidence/documents:documents \
  --selectors examples/selectors.txt --tags "demo,triage" --notes "Demo run of the bundled sample evidence" \
  --output ./output
