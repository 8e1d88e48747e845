#!/usr/bin/env bash
# Relay latency and rate through the live channel's real handlers: one trusted sender emits bridge_interim,
# ten trusted clients receive transcript_partial. Runs bench/relay_driver.js against kivo-server (fresh
# port and data directory, token from its token file), then against the npm socket.io server doing the
# same trust and relay (bench/live_relay_reference_server.js), and prints both and the ratios.
#
#   bench/live_relay_compare.sh [driver options...]     e.g. --count 50000 --window 256 --transport polling
# Env: KIVO_BUILD_DIR (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KIVO_BUILD_DIR:-build/release}
server_bin=$build_dir/kivo-server
[[ -x $server_bin ]] || { echo "missing $server_bin (build the release preset first)" >&2; exit 2; }
[[ -f bench/relay_driver.js ]] || { echo "missing bench/relay_driver.js" >&2; exit 2; }

data_dir=$(mktemp -d)
server_pid=
stop_server() { if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=; fi; }
cleanup() { stop_server; rm -rf "$data_dir"; }
trap cleanup EXIT

free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

wait_listening() {
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start on port $1" >&2; exit 2
}

# The driver exits non-zero when deliveries were lost; its JSON still tells how many.
run_driver() { node bench/relay_driver.js --url "http://127.0.0.1:$port" --register-token "$1" --receivers 10 --json "${@:2}" || true; }

port=$(free_port)
"$server_bin" --port "$port" --data-dir "$data_dir" >/dev/null 2>&1 &
server_pid=$!
wait_listening "$port"
ours=$(run_driver "$(cat "$data_dir/.local_token")" "$@")
stop_server

port=$(free_port)
token=$(node -e 'console.log(require("crypto").randomBytes(16).toString("hex"))')
node bench/live_relay_reference_server.js --port "$port" --token "$token" >/dev/null &
server_pid=$!
wait_listening "$port"
ref=$(run_driver "$token" "$@")
stop_server

node - "$ours" "$ref" <<'JS'
const [ours, ref] = process.argv.slice(2).map((s) => JSON.parse(s));
const line = (name, r) =>
  `${name.padEnd(8)} ${String(Math.round(r.eventsPerSecond)).padStart(8)} events/s  ` +
  `median ${r.latencyMs.median.toFixed(2).padStart(7)} ms  p99 ${r.latencyMs.p99.toFixed(2).padStart(7)} ms  ` +
  `(${r.delivered}/${r.expected} delivered, ${r.receivers} receivers, ${r.transport})`;
console.log(line('kivo', ours));
console.log(line('node', ref));
console.log(
  `ratio    throughput kivo/node ${(ours.eventsPerSecond / ref.eventsPerSecond).toFixed(2)}  ` +
    `median kivo/node ${(ours.latencyMs.median / ref.latencyMs.median).toFixed(2)}  ` +
    `p99 kivo/node ${(ours.latencyMs.p99 / ref.latencyMs.p99).toFixed(2)}`,
);
JS
