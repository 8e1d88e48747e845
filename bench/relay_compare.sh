#!/usr/bin/env bash
# Relay latency, rate and server cost, ours beside two peers doing the same relay
# (bench/relay_reference_server.js): the npm socket.io server on Node's http and ws ("node"), and the same
# socket.io attached to uWebSockets.js ("uws", whose native binary must load). One sender emits
# bridge_interim, trusted receivers (ten by default) get transcript_partial. Runs bench/relay_driver.js
# against each server and prints every result, the servers' CPU time and context switches per relayed
# event (from /proc), and our ratios to each peer.
#
#   bench/relay_compare.sh [--live] [driver options...]   one run, e.g. --count 50000 --window 128
#   bench/relay_compare.sh --live --suite [--quick]       the whole comparison: a window of 128 events,
#                                                          saturated (a window of 4096, for 8 s; 2 s with
#                                                          --quick), and paced at 500 and 5,000 events/s,
#                                                          over WebSocket and long-polling; then
#                                                          kivo-server's relay at 500 events/s while
#                                                          200 MiB recordings are handed over and saved
#                                                          (--during-recording), without recordings, and
#                                                          beside the same recording client sending to a
#                                                          Node sink (--recording-url); each of these
#                                                          also gives the p99 of events sent while a
#                                                          recording was handed over and while one
#                                                          was saved
# The clients are the reference socket.io-client (one thread each), except in the saturated runs and a
# second window-128 run ("lean"): there the driver's lean client (bench/relay_lean_client.js, --client
# lean) drives every server, since socket.io-client spends more time per event than our server and would
# set the pace itself.
# Without --live: our Socket.IO layer alone, socketio-test-server (register_client joins "trusted",
# bridge_interim -> transcript_partial), against the reference's plain relay. With --live: the live
# channel's real handlers in kivo-server (fresh port and data directory, token from its token file),
# against the reference's --live relay (the same trust and relay rules).
# Env: KIVO_BUILD_DIR (default build/release). KIVO_VERSUS_BUILD_DIR: instead of the two peers, the same
# server of another build, started the same way (build/windows: kivo-server.exe or socketio-test-server.exe
# under Wine, through the launchers beside them), named KIVO_VERSUS_NAME (default "other"); the ratios
# are then this build's to that one's. Its CPU time is its own process's (under Wine, not the wineserver's).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KIVO_BUILD_DIR:-build/release}
live= suite= quick=
while [[ $# -gt 0 ]]; do
  case $1 in
    --live) live=1; shift ;;
    --suite) suite=1; shift ;;
    --quick) quick=1; shift ;;
    *) break ;;
  esac
done
if [[ -n $live ]]; then ours_bin=$build_dir/kivo-server ours_name=kivo; else ours_bin=$build_dir/socketio-test-server ours_name=ours; fi
[[ -x $ours_bin ]] || { echo "missing $ours_bin (build the release preset first)" >&2; exit 2; }
peers=(node uws)
versus_dir=${KIVO_VERSUS_BUILD_DIR:-}
if [[ -n $versus_dir ]]; then
  versus_name=${KIVO_VERSUS_NAME:-other}
  versus_bin=$versus_dir/$(basename "$ours_bin")
  [[ -x $versus_bin ]] || { echo "missing $versus_bin" >&2; exit 2; }
  peers=("$versus_name")
  # Wine's own server is started once, persistent, and the prefix made ready before any timed start.
  if [[ -f $versus_dir/kivo-server.exe ]]; then
    wineserver -p 2>/dev/null || true
    "$versus_dir/kivo-server" --help >/dev/null 2>&1 || true
  fi
fi

data_dir=$(mktemp -d)
results=$(mktemp)
server_pid=
stop_server() { if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=; fi; }
cleanup() { stop_server; rm -rf "$data_dir" "$results"; }
trap cleanup EXIT

free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

# Starts "$@" in the background on $port and waits until it accepts connections.
start_server() {
  "$@" >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start on port $port: $*" >&2; exit 2
}

random_token() { node -e 'console.log(require("crypto").randomBytes(16).toString("hex"))'; }

# start_ours [binary]: this build's server, or the same server of another build.
start_ours() {
  local bin=${1:-$ours_bin}
  port=$(free_port)
  if [[ -n $live ]]; then
    # Every entry, the last run's token file among them: the token read below is this server's own.
    find "${data_dir:?}" -mindepth 1 -delete
    start_server "$bin" --port "$port" --data-dir "$data_dir"
    # The port may be taken before the token file is written.
    for _ in $(seq 150); do [[ -s $data_dir/.local_token ]] && break; sleep 0.1; done
    token=$(cat "$data_dir/.local_token")
  else
    token=$(random_token)
    start_server "$bin" --port "$port" --token "$token"
  fi
}

# start_peer NAME: a reference server, or the other build's.
start_peer() {
  if [[ -n $versus_dir && $1 == "$versus_name" ]]; then start_ours "$versus_bin"; else start_reference "$1"; fi
}

# start_reference node|uws
start_reference() {
  port=$(free_port)
  token=$(random_token)
  local flavour=
  [[ $1 == uws ]] && flavour=--uws
  start_server node bench/relay_reference_server.js $flavour --port "$port" --token "$token" ${live:+--live}
}

# Refuse to run without the uWebSockets.js peer rather than report a run that lacks it.
if [[ " ${peers[*]} " == *" uws "* ]]; then
  node bench/relay_reference_server.js --uws --check || { echo "the uws peer cannot start (npm ci first)" >&2; exit 2; }
fi

# One driver run against the running server; appends "server label JSON" to $results. The driver exits
# non-zero when deliveries were lost; its JSON still tells how many.
run_driver() {
  local server=$1 label=$2
  shift 2
  local out
  out=$(node bench/relay_driver.js --url "http://127.0.0.1:$port" --register-token "$token" \
    --server-pid "$server_pid" --json "$@" || true)
  [[ -n $out ]] || { echo "driver failed against $server ($label)" >&2; return 0; }
  printf '%s\t%s\t%s\n' "$server" "$label" "$out" >>"$results"
}

if [[ -z $suite ]]; then
  start_ours; run_driver "$ours_name" run "$@"; stop_server
  for peer in "${peers[@]}"; do start_peer "$peer"; run_driver "$peer" run "$@"; stop_server; done
else
  [[ -n $live ]] || { echo "--suite needs --live" >&2; exit 2; }
  scale=1
  [[ -n $quick ]] && scale=4
  # label, then driver options. Paced runs last 4 s (1 s with --quick).
  scenarios=()
  for transport in websocket polling; do
    # A window of 128 events in flight (where CPU per event is compared), then one wide enough that the
    # server, not the window, sets the pace. Saturated runs use the driver's lean client (the reference
    # client would set the pace itself) and last a fixed time (8 s, 2 s with --quick) on both servers, so
    # each is measured at its steady rate rather than through its start.
    scenarios+=("window 128 $transport|--transport $transport --window 128 --count $((60000 / scale)) --duration 20")
    # The same window with the lean client: socket.io-client's receivers spend more per event than the
    # servers do, so at window 128 they set the pace, and how many events each write carries with it.
    scenarios+=("window 128 lean $transport|--transport $transport --client lean --window 128 --count $((300000 / scale)) --duration 20")
    scenarios+=("saturated $transport|--transport $transport --client lean --window 4096 --count 1500000 --duration $((8 / scale))")
    scenarios+=("paced 500/s $transport|--transport $transport --rate 500 --count $((2000 / scale))")
    scenarios+=("paced 5000/s $transport|--transport $transport --rate 5000 --count $((20000 / scale))")
  done
  # Each scenario runs against both servers in turn, so a change in the machine's load colours both alike;
  # a fresh server per run, so one run's leftovers (queues, threads) cannot colour the next.
  for entry in "${scenarios[@]}"; do
    for server in "$ours_name" "${peers[@]}"; do
      if [[ $server == "$ours_name" ]]; then start_ours; else start_peer "$server"; fi
      # shellcheck disable=SC2086
      run_driver "$server" "${entry%%|*}" ${entry#*|}
      stop_server
    done
  done
  # The relay beside recordings, three ways at the same rate and length: recordings handed over to it
  # and saved; none; and the same recording client handing its recordings to the Node server as a sink,
  # which shows what that client's work and traffic alone cost the relay on this machine.
  start_ours
  run_driver "$ours_name" "paced 500/s websocket, 200 MiB recordings saved" \
    --transport websocket --rate 500 --count $((3000 / scale)) --during-recording 200
  stop_server
  start_ours
  run_driver "$ours_name" "paced 500/s websocket, no recording" \
    --transport websocket --rate 500 --count $((3000 / scale))
  stop_server
  sink_port=$(free_port)
  sink_token=$(random_token)
  node bench/relay_reference_server.js --port "$sink_port" --token "$sink_token" --live >/dev/null 2>&1 &
  sink_pid=$!
  start_ours
  run_driver "$ours_name" "paced 500/s websocket, 200 MiB to a Node sink" \
    --transport websocket --rate 500 --count $((3000 / scale)) --during-recording 200 \
    --recording-url "http://127.0.0.1:$sink_port" --recording-token "$sink_token"
  stop_server
  kill "$sink_pid" 2>/dev/null || true
  wait "$sink_pid" 2>/dev/null || true
fi

node - "$ours_name" "$results" "${peers[@]}" <<'JS'
const fs = require('node:fs');
const [name, file, ...peers] = process.argv.slice(2);
const rows = fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => {
  const [server, label, json] = l.split('\t');
  return { server, label, r: JSON.parse(json) };
});
const f = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '-');
// The p99 of events sent while a recording was handed over, while one was saved, and between the two.
const phases = (rec) => {
  const by = rec && rec.latencyByPhase;
  if (!by) return '';
  const names = { handOver: 'handing over', save: 'saving', between: 'between' };
  const parts = Object.entries(names)
    .filter(([k]) => by[k])
    .map(([k, name]) => `${name} ${f(by[k].p99)}`);
  return `\n      p99 by what the recorder was doing (ms): ${parts.join(', ')}`;
};
const line = (row) => {
  const { r } = row;
  const s = r.server;
  return (
    `${row.server.padEnd(5)} ${row.label.padEnd(54)} ${String(Math.round(r.eventsPerSecond)).padStart(7)} deliveries/s ` +
    `p50 ${f(r.latencyMs.median).padStart(6)} ms  p99 ${f(r.latencyMs.p99).padStart(6)} ms  ` +
    (s ? `cpu ${f(s.cpuUsPerEvent, 1).padStart(6)} us/event  ${f(s.contextSwitchesPerEvent).padStart(5)} cs/event  ` : '') +
    `${r.delivered}/${r.expected} delivered` +
    (r.recordings
      ? r.recordings.sink
        ? `  (${r.recordings.handedOver} recordings of ${r.recordings.mib} MiB handed to the sink, ${r.recordings.failed} failed)`
        : `  (${r.recordings.saved} recordings of ${r.recordings.mib} MiB saved, ${r.recordings.failed} failed)`
      : '') +
    phases(r.recordings)
  );
};
for (const row of rows) console.log(line(row));
console.log('');
const labels = [...new Set(rows.map((r) => r.label))];
for (const peer of peers) {
  for (const label of labels) {
    const ours = rows.find((r) => r.server === name && r.label === label);
    const ref = rows.find((r) => r.server === peer && r.label === label);
    if (!ours || !ref) continue;
    const a = ours.r, b = ref.r;
    const cpu = a.server && b.server ? a.server.cpuUsPerEvent / b.server.cpuUsPerEvent : NaN;
    console.log(
      `ratio ${name}/${peer.padEnd(4)} ${label.padEnd(24)} throughput ${f(a.eventsPerSecond / b.eventsPerSecond)}  ` +
        `p50 ${f(a.latencyMs.median / b.latencyMs.median)}  p99 ${f(a.latencyMs.p99 / b.latencyMs.p99)}  ` +
        `cpu/event ${f(cpu)}`,
    );
  }
}
const rec = (label) => rows.find((r) => r.server === name && r.label === label);
const saved = rec('paced 500/s websocket, 200 MiB recordings saved');
const sink = rec('paced 500/s websocket, 200 MiB to a Node sink');
if (saved && sink) {
  console.log(
    `relay p99 beside saves / beside the same recording client sending to the Node sink: ` +
      `${f(saved.r.latencyMs.p99)} / ${f(sink.r.latencyMs.p99)} ms = ${f(saved.r.latencyMs.p99 / sink.r.latencyMs.p99)}`,
  );
}
JS
