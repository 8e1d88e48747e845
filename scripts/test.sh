#!/usr/bin/env bash
# Installs what is missing, builds everything, then runs the unit tests and the end-to-end suites.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test || exit 1

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_BENCH=ON || exit 1
cmake --build "$build" -j"$(nproc)" || exit 1

status=0
# The packet-decoder and WAV-reader fuzz targets need clang's libFuzzer: where clang is present they are
# built and given a short run with a fixed seed, so the run is the same every time.
if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzz targets (fixed seed)"
  if cmake --preset fuzz >/dev/null && cmake --build build/fuzz -j"$(nproc)" --target socketio_packets_fuzz wav_fuzz; then
    for f in build/fuzz/socketio_packets_fuzz build/fuzz/wav_fuzz; do
      if "$f" -seed=1 -runs=30000 -max_total_time=60 -artifact_prefix=build/fuzz/ >build/fuzz/last.log 2>&1; then
        echo "$f: $(tail -n 1 build/fuzz/last.log)"
      else
        tail -n 40 build/fuzz/last.log
        echo "$f found a failing input (saved under build/fuzz/)" >&2
        status=1
      fi
    done
  else
    status=1
  fi
fi

echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=1

echo "== end-to-end tests"
export KIVO_BUILD_DIR="$PWD/$build"
node --test --test-concurrency=4 tests/integration/ || status=1

exit $status
