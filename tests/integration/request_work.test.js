'use strict';
// What a request costs follows what it asks: search queries past their caps are refused before any work,
// a search whose client has gone is dropped, and a playback is sent from its file as the client takes it.
// The real server, the scripted fake cloud (token checks, query parsing), records made in its data
// directory.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startFakeCloud } = require('./support/fake_cloud');
const { SANITIZER, startKivoServer, waitFor } = require('./support/kivo_server');
const { makeRecords, jwt, recordFiles } = require('./support/records');
const a = require('./support/abuse');

const QUERY_PATH = '/api/corvana/insight-query';
const OWNER = 31;
const AUTH = `Bearer ${jwt(OWNER)}`;
const headers = { Authorization: AUTH, 'Content-Type': 'application/json' };

let cloud;
let server;

before(async () => {
  cloud = await startFakeCloud();
  cloud.setDefault(QUERY_PATH, { status: 404, body: '' }); // the local parser reads every query
  server = await startKivoServer({ env: { NEXT_API_URL: cloud.url('/api/corvana/soap') }, prefix: 'kivo-work' });
});

after(async () => {
  if (server) await server.close();
  if (cloud) await cloud.close();
});

const nlSearch = (body) => server.send('POST', '/insight/nl-search', headers, typeof body === 'string' ? body : JSON.stringify(body));
const search = (q) => server.get(`/insight/search?q=${encodeURIComponent(q)}`, { Authorization: AUTH });
const words = (n) => Array.from({ length: n }, (_, i) => `w${i}`).join(' ');

test('search queries past their caps are refused with a clear status; queries within them are searched', async () => {
  makeRecords(server.dataDir, [{ owner: OWNER, text: '두통 w3 기록' }]);
  const cases = [
    // [what, answer, status, error text]
    ['2000 Hangul characters', () => nlSearch({ query: '두'.repeat(2000) }), 200],
    ['2001 characters', () => nlSearch({ query: 'a'.repeat(2001) }), 413, /at most 2000 characters/],
    ['2001 characters in a keyword search', () => search('a'.repeat(2001)), 413, /at most 2000 characters/],
    ['2000 characters in a keyword search', () => search('가'.repeat(2000)), 200],
    ['200 words', () => nlSearch({ query: words(200) }), 200],
    ['201 words', () => nlSearch({ query: words(201) }), 400, /at most 200/],
    ['a body over 1 MiB around a short query', () => nlSearch(`{"query": "두통"${' '.repeat(1100000)}}`), 413, /too large/],
    ['a 1.4 MB query', () => nlSearch({ query: words(200000) }), 413, /too large/],
  ];
  for (const [what, answer, status, error] of cases) {
    const r = await answer();
    assert.equal(r.status, status, `${what}: ${r.body.slice(0, 200)}`);
    if (error) assert.match(r.json.error, error, what);
    else assert.ok(Array.isArray(r.json.results), what);
  }
  // Within the caps the words still find the record.
  assert.equal((await nlSearch({ query: words(200) })).json.results.length, 1);
});

test('a search whose client has gone is dropped once the cloud has answered', async () => {
  cloud.script(QUERY_PATH, [{ json: { keywords: ['두통'] }, delayMs: 1500 }]);
  const s = await a.tcp(server.port);
  s.on('error', () => {});
  const body = JSON.stringify({ query: '두통' });
  s.write(`POST /insight/nl-search HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${AUTH}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  await waitFor(() => cloud.calls(QUERY_PATH).length > 0, 'the query sent to the cloud');
  s.destroy();
  await waitFor(() => server.lines.includes('[nl-search] the client has gone; the search is dropped'), 'the search dropped');
  // A client that stays is answered as before.
  cloud.script(QUERY_PATH, [{ json: { keywords: ['두통'] }, delayMs: 300 }]);
  const r = await nlSearch({ query: '두통' });
  assert.equal(r.status, 200);
  assert.equal(r.json.results.length, 1);
});

test('a playback is the recording byte for byte, in one answer of its length, and clients that do not read stall nobody', async () => {
  const recording = crypto.randomBytes(3 * 1024 * 1024 + 12345); // many pieces, the last a short one
  const empty = Buffer.alloc(0);
  const [rec, none] = makeRecords(server.dataDir, [
    { owner: OWNER, text: 'played', audio: [{ ext: '.wav', data_b64: recording.toString('base64') }] },
    { owner: OWNER, text: 'silent', audio: [{ ext: '.wav', data_b64: empty.toString('base64') }] },
  ]);
  const url = (r) => `/insight/audio/${r.id}`;

  // Clients that ask for the recording and read none of it.
  const stalled = [];
  for (let i = 0; i < 6; i++) {
    const s = await a.tcp(server.port);
    s.on('error', () => {});
    s.pause();
    s.write(`GET ${url(rec)} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${AUTH}\r\n\r\n`);
    stalled.push(s);
  }
  try {
    for (let i = 0; i < 3; i++) {
      const r = await server.get(url(rec), { Authorization: AUTH });
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'audio/wav');
      assert.equal(Number(r.headers['content-length']), recording.length);
      assert.ok(r.raw.equals(recording), 'the bytes played back are the recording');
    }
    const head = await server.send('HEAD', url(rec), { Authorization: AUTH });
    assert.equal(head.status, 200);
    assert.equal(Number(head.headers['content-length']), recording.length);
    assert.equal(head.raw.length, 0);

    const silent = await server.get(url(none), { Authorization: AUTH });
    assert.equal(silent.status, 200);
    assert.equal(silent.raw.length, 0);

    // Keep-alive goes on after a streamed answer: the next request on the same connection is answered.
    const s = await a.tcp(server.port);
    const got = [];
    s.on('data', (d) => got.push(d));
    const ask = (target) => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${AUTH}\r\n\r\n`;
    s.write(ask(url(rec)) + ask('/'));
    await waitFor(() => /"status"/.test(Buffer.concat(got).subarray(recording.length).toString('latin1')), 'the answer after the playback');
    s.destroy();
  } finally {
    for (const s of stalled) s.destroy();
  }
});

// The store's rows, counted without reading them.
const rowCount = (dataDir) => Number(require('node:child_process').execFileSync('python3', ['-c',
  'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM sessions").fetchone()[0])',
  require('node:path').join(dataDir, 'patient_data.db')], { encoding: 'utf8' }));

test('a save whose token the shared incoming budget cannot hold is refused and writes nothing; with room it is stored', async () => {
  const { io } = require('socket.io-client');
  const c = io(server.url, { transports: ['websocket'], reconnection: false, forceNew: true });
  const holders = [];
  let trickle;
  try {
    await new Promise((r) => c.once('connect', r));
    await new Promise((r) => c.emit('register_client', { token: server.token }, r));
    const save = async (payload) => {
      const status = new Promise((r) => c.once('save_status', r));
      await new Promise((r) => c.emit('save_session', payload, r));
      return status;
    };
    // Two request bodies still arriving hold 378.5 of the 400 MiB budget (each its whole announced length
    // once more than half of it has come). An 18 MiB transcript's message and its parsed text fit in the
    // 21.5 left; its 24 MiB token does not.
    const announced = (400 * a.MiB - 21.5 * a.MiB) / 2;
    const payload = { owner_token: jwt(OWNER), text: '두통 호소 '.repeat(Math.ceil(18 * a.MiB / 14)) };
    const part = Buffer.alloc(100 * a.MiB, 0x20);
    for (let i = 0; i < 2; i++) {
      const h = await a.tcp(server.port);
      h.on('error', () => {});
      h.closedByServer = new Promise((r) => h.once('close', r));
      h.write(`POST /insight/nl-search HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${AUTH}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${announced}\r\n\r\n`);
      h.write(part);
      holders.push(h);
    }
    // The bodies keep arriving, a byte at a time, for as long as the save takes (a sanitizer build takes
    // many seconds over it): a body that stops is dropped with its share after the idle timeout.
    trickle = setInterval(() => holders.forEach((h) => h.write(' ')), 1000);
    await waitFor(() => holders.every(a.allRead), 'every byte of the unfinished bodies read by the server', 60000);
    const filesBefore = recordFiles(server.dataDir).length;
    const rowsBefore = rowCount(server.dataDir);

    const refused = await save(payload);
    assert.ok(holders.every((h) => !h.destroyed), 'the unfinished bodies were still held when the save was answered');
    assert.equal(refused.status, 'error', JSON.stringify(refused));
    assert.match(refused.message, /Server busy/);
    assert.equal(rowCount(server.dataDir), rowsBefore);
    assert.equal(recordFiles(server.dataDir).length, filesBefore);

    // The bodies end short of their length: the server drops them with their share and closes.
    clearInterval(trickle);
    for (const h of holders) h.end();
    await Promise.all(holders.map((h) => h.closedByServer));
    const stored = await save(payload);
    assert.equal(stored.status, 'success', JSON.stringify(stored));
    assert.equal(rowCount(server.dataDir), rowsBefore + 1);
  } finally {
    clearInterval(trickle);
    for (const h of holders) h.destroy();
    c.close();
  }
});

test('a body or message of many tiny values is charged to the incoming budget as it is parsed: past it the request is refused', async () => {
  const { io } = require('socket.io-client');
  // 25M zeros: 50 MiB of JSON that once made some 20 times its size in values.
  const junk = new Array(25 * 1024 * 1024).fill(0);
  const pid = server.child.pid;
  const peakGrowth = async (run) => {
    const before = a.status(pid).rss;
    a.resetPeak(pid);
    const answer = await run();
    return { answer, growth: a.status(pid).hwm - before };
  };
  const soap = (body) => server.send('POST', '/generate_soap', headers, JSON.stringify(body));

  const http = await peakGrowth(() => soap({ transcript: '두통', junk }));
  assert.equal(http.answer.status, 503, http.answer.body.slice(0, 200));
  cloud.script('/api/corvana/soap', { json: { soap_note: 'S: 두통' } });
  const small = await soap({ transcript: '두통', junk: junk.slice(0, 1000) });
  assert.equal(small.status, 200, small.body.slice(0, 200));

  const c = io(server.url, { transports: ['websocket'], reconnection: false, forceNew: true });
  try {
    await new Promise((r) => c.once('connect', r));
    await new Promise((r) => c.emit('register_client', { token: server.token }, r));
    const sio = await peakGrowth(() => {
      c.emit('save_session', { owner_token: jwt(OWNER), text: '두통', junk });
      return Promise.race([
        new Promise((r) => c.once('save_status', (s) => r(`save_status ${s.status}`))),
        new Promise((r) => c.once('disconnect', () => r('disconnected'))),
      ]);
    });
    assert.equal(sio.answer, 'disconnected');
    // Release builds: the values stop at the 400 MiB budget (a sanitizer build's quarantine keeps more).
    if (SANITIZER === '') {
      for (const [what, growth] of [['HTTP', http.growth], ['Socket.IO', sio.growth]])
        assert.ok(growth < 600 * a.MiB, `${what}: peak grew by ${(growth / a.MiB).toFixed(0)} MiB`);
    }
  } finally {
    c.close();
  }
  // The server goes on: a save of ordinary size is stored.
  const d = io(server.url, { transports: ['websocket'], reconnection: false, forceNew: true });
  try {
    await new Promise((r) => d.once('connect', r));
    await new Promise((r) => d.emit('register_client', { token: server.token }, r));
    const status = new Promise((r) => d.once('save_status', r));
    d.emit('save_session', { owner_token: jwt(OWNER), text: '두통', junk: junk.slice(0, 1000) });
    assert.equal((await status).status, 'success');
  } finally {
    d.close();
  }
});
