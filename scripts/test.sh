#!/usr/bin/env bash
# Installs what is missing, builds everything, then runs the unit tests and the end-to-end suites.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test || exit 1

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_BENCH=ON || exit 1
cmake --build "$build" -j"$(nproc)" || exit 1

status=0
echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=1

echo "== end-to-end tests"
export KIVO_BUILD_DIR="$PWD/$build"
node --test --test-concurrency=4 tests/integration/ || status=1

exit $status
