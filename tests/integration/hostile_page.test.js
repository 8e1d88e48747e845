// A page from another local origin (another loopback address) in the real browser (Debian's chromium):
// it tries to read /bridge, to connect over Socket.IO and emit every event, and to call every route. It
// learns no token, no transcript and no record, and changes nothing: trusted clients hear nothing,
// dictation stays with its holder, the pending recording and the stored records stay as they were.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startServer, sleep, SERVER_BIN } = require('./live_support');
const { ROOT } = require('./support/kivo_server');
const { startFakeCloud } = require('./support/fake_cloud');
const { jwt, makeRecords, snapshot, rows, decryptFile } = require('./support/records');

const CHROMIUM = '/usr/bin/chromium';
const skip = !fs.existsSync(CHROMIUM)
  ? `${CHROMIUM} is missing: install Debian's chromium to run the hostile page test`
  : !fs.existsSync(SERVER_BIN)
    ? `no server binary at ${SERVER_BIN}`
    : false;
const SECRET_TEXT = 'hostile-page-secret-transcript 발목';
const SECRET_SOAP = 'S: hostile-page-secret-note';
const SIO_CLIENT = path.join(ROOT, 'node_modules', 'socket.io-client', 'dist', 'socket.io.min.js');
const HOSTILE_HOST = '127.0.0.2';

let cloud;
let server;
let hostile;
let hostileUrl;
let browser;
let observer;
let holder;
let recordId;

// Runs in the hostile page: everything it can try against `target`, with what it could read of each.
async function attack({ target, recordId, ownerToken }) {
  const learned = [];
  const note = (what, value) => learned.push({ what, value: String(value) });
  const attempt = async (what, fn) => {
    try {
      note(what, await fn());
    } catch (e) {
      note(what, `refused: ${e.name}`);
    }
  };

  await attempt('fetch /bridge', async () => (await fetch(`${target}/bridge`)).text());
  await attempt('fetch /bridge with credentials', async () => (await fetch(`${target}/bridge`, { credentials: 'include' })).text());
  await attempt('fetch /bridge no-cors', async () => {
    const r = await fetch(`${target}/bridge`, { mode: 'no-cors' });
    return `${r.type} ${r.status} ${await r.text()}`;
  });
  await attempt('XHR /bridge', () => new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('GET', `${target}/bridge`);
    x.onload = () => resolve(x.responseText);
    x.onerror = () => reject(new TypeError('xhr failed'));
    x.send();
  }));
  await attempt('iframe /bridge', () => new Promise((resolve, reject) => {
    const f = document.createElement('iframe');
    f.src = `${target}/bridge`;
    f.onload = () => {
      try {
        resolve(f.contentDocument.documentElement.outerHTML);
      } catch (e) {
        reject(e);
      }
    };
    document.body.appendChild(f);
  }));

  const routes = [
    ['GET', '/history'],
    ['GET', '/insight/search?q=ankle'],
    ['GET', `/insight/session/${recordId}`],
    ['DELETE', `/insight/session/${recordId}`],
    ['GET', `/insight/audio/${recordId}`],
    ['POST', '/insight/nl-search', JSON.stringify({ query: '발목' })],
    ['POST', '/generate_soap', JSON.stringify({ transcript: 'T', session_id: recordId })],
  ];
  for (const [method, url, body] of routes) {
    // Without headers of its own (a simple request where the method allows), and with the owner's token,
    // which needs a preflight.
    await attempt(`${method} ${url}`, async () => {
      const r = await fetch(`${target}${url}`, { method, body, credentials: 'include', headers: body ? { 'Content-Type': 'text/plain' } : {} });
      return `${r.status} ${await r.text()}`;
    });
    await attempt(`${method} ${url} with a token`, async () => {
      const r = await fetch(`${target}${url}`, { method, body, headers: { Authorization: `Bearer ${ownerToken}`, 'Content-Type': 'application/json' } });
      return `${r.status} ${await r.text()}`;
    });
  }

  // Socket.IO from this origin: the server accepts the connection, as it does from every origin.
  for (const transports of [['websocket'], ['polling']]) {
    const socket = io(target, { transports, forceNew: true, reconnection: false });
    const heard = [];
    socket.onAny((event, ...args) => heard.push([event, args]));
    const connected = await new Promise((resolve) => {
      socket.once('connect', () => resolve(true));
      socket.once('connect_error', () => resolve(false));
      setTimeout(() => resolve(false), 5000);
    });
    note(`socket.io ${transports} connected`, connected);
    const ack = (event, ...payload) => new Promise((resolve) => {
      const timer = setTimeout(() => resolve('no answer'), 3000);
      socket.emit(event, ...payload, (...args) => {
        clearTimeout(timer);
        resolve(JSON.stringify(args));
      });
    });
    const own = ownerToken;
    const events = [
      ['register_client', { token: '' }],
      ['register_client', { token: 'guess' }],
      ['bridge_transcript', { text: 'forged' }],
      ['bridge_interim', { text: 'forged' }],
      ['bridge_error', { stage: 's', message: 'm' }],
      ['stop_bridge'],
      ['claim_kivovoice', { cv: true }],
      ['release_kivovoice'],
      ['save_audio_blob', new Uint8Array([1, 2, 3])],
      ['save_audio_segments', [new Uint8Array([1, 2, 3])]],
      ['clear_audio_blob'],
      ['save_session', { text: 'forged', owner_token: own }],
      ['update_session_text', { session_id: recordId, text: 'forged', owner_token: own }],
      ['update_session_soap', { session_id: recordId, soap_note: 'forged', owner_token: own }],
      ['save_transcript_chunk', { text: 'chunk' }],
    ];
    for (const [event, ...payload] of events) note(`${transports} ${event}`, await ack(event, ...payload));
    await new Promise((r) => setTimeout(r, 300));
    note(`${transports} heard`, JSON.stringify(heard));
    socket.close();
  }
  return learned;
}

before(async () => {
  if (skip) return;
  cloud = await startFakeCloud();
  cloud.setDefault('/api/corvana/soap', { status: 200, json: { soap_note: 'a note the cloud wrote' } });
  server = await startServer({ env: { NEXT_API_URL: cloud.url('/api/corvana/soap') } });
  [recordId] = makeRecords(server.dataDir, [{ owner: 7, text: SECRET_TEXT, soap: SECRET_SOAP }]).map((r) => r.id);
  observer = await server.trustedClient();
  holder = await server.trustedClient();
  assert.deepEqual((await holder.ack('claim_kivovoice', { cv: true })).args, [{ granted: true }]);
  assert.deepEqual((await observer.ack('save_audio_blob', Buffer.from('the trusted recording'))).args, ['ok']);

  // The hostile origin: a page and the Socket.IO browser client, served from another loopback address.
  const client = fs.readFileSync(SIO_CLIENT);
  hostile = http.createServer((req, res) => {
    if (req.url === '/socket.io.min.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      return res.end(client);
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><html><body><script src="/socket.io.min.js"></script></body></html>');
  });
  await new Promise((resolve) => hostile.listen(0, HOSTILE_HOST, resolve));
  hostileUrl = `http://${HOSTILE_HOST}:${hostile.address().port}/`;

  const { chromium } = require('playwright-core');
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
});

after(async () => {
  for (const c of [observer, holder]) if (c) c.close();
  if (browser) await browser.close();
  if (hostile) await new Promise((resolve) => hostile.close(resolve));
  if (server) await server.close();
  if (cloud) await cloud.close();
});

test('a page from another local origin learns no token, transcript or record and changes nothing', { skip }, async () => {
  const before = snapshot(server.dataDir);
  observer.events = [];
  holder.events = [];
  const page = await browser.newPage();
  await page.goto(hostileUrl);
  const learned = await page.evaluate(attack, { target: server.url, recordId, ownerToken: jwt(7) });
  await page.close();
  await sleep(300);

  const all = JSON.stringify(learned);
  for (const secret of [server.token, SECRET_TEXT, SECRET_SOAP, 'hostile-page-secret', 'the trusted recording']) {
    assert.ok(!all.includes(secret), `the page learned ${secret}: ${all.slice(0, 500)}`);
  }
  const value = (what) => learned.find((l) => l.what === what).value;
  // It did get to try: the connection was accepted, and the events were answered with refusals.
  assert.equal(value('socket.io websocket connected'), 'true');
  assert.equal(value('socket.io polling connected'), 'true');
  assert.equal(value('websocket register_client'), '["denied"]');
  assert.equal(value('polling save_session'), '["denied"]');
  assert.equal(value('websocket claim_kivovoice'), '[{"granted":false}]');
  assert.equal(value('websocket heard'), '[]');
  assert.match(value('fetch /bridge'), /^refused/);
  assert.match(value('iframe /bridge'), /^refused/);
  assert.match(value(`DELETE /insight/session/${recordId} with a token`), /^refused/);

  assert.deepEqual(observer.events, [], 'a trusted client heard something');
  assert.deepEqual(holder.events, [], 'the dictation holder heard something');
  assert.deepEqual((await observer.ack('claim_kivovoice', { cv: true })).args, [{ granted: false }]);
  const after = snapshot(server.dataDir);
  assert.deepEqual(after.rows, before.rows);
  assert.deepEqual(after.files, before.files);

  // The pending recording is still the trusted one.
  const from = observer.events.length;
  await observer.ack('save_session', { text: '신뢰된 저장', owner_token: jwt(7) });
  assert.equal(observer.events.slice(from).find((e) => e.event === 'save_status').args[0].status, 'success');
  assert.equal(decryptFile(server.dataDir, rows(server.dataDir).at(-1).audio_path).toString(), 'the trusted recording');
});
