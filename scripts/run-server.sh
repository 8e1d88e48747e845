#!/usr/bin/env bash
# Builds and starts the server from the source tree (the development run): data in ./recordings,
# settings from ./.env. Extra arguments go to the server (e.g. --port 5002).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# A release tree that is already configured (by scripts/test.sh, say) is reused as it is, tests and all.
if [ ! -f build/release/CMakeCache.txt ]; then
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=OFF >/dev/null
fi
# CMAKE_BUILD_PARALLEL_LEVEL, when set, bounds the build (a shared machine, a test run).
cmake --build build/release --target kivo-server -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
exec build/release/kivo-server "$@"
