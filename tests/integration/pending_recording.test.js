// The pending recording's hand-over events on the real binary with the reference Socket.IO client: trust,
// acknowledgements and log lines of save_audio_blob, save_audio_segments and clear_audio_blob.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { io } = require('socket.io-client');
const { KIVO_SERVER: binary, START_LIMIT_MS, waitFor, startKivoServer } = require('./support/kivo_server');
const { wav } = require('./support/wav');

// Generous bounds for a loaded machine; only the checks that an answer does NOT come wait this long.
const LOG_LIMIT_MS = 10000;
const NO_ACK_WAIT_MS = 1500;

let server;

// Resolves with the log text written after `from` once `pattern` matches in it.
function logAfter(from, pattern) {
  return waitFor(() => server.stdout.slice(from).match(pattern),
    () => `log line ${pattern}\nstdout:\n${server.stdout}\nstderr:\n${server.stderr}`, LOG_LIMIT_MS);
}

before(async () => {
  assert.ok(fs.existsSync(binary), `build the server first: ${binary}`);
  server = await startKivoServer({ prefix: 'kivo-pending' });
});

after(async () => {
  if (server) await server.close();
});

// A connected client; connection errors are retried by the client itself within the start-up bound.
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
  assert.equal(await socket.emitWithAck('register_client', { token: server.token }), 'ok');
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
