#!/usr/bin/env bash
# Requests per second of a gated route (/history) whose token is already in the token cache, beside the
# same server's ungated status route (/). Starts the fake cloud and kivo-server on loopback ports of their
# own, warms the cache with one request, then runs wrk against each route for a bounded time.
#
#   bench/gate_bench.sh [seconds=5] [connections=32] [threads=2]
# Environment: KIVO_BUILD_DIR (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-5}
connections=${2:-32}
threads=${3:-2}
build=${KIVO_BUILD_DIR:-build/release}
server_bin=$build/kivo-server

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[[ -x $server_bin ]] || { echo "no $server_bin; build first" >&2; exit 1; }

tmp=$(mktemp -d)
cloud_pid=
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true  # the fake cloud ends when its input closes
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $cloud_pid ]] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

mkfifo "$tmp/cloud.in"
node tests/integration/support/fake_cloud.js <"$tmp/cloud.in" >"$tmp/cloud.out" &
cloud_pid=$!
exec 3>"$tmp/cloud.in"
for _ in $(seq 100); do
  [[ -s $tmp/cloud.out ]] && break
  sleep 0.1
done
cloud_port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$tmp/cloud.out")
[[ -n $cloud_port ]] || { echo "the fake cloud did not start" >&2; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir "$tmp/data"
NEXT_API_URL="http://127.0.0.1:$cloud_port/api/corvana/soap" AUTH_ME_URL="http://127.0.0.1:$cloud_port/api/auth/me" \
  "$server_bin" --port "$port" --data-dir "$tmp/data" >"$tmp/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/" >/dev/null 2>&1 && break
  sleep 0.1
done

token="Bearer eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjo0Mn0.c2ln"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: $token" "http://127.0.0.1:$port/history")
[[ $status == 200 ]] || { echo "warm-up request got $status" >&2; cat "$tmp/server.out" >&2; exit 1; }

run() {
  local label=$1
  shift
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$@")
  local rps latency errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  latency=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr '\n' ' ' || true)
  printf '%-34s %12s req/s   p99 %8s   %s\n' "$label" "$rps" "$latency" "$errors"
}

# One unreported second first, so that neither measured route pays for the worker pool's growth.
wrk -t"$threads" -c"$connections" -d1s "http://127.0.0.1:$port/" >/dev/null

echo "wrk: $threads threads, $connections connections, ${duration}s per route, $(nproc) CPUs"
run "GET /          (no gate)" "http://127.0.0.1:$port/"
run "GET /history   (gate, cached token)" -H "Authorization: $token" "http://127.0.0.1:$port/history"
checks=$(curl -s "http://127.0.0.1:$cloud_port/__control/calls?path=/api/auth/me" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["calls"]))')
echo "token checks sent to the cloud during the run: $checks (1 is the warm-up; the cache lives 60 s)"
