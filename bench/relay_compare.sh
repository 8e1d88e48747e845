#!/usr/bin/env bash
# Runs the relay driver against our Socket.IO server (socketio-test-server, which has the same relay as
# the live channel: register_client joins "trusted", bridge_interim -> transcript_partial) and then against
# the npm socket.io server doing the same relay, and prints both results and the ratios.
#
#   bench/relay_compare.sh [driver options...]     e.g. --count 50000 --window 256 --transport websocket
# Env: KIVO_BUILD_DIR (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KIVO_BUILD_DIR:-build/release}
ours_bin=$build_dir/socketio-test-server
[[ -x $ours_bin ]] || { echo "missing $ours_bin (build the release preset first)" >&2; exit 2; }

server_pid=
stop_server() { if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=; fi; }
trap stop_server EXIT

# Starts "$@" in the background, waits for "listening on PORT" and sets $port.
start_server() {
  local out; out=$(mktemp)
  "$@" >"$out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$out" | head -1)
    [[ -n $port ]] && { rm -f "$out"; return 0; }
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$out" >&2; rm -f "$out"
  echo "server did not start: $*" >&2; exit 2
}

run_driver() { node bench/relay_driver.js --url "http://127.0.0.1:$port" --register-token bench --json "$@"; }

start_server "$ours_bin" --port 0 --token bench
ours=$(run_driver "$@")
stop_server
start_server node bench/relay_reference_server.js --port 0 --token bench
node_result=$(run_driver "$@")
stop_server

node - "$ours" "$node_result" <<'JS'
const [ours, ref] = process.argv.slice(2).map((s) => JSON.parse(s));
const line = (name, r) =>
  `${name.padEnd(8)} ${String(Math.round(r.eventsPerSecond)).padStart(8)} events/s  ` +
  `median ${r.latencyMs.median.toFixed(2).padStart(7)} ms  p99 ${r.latencyMs.p99.toFixed(2).padStart(7)} ms  ` +
  `(${r.delivered}/${r.expected} delivered, ${r.transport})`;
console.log(line('ours', ours));
console.log(line('node', ref));
console.log(
  `ratio    throughput ours/node ${(ours.eventsPerSecond / ref.eventsPerSecond).toFixed(2)}  ` +
    `p99 ours/node ${(ours.latencyMs.p99 / ref.latencyMs.p99).toFixed(2)}  ` +
    `median ours/node ${(ours.latencyMs.median / ref.latencyMs.median).toFixed(2)}`,
);
JS
