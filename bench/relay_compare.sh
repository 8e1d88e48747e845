#!/usr/bin/env bash
# Relay latency and rate, ours beside the npm socket.io server doing the same relay
# (bench/relay_reference_server.js): one sender emits bridge_interim, trusted receivers (ten by default)
# get transcript_partial. Runs bench/relay_driver.js against each server in turn and prints both results
# and the ratios.
#
#   bench/relay_compare.sh [--live] [driver options...]   e.g. --count 50000 --window 256 --transport polling
# Without --live: our Socket.IO layer alone, socketio-test-server (register_client joins "trusted",
# bridge_interim -> transcript_partial), against the reference's plain relay. With --live: the live
# channel's real handlers in kivo-server (fresh port and data directory, token from its token file),
# against the reference's --live relay (the same trust and relay rules).
# Env: KIVO_BUILD_DIR (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KIVO_BUILD_DIR:-build/release}
live=
if [[ ${1:-} == --live ]]; then live=1; shift; fi
if [[ -n $live ]]; then ours_bin=$build_dir/kivo-server ours_name=kivo; else ours_bin=$build_dir/socketio-test-server ours_name=ours; fi
[[ -x $ours_bin ]] || { echo "missing $ours_bin (build the release preset first)" >&2; exit 2; }

data_dir=$(mktemp -d)
server_pid=
stop_server() { if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=; fi; }
cleanup() { stop_server; rm -rf "$data_dir"; }
trap cleanup EXIT

free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

# Starts "$@" in the background on $port and waits until it accepts connections.
start_server() {
  "$@" >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start on port $port: $*" >&2; exit 2
}

# The driver exits non-zero when deliveries were lost; its JSON still tells how many.
run_driver() { node bench/relay_driver.js --url "http://127.0.0.1:$port" --register-token "$1" --json "${@:2}" || true; }

random_token() { node -e 'console.log(require("crypto").randomBytes(16).toString("hex"))'; }

port=$(free_port)
if [[ -n $live ]]; then
  start_server "$ours_bin" --port "$port" --data-dir "$data_dir"
  token=$(cat "$data_dir/.local_token")
else
  token=$(random_token)
  start_server "$ours_bin" --port "$port" --token "$token"
fi
ours=$(run_driver "$token" "$@")
stop_server

port=$(free_port)
token=$(random_token)
start_server node bench/relay_reference_server.js --port "$port" --token "$token" ${live:+--live}
ref=$(run_driver "$token" "$@")
stop_server

node - "$ours_name" "$ours" "$ref" <<'JS'
const [name, ...results] = process.argv.slice(2);
const [ours, ref] = results.map((s) => JSON.parse(s));
const line = (label, r) =>
  `${label.padEnd(8)} ${String(Math.round(r.eventsPerSecond)).padStart(8)} events/s  ` +
  `median ${r.latencyMs.median.toFixed(2).padStart(7)} ms  p99 ${r.latencyMs.p99.toFixed(2).padStart(7)} ms  ` +
  `(${r.delivered}/${r.expected} delivered, ${r.receivers} receivers, ${r.transport})`;
console.log(line(name, ours));
console.log(line('node', ref));
console.log(
  `ratio    throughput ${name}/node ${(ours.eventsPerSecond / ref.eventsPerSecond).toFixed(2)}  ` +
    `median ${name}/node ${(ours.latencyMs.median / ref.latencyMs.median).toFixed(2)}  ` +
    `p99 ${name}/node ${(ours.latencyMs.p99 / ref.latencyMs.p99).toFixed(2)}`,
);
JS
