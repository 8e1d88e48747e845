#!/usr/bin/env bash
# Installs what the build (and, with --test, the test suite) needs on a Debian machine.
# As root it runs apt-get itself; otherwise it prints the one apt-get line to run and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# dpkg-dev and file: CPack reads the .deb's runtime dependencies off the binary with dpkg-shlibdeps.
# libjemalloc-dev: the servers' allocator (release builds).
build_pkgs=(g++ cmake make pkg-config libboost-dev nlohmann-json3-dev libsqlite3-dev libssl-dev
  libcurl4-openssl-dev libicu-dev libjemalloc-dev dpkg-dev file)
# util-linux: prlimit, with which the saving suite makes a running server's disk "full".
# ccache: compiler output cached between runs of the test command.
# lintian, desktop-file-utils, systemd: the package test checks the .deb, its autostart entry and user unit.
test_pkgs=(lintian desktop-file-utils systemd ccache googletest libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography sox chromium clang
  libclang-rt-dev util-linux)

want=("${build_pkgs[@]}")
[ "${1:-}" = "--test" ] && want+=("${test_pkgs[@]}")
# Node 20 with its own npm is expected; Debian's nodejs only when node is missing (never Debian's npm).
command -v node >/dev/null 2>&1 || want+=(nodejs)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "[deps] installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages. Run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

# npm packages from the committed lock file: the Socket.IO browser client for the bridge page, and the
# reference clients and servers the tests and benchmarks drive.
if command -v npm >/dev/null 2>&1; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "[deps] npm ci"
    npm ci --no-audit --no-fund --loglevel=error
  fi
else
  echo "npm is missing: install Node.js 20 with npm" >&2
  exit 1
fi
