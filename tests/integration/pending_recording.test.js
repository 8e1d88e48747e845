// The pending recording's hand-over events on the real binary with the reference Socket.IO client: trust,
// acknowledgements and log lines of save_audio_blob, save_audio_segments and clear_audio_blob.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { io } = require('socket.io-client');

const buildDir = process.env.KIVO_BUILD_DIR || path.join(__dirname, '..', '..', 'build', 'release');
const binary = path.join(buildDir, 'kivo-server');

// Generous bounds for a loaded machine; only the checks that an answer does NOT come wait this long.
const START_LIMIT_MS = 30000;
const LOG_LIMIT_MS = 10000;
const NO_ACK_WAIT_MS = 1500;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const server = { child: null, stdout: '', stderr: '', port: 0, dataDir: '', exited: null };

function waitFor(predicate, what, limit = LOG_LIMIT_MS) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + limit;
    const poll = () => {
      const v = predicate();
      if (v) return resolve(v);
      if (Date.now() > deadline) {
        return reject(new Error(`timed out waiting for ${what}\nstdout:\n${server.stdout}\nstderr:\n${server.stderr}`));
      }
      setTimeout(poll, 20);
    };
    poll();
  });
}

// Resolves with the log text written after `from` once `pattern` matches in it.
function logAfter(from, pattern) {
  return waitFor(() => {
    const m = server.stdout.slice(from).match(pattern);
    return m ? m : null;
  }, `log line ${pattern}`);
}

before(async () => {
  assert.ok(fs.existsSync(binary), `build the server first: ${binary}`);
  server.dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-pending-'));
  server.port = await freePort();
  server.child = spawn(binary, ['--port', String(server.port), '--data-dir', server.dataDir], {
    env: { ...process.env, NEXT_API_URL: 'http://127.0.0.1:9/api/corvana/soap' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  server.child.stdout.setEncoding('utf8').on('data', (d) => (server.stdout += d));
  server.child.stderr.setEncoding('utf8').on('data', (d) => (server.stderr += d));
  server.exited = new Promise((resolve) => server.child.once('exit', resolve));
  await waitFor(() => server.stdout.includes('Starting Server...') || server.child.exitCode !== null,
    'start-up', START_LIMIT_MS);
  assert.equal(server.child.exitCode, null, `server exited:\n${server.stdout}\n${server.stderr}`);
});

after(async () => {
  if (server.child && server.child.exitCode === null) {
    server.child.kill('SIGKILL');
    await server.exited;
  }
  if (server.dataDir) fs.rmSync(server.dataDir, { recursive: true, force: true });
});

// A connected client; the first connection may race the listen, so connection errors are retried by the
// client itself within the start-up bound.
async function connect(t) {
  const socket = io(`http://127.0.0.1:${server.port}`, {
    transports: ['websocket'],
    reconnectionDelay: 50,
    reconnectionDelayMax: 200,
    timeout: START_LIMIT_MS,
  });
  t.after(() => socket.close());
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no connection')), START_LIMIT_MS);
    socket.once('connect', () => {
      clearTimeout(timer);
      resolve();
    });
  });
  return socket;
}

async function trustedClient(t) {
  const socket = await connect(t);
  const token = fs.readFileSync(path.join(server.dataDir, '.local_token'), 'utf8');
  assert.equal(await socket.emitWithAck('register_client', { token }), 'ok');
  return socket;
}

// Emits and reports whether an acknowledgement came within the wait.
async function noAck(socket, event, ...args) {
  try {
    const value = await socket.timeout(NO_ACK_WAIT_MS).emitWithAck(event, ...args);
    return { acked: true, value };
  } catch {
    return { acked: false };
  }
}

function wav({ channels = 1, rate = 16000, bits = 16, data }) {
  const width = Math.ceil(bits / 8);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'ascii');
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8, 'ascii');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * channels * width, 28);
  h.writeUInt16LE(channels * width, 32);
  h.writeUInt16LE(bits, 34);
  h.write('data', 36, 'ascii');
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

test('untrusted senders are denied and nothing is logged', async (t) => {
  const socket = await connect(t);
  const from = server.stdout.length;
  assert.equal(await socket.emitWithAck('save_audio_blob', Buffer.alloc(10)), 'denied');
  assert.equal(await socket.emitWithAck('save_audio_segments', [Buffer.alloc(10)]), 'denied');
  assert.equal(await socket.emitWithAck('clear_audio_blob'), 'denied');
  assert.doesNotMatch(server.stdout.slice(from), /Received audio blob|Merged|Audio merge failed/);
});

test('a whole recording is acknowledged and logged with its length', async (t) => {
  const socket = await trustedClient(t);
  let from = server.stdout.length;
  assert.equal(await socket.emitWithAck('save_audio_blob', Buffer.alloc(1000, 7)), 'ok');
  await logAfter(from, /^Received audio blob: 1000 bytes$/m);

  from = server.stdout.length;
  assert.equal(await socket.emitWithAck('save_audio_blob', 'caf\u00e9 \ud55c'), 'ok');
  await logAfter(from, /^Received audio blob: 6 bytes$/m);
});

test('a null recording gets no answer and no log line', async (t) => {
  const socket = await trustedClient(t);
  const from = server.stdout.length;
  assert.deepEqual(await noAck(socket, 'save_audio_blob', null), { acked: false });
  assert.doesNotMatch(server.stdout.slice(from), /Received audio blob/);
});

test('WAV segments are merged into one file', async (t) => {
  const socket = await trustedClient(t);
  const a = Buffer.alloc(3200, 1);
  const b = Buffer.alloc(4800, 2);
  const from = server.stdout.length;
  const ack = await socket.emitWithAck('save_audio_segments', [wav({ data: a }), Buffer.alloc(0), wav({ data: b })]);
  assert.equal(ack, 'ok');
  await logAfter(from, new RegExp(`^Merged 2 audio segments -> ${44 + a.length + b.length} bytes$`, 'm'));

  // Large segments travel as binary attachments; three of 4 MiB each, stereo.
  const big = [1, 2, 3].map((i) => wav({ channels: 2, data: Buffer.alloc(4 << 20, i) }));
  const from2 = server.stdout.length;
  assert.equal(await socket.emitWithAck('save_audio_segments', big), 'ok');
  await logAfter(from2, new RegExp(`^Merged 3 audio segments -> ${44 + 3 * (4 << 20)} bytes$`, 'm'));
});

test('a segment that is no WAV file keeps the first segment', async (t) => {
  const socket = await trustedClient(t);
  const from = server.stdout.length;
  assert.equal(await socket.emitWithAck('save_audio_segments', [wav({ data: Buffer.alloc(8) }), Buffer.from('xy')]),
    'ok');
  await logAfter(from, /^Audio merge failed \(.+\); keeping first segment$/m);
});

test('single, empty and absent segment payloads are acknowledged without a log line', async (t) => {
  const socket = await trustedClient(t);
  const from = server.stdout.length;
  assert.equal(await socket.emitWithAck('save_audio_segments', Buffer.from('not a wav')), 'ok');
  assert.equal(await socket.emitWithAck('save_audio_segments', [Buffer.alloc(0), Buffer.from('one')]), 'ok');
  assert.equal(await socket.emitWithAck('save_audio_segments', null), 'ok');
  assert.equal(await socket.emitWithAck('save_audio_segments', []), 'ok');
  assert.equal(await socket.emitWithAck('save_audio_segments', [[0, 1, 255]]), 'ok');
  assert.doesNotMatch(server.stdout.slice(from), /Merged|Audio merge failed/);
});

test('a segment that cannot be turned into bytes gets no answer', async (t) => {
  const socket = await trustedClient(t);
  const from = server.stdout.length;
  assert.deepEqual(await noAck(socket, 'save_audio_segments', [wav({ data: Buffer.alloc(8) }), '\ud55c']),
    { acked: false });
  assert.deepEqual(await noAck(socket, 'save_audio_segments', [Buffer.from('a'), null]), { acked: false });
  assert.doesNotMatch(server.stdout.slice(from), /Merged|Audio merge failed/);
  // The connection is still served.
  assert.equal(await socket.emitWithAck('clear_audio_blob'), 'ok');
});

test('clearing is acknowledged, with or without a value', async (t) => {
  const socket = await trustedClient(t);
  assert.equal(await socket.emitWithAck('clear_audio_blob'), 'ok');
  assert.equal(await socket.emitWithAck('clear_audio_blob', { any: 'thing' }), 'ok');
});

test('events with the wrong number of values are not handled', async (t) => {
  const socket = await trustedClient(t);
  const from = server.stdout.length;
  assert.deepEqual(await noAck(socket, 'save_audio_blob', Buffer.alloc(4), Buffer.alloc(4)), { acked: false });
  assert.deepEqual(await noAck(socket, 'save_audio_segments'), { acked: false });
  assert.deepEqual(await noAck(socket, 'clear_audio_blob', 1, 2), { acked: false });
  assert.doesNotMatch(server.stdout.slice(from), /Received audio blob/);
});
