#!/usr/bin/env node
// Saving a large recording: kivo-server (fresh port and data directory) is handed a recording as one binary
// attachment (save_audio_blob over WebSocket), then save_session stores it. Measured beside its peer,
// build/release/record_write_bench, which encrypts the same bytes once with the project's own Fernet and
// writes them to a new synced file in the same kind of directory:
//   - wall time of the save (emit to acknowledgement), median of the runs, against the peer's median;
//   - the server's peak resident memory (VmHWM) growth from before the first hand-over to after its save,
//     as a multiple of the recording.
//
//   node bench/save_session_bench.js [--mib 200] [--runs 3] [--text]
// --text hands the recording over as a text (ASCII, one byte per character) instead of bytes; the message
// then carries JSON, so keep --mib below 200. The save must add nothing of the recording's size beyond
// what the hand-over itself took.
// Env: KIVO_BUILD_DIR (default build/release). Builds nothing.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { io } = require(path.join(__dirname, '..', 'node_modules', 'socket.io-client'));

process.env.KIVO_BUILD_DIR = path.resolve(process.env.KIVO_BUILD_DIR || path.join(__dirname, '..', 'build', 'release'));
const { startKivoServer, KIVO_SERVER } = require('../tests/integration/support/kivo_server');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}

function vmHwmBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmHWM:\s+(\d+) kB$/m)[1]) * 1024;
}

// The same filling as the peer's; as a text, printable ASCII, so that the JSON message is no larger than
// the text.
function recording(bytes, asText) {
  const b = Buffer.allocUnsafe(bytes);
  for (let i = 0; i < bytes; i++) b[i] = asText ? 32 + ((i * 131 + 7) % 95) : (i * 131 + 7) & 0xff;
  return asText ? b.toString('latin1') : b;
}

function ack(socket, event, ...args) {
  return socket.timeout(300000).emitWithAck(event, ...args);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const mib = option('mib', 200);
  const runs = option('runs', 3);
  const bytes = mib * 1024 * 1024;
  const peerBin = path.join(process.env.KIVO_BUILD_DIR, 'record_write_bench');
  for (const bin of [KIVO_SERVER, peerBin]) {
    if (!fs.existsSync(bin)) throw new Error(`no ${bin}: build the release preset with KIVO_BUILD_BENCH=ON first`);
  }
  const asText = process.argv.includes('--text');
  const data = recording(bytes, asText);
  const owner = `e30.${Buffer.from('{"user_id": 1}').toString('base64url')}.c2ln`;

  const server = await startKivoServer({ prefix: 'kivo-save-bench' });
  const socket = io(server.url, { transports: ['websocket'], reconnection: false });
  const times = [];
  let growth;
  let handOverGrowth;
  try {
    await new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('connect_error', reject);
    });
    if ((await ack(socket, 'register_client', { token: server.token })) !== 'ok') throw new Error('not trusted');
    for (let run = 0; run < runs; run++) {
      const before = vmHwmBytes(server.child.pid);
      if ((await ack(socket, 'save_audio_blob', data)) !== 'ok') throw new Error('hand-over refused');
      const handedOver = vmHwmBytes(server.child.pid);
      let status;
      socket.once('save_status', (s) => (status = s));
      const start = performance.now();
      await ack(socket, 'save_session', { text: `녹음 저장 ${run}`, owner_token: owner });
      times.push(performance.now() - start);
      if (!status || status.status !== 'success') throw new Error(`save failed: ${JSON.stringify(status)}`);
      if (run === 0) {
        growth = (vmHwmBytes(server.child.pid) - before) / bytes;
        handOverGrowth = (handedOver - before) / bytes;
      }
    }
  } finally {
    socket.close();
    await server.close();
  }

  const peerDir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kivo-save-peer-'));
  let peerMs;
  try {
    peerMs = Number(execFileSync(peerBin, ['--bytes', String(bytes), '--dir', peerDir, '--repeat', String(runs)],
      { encoding: 'utf8' }).trim());
  } finally {
    fs.rmSync(peerDir, { recursive: true, force: true });
  }

  const ours = median(times);
  console.log(`recording: ${mib} MiB as ${asText ? 'one text' : 'one binary attachment'}, ${runs} runs`);
  console.log(`save_session (emit to ack), median: ${ours.toFixed(0)} ms  (runs: ${times.map((t) => t.toFixed(0)).join(', ')})`);
  console.log(`peer: encrypt_data + write a new synced file, median: ${peerMs.toFixed(0)} ms`);
  console.log(`time ratio (save / peer): ${(ours / peerMs).toFixed(2)}x   target <= 1.30x`);
  console.log(`VmHWM growth, before the hand-over to after the save: ${growth.toFixed(3)}x the recording ` +
    `(after the hand-over alone: ${handOverGrowth.toFixed(3)}x)   target <= 1.25x`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
