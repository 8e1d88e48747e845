#!/usr/bin/env node
// Saving a large recording: kivo-server (fresh port and data directory) is handed a recording as one binary
// attachment (save_audio_blob over WebSocket), then save_session stores it. Measured beside its peer,
// build/release/record_write_bench, which encrypts the same bytes once with the project's own Fernet and
// writes them to a new synced file in the same kind of directory:
//   - wall time of the save (emit to acknowledgement), median of the runs, against the peer's median;
//   - the server's peak resident memory (VmHWM) growth from before the first hand-over to after its save,
//     as a multiple of the recording;
//   - beside each save's time, the longest wait of another owner's record view asked for over and over
//     while the save runs (the store's readers must not wait for its writers).
//
//   node bench/save_session_bench.js [--mib 200] [--runs 3] [--text | --transcript]
// --text hands the recording over as a text (ASCII, one byte per character) instead of bytes; the message
// then carries JSON, so keep --mib below 200. The save must add nothing of the recording's size beyond
// what the hand-over itself took. --transcript sends the bytes as the save's transcript instead, with no
// recording (the transcript token goes into the database row; the peer encrypts and writes it once).
// With --versus DIR, the same run against the server of another build, one after the other (each in a
// process of its own), and that build's figures as multiples of this one's: `--versus build/windows`
// measures kivo-server.exe under Wine (through the launcher beside it) beside the Linux build, the peer
// being this build's in both. --json prints the figures as one JSON line instead.
// Env: KIVO_BUILD_DIR (default build/release). Builds nothing.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');
const { io } = require(path.join(__dirname, '..', 'node_modules', 'socket.io-client'));

process.env.KIVO_BUILD_DIR = path.resolve(process.env.KIVO_BUILD_DIR || path.join(__dirname, '..', 'build', 'release'));
const { startKivoServer, KIVO_SERVER } = require('../tests/integration/support/kivo_server');
const { startFakeCloud } = require('../tests/integration/support/fake_cloud');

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

// The record view loop of viewsMeanwhile: GET until told to stop, then post the longest answer's time.
const VIEW_PROBE = `
const http = require('node:http');
const { parentPort, workerData } = require('node:worker_threads');
const { performance } = require('node:perf_hooks');
let stopping = false;
parentPort.once('message', () => (stopping = true));
const view = () => new Promise((resolve, reject) => {
  const req = http.get({ host: '127.0.0.1', port: workerData.port, path: '/insight/session/' + workerData.id,
    headers: { Authorization: workerData.auth } }, (res) => {
    res.resume();
    res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error('record view answered ' + res.statusCode))));
  });
  req.on('error', reject);
});
(async () => {
  let longest = 0;
  while (!stopping) {
    const start = performance.now();
    await view();
    longest = Math.max(longest, performance.now() - start);
  }
  parentPort.postMessage(longest);
})().catch((e) => { throw e; });
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const mib = option('mib', 200);
  const runs = option('runs', 3);
  const bytes = mib * 1024 * 1024;
  // A build without the benchmarks (the Windows one) is measured beside the peer of the build that has it.
  const peerBin = path.join(process.env.KIVO_SAVE_PEER_DIR || process.env.KIVO_BUILD_DIR, 'record_write_bench');
  for (const bin of [KIVO_SERVER, peerBin]) {
    if (!fs.existsSync(bin)) throw new Error(`no ${bin}: build the release preset with KIVO_BUILD_BENCH=ON first`);
  }
  const asTranscript = process.argv.includes('--transcript');
  const asText = asTranscript || process.argv.includes('--text');
  const data = recording(bytes, asText);
  const token = (id) => `e30.${Buffer.from(`{"user_id": ${id}}`).toString('base64url')}.c2ln`;
  const owner = token(1);

  // The fake cloud accepts every token at the record views' gate.
  const cloud = await startFakeCloud();
  const server = await startKivoServer({ prefix: 'kivo-save-bench', env: { NEXT_API_URL: cloud.url('/api/corvana/soap') } });
  const socket = io(server.url, { transports: ['websocket'], reconnection: false });
  const times = [];
  const viewWaits = [];
  let growth;
  let handOverGrowth;
  // Another owner's record view, asked for over and over on a thread of its own (so that this thread's
  // work on the save's message is not counted as the view's wait) until stop(), which answers the longest
  // wait.
  function viewsMeanwhile(id) {
    const worker = new Worker(VIEW_PROBE, { eval: true, workerData: { port: server.port, id, auth: `Bearer ${token(2)}` } });
    const longest = new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    return { stop: () => worker.postMessage('stop') || longest.finally(() => worker.terminate()) };
  }
  try {
    await new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('connect_error', reject);
    });
    if ((await ack(socket, 'register_client', { token: server.token })) !== 'ok') throw new Error('not trusted');
    const viewed = new Promise((resolve) => socket.once('session_saved', (s) => resolve(s.session_id)));
    await ack(socket, 'save_session', { text: '다른 선생님의 기록', owner_token: token(2) });
    const viewedId = await viewed;
    // Once before the runs: the gate's first check of the token asks the (fake) cloud.
    await viewsMeanwhile(viewedId).stop();
    for (let run = 0; run < runs; run++) {
      const before = vmHwmBytes(server.child.pid);
      if (!asTranscript && (await ack(socket, 'save_audio_blob', data)) !== 'ok') throw new Error('hand-over refused');
      const handedOver = vmHwmBytes(server.child.pid);
      let status;
      socket.once('save_status', (s) => (status = s));
      const views = viewsMeanwhile(viewedId);
      const start = performance.now();
      await ack(socket, 'save_session', { text: asTranscript ? data : `녹음 저장 ${run}`, owner_token: owner });
      times.push(performance.now() - start);
      viewWaits.push(await views.stop());
      if (!status || status.status !== 'success') throw new Error(`save failed: ${JSON.stringify(status)}`);
      if (run === 0) {
        growth = (vmHwmBytes(server.child.pid) - before) / bytes;
        handOverGrowth = (handedOver - before) / bytes;
      }
    }
  } finally {
    socket.close();
    await server.close();
    await cloud.close();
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
  const wait = Math.max(...viewWaits);
  if (process.argv.includes('--json')) {
    console.log(JSON.stringify({ build: process.env.KIVO_BUILD_DIR, mib, runs, times, saveMs: ours, peerMs, growth,
      handOverGrowth, viewWaitMs: wait }));
    return;
  }
  const what = asTranscript ? 'the transcript' : `recording as ${asText ? 'one text' : 'one binary attachment'}`;
  console.log(`${what}: ${mib} MiB, ${runs} runs`);
  console.log(`save_session (emit to ack), median: ${ours.toFixed(0)} ms  (runs: ${times.map((t) => t.toFixed(0)).join(', ')})`);
  console.log(`peer: encrypt_data + write a new synced file, median: ${peerMs.toFixed(0)} ms`);
  console.log(`time ratio (save / peer): ${(ours / peerMs).toFixed(2)}x   target <= 1.30x`);
  console.log(`VmHWM growth, before the hand-over to after the save: ${growth.toFixed(3)}x the recording ` +
    `(after the hand-over alone: ${handOverGrowth.toFixed(3)}x)   target <= 1.25x`);
  console.log(`another owner's record view during the saves, longest wait: ${wait.toFixed(0)} ms ` +
    `(${(wait / ours).toFixed(3)}x the save's median; per run: ${viewWaits.map((t) => t.toFixed(0)).join(', ')})` +
    '   target < 250 ms');
}

// The run against this build and against `otherDir`'s, each in a child process of this script.
function versus(otherDir) {
  const args = process.argv.slice(2).filter((a, i, all) => a !== '--versus' && all[i - 1] !== '--versus');
  const ownDir = process.env.KIVO_BUILD_DIR;
  const run = (dir) => {
    const out = execFileSync(process.execPath, [__filename, ...args, '--json'], {
      env: { ...process.env, KIVO_BUILD_DIR: dir, KIVO_SAVE_PEER_DIR: ownDir },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    return JSON.parse(out.trim().split('\n').pop());
  };
  const results = [run(ownDir), run(path.resolve(otherDir))];
  const what = process.argv.includes('--transcript') ? 'the transcript' : process.argv.includes('--text') ? 'one text' : 'one binary attachment';
  console.log(`${what}: ${results[0].mib} MiB, ${results[0].runs} runs per build`);
  for (const r of results) {
    console.log(`${path.relative(process.cwd(), r.build) || r.build}: save_session median ${r.saveMs.toFixed(0)} ms ` +
      `(runs: ${r.times.map((t) => t.toFixed(0)).join(', ')}; ${(r.saveMs / r.peerMs).toFixed(2)}x the peer's ` +
      `${r.peerMs.toFixed(0)} ms), VmHWM growth ${r.growth.toFixed(3)}x, another owner's view waited at most ` +
      `${r.viewWaitMs.toFixed(0)} ms`);
  }
  const [a, b] = results;
  console.log(`ratio ${path.basename(b.build)}/${path.basename(a.build)}: save time ${(b.saveMs / a.saveMs).toFixed(2)}  ` +
    `save/peer ${((b.saveMs / b.peerMs) / (a.saveMs / a.peerMs)).toFixed(2)}  VmHWM growth ${(b.growth / a.growth).toFixed(2)}  ` +
    `longest view wait ${(b.viewWaitMs / a.viewWaitMs).toFixed(2)}`);
}

const versusAt = process.argv.indexOf('--versus');
if (versusAt > 0) {
  try {
    versus(process.argv[versusAt + 1]);
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
} else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
