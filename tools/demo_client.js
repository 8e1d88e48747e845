#!/usr/bin/env node
// A small client that walks through one consultation against a running kivo-server, the way the app does,
// and prints each step: registers two trusted clients (an app window and the bridge page) with the token
// from the data directory, relays a recognised line, hands over a short WAV recording, asks for a SOAP note
// with a corrected transcript, saves the session, lists and searches the records (keyword and Korean
// natural-language search), opens the record and plays its recording back into a file.
//
// Usage: node tools/demo_client.js [--server URL] [--data-dir DIR] [--out FILE]
//   --server    the server (default http://127.0.0.1:5001); waited for up to twenty minutes
//   --data-dir  its data directory, for the trust token (default: recordings/ of this source tree)
//   --out       where the played-back recording goes (default: kivo-demo-playback.wav in the temp directory)
//   --cloud     the cloud service the server's URLs point at, waited for like the server (default
//               http://127.0.0.1:3000, where tools/dev_cloud.js listens; "" not to wait)
// The record views need the server's cloud URLs to reach a cloud service that accepts the demo's token,
// such as tools/dev_cloud.js. Exit status 0 only when every step worked.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

// A first run of scripts/run-server.sh, started beside this demo, installs the npm packages and builds the
// server first.
const WAIT_MS = 1200000;
const STILL_WAITING_EVERY_MS = 60000;
const STEP_LIMIT_MS = 30000;
const ROOT = path.join(__dirname, '..');
let io; // the reference Socket.IO client, once npm has installed it

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const SERVER = option('--server', 'http://127.0.0.1:5001').replace(/\/+$/, '');
const DATA_DIR = path.resolve(option('--data-dir', path.join(__dirname, '..', 'recordings')));
const OUT = path.resolve(option('--out', path.join(os.tmpdir(), 'kivo-demo-playback.wav')));
const CLOUD = option('--cloud', 'http://127.0.0.1:3000');

// The clinician's access token: a JWT whose payload names the owner id. The stand-in cloud service
// accepts any JWT-shaped token; the real one checks it.
const b64url = (s) => Buffer.from(s).toString('base64url');
const ACCESS_TOKEN = `${b64url('{"alg":"HS256","typ":"JWT"}')}.${b64url('{"user_id":1001,"name":"Demo"}')}.ZGVtbw`;
const AUTH = { Authorization: `Bearer ${ACCESS_TOKEN}` };

const TRANSCRIPT = [
  '의사: 어디가 불편하세요?',
  '환자: 이틀 전부터 두통이 있고 목이 아파요. 편두염 같아요.',
  '의사: 체온은 37.8도, 혈압은 120/80입니다.',
  '의사: 아세트아미노팬을 처방할게요. 사흘 뒤 재방문하세요.',
].join('\n');

let step = 0;
function say(text) {
  step += 1;
  console.log(`${String(step).padStart(2)}. ${text}`);
}
const indent = (text) => String(text).split('\n').map((l) => `      ${l}`).join('\n');

function fail(message) {
  throw new Error(message);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function http(method, urlPath, { headers = {}, json } = {}) {
  const res = await fetch(SERVER + urlPath, {
    method,
    headers: { ...headers, ...(json === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: json === undefined ? undefined : JSON.stringify(json),
    signal: AbortSignal.timeout(STEP_LIMIT_MS),
  });
  const bytes = Buffer.from(await res.arrayBuffer());
  let body;
  try {
    body = JSON.parse(bytes.toString('utf8'));
  } catch {
    body = undefined;
  }
  return { status: res.status, type: res.headers.get('content-type'), bytes, body };
}

// Polls `ready` until it answers something, saying once what it waits for and then every minute that it
// still does.
async function waitUntil(what, ready) {
  const start = Date.now();
  let told = 0;
  for (;;) {
    const value = await ready();
    if (value) return value;
    const waited = Date.now() - start;
    if (waited > WAIT_MS) fail(`gave up waiting for ${what} after ${WAIT_MS / 60000} minutes`);
    if (told === 0 || waited - told >= STILL_WAITING_EVERY_MS) {
      console.log(told === 0 ? `waiting for ${what} ...` : `still waiting for ${what} (${Math.round(waited / 1000)} s) ...`);
      told = waited || 1;
    }
    await sleep(500);
  }
}

// npm ci empties node_modules before it fills it, and writes node_modules/.package-lock.json last: the
// client can be loaded once that file is there and no older than package-lock.json (as scripts/deps.sh,
// which runs npm ci, judges it too).
async function loadClient() {
  const installed = () => {
    try {
      return fs.statSync(path.join(ROOT, 'node_modules', '.package-lock.json')).mtimeMs >=
        fs.statSync(path.join(ROOT, 'package-lock.json')).mtimeMs;
    } catch {
      return false;
    }
  };
  await waitUntil('npm to install socket.io-client (scripts/run-server.sh runs npm ci first)', installed);
  ({ io } = require('socket.io-client'));
}

// Started beside the demo, the stand-in cloud service is usually up long before the server; but a
// server built already can be quicker.
async function waitForCloud() {
  if (!CLOUD) return;
  const url = new URL(CLOUD);
  const port = Number(url.port || (url.protocol === 'https:' ? 443 : 80));
  await waitUntil(`the cloud service at ${CLOUD} (node tools/dev_cloud.js)`, () => new Promise((resolve) => {
    const socket = net.connect({ host: url.hostname, port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  }));
}

async function waitForServer() {
  return waitUntil(`the server at ${SERVER} (scripts/run-server.sh builds it first)`, async () => {
    try {
      const r = await http('GET', '/');
      return r.status === 200 && r.body;
    } catch {
      return false; // not listening yet
    }
  });
}

function connect() {
  const socket = io(SERVER, { transports: ['websocket'], reconnection: false, timeout: STEP_LIMIT_MS });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', (e) => reject(new Error(`cannot connect to ${SERVER}: ${e.message}`)));
  });
}

const ack = (socket, event, ...args) => socket.timeout(STEP_LIMIT_MS).emitWithAck(event, ...args);

function nextEvent(socket, event) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${STEP_LIMIT_MS} ms`)), STEP_LIMIT_MS);
    socket.once(event, (payload) => {
      clearTimeout(timer);
      resolve(payload);
    });
  });
}

// One second of a 440 Hz tone: 16 kHz, mono, 16-bit PCM.
function toneWav() {
  const rate = 16000;
  const data = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

function describeItems(items) {
  return items.map((r) => `#${r.id} ${r.date} tags=${r.tags} summary=${JSON.stringify(r.summary)}`).join('\n');
}

async function main() {
  console.log(`KIVO Corvana Server demo against ${SERVER}`);
  await loadClient();
  const status = await waitForServer();
  await waitForCloud();
  say(`server status (GET /): ${JSON.stringify(status)}`);

  const tokenFile = path.join(DATA_DIR, '.local_token');
  const token = fs.readFileSync(tokenFile, 'utf8').trim();
  const app = await connect();
  const bridge = await connect();
  try {
    for (const [name, socket] of [['app window', app], ['bridge page', bridge]]) {
      const answer = await ack(socket, 'register_client', { token });
      if (answer !== 'ok') fail(`register_client for the ${name} answered ${JSON.stringify(answer)}`);
    }
    say(`registered an app window and the bridge page with the token from ${tokenFile}: ok`);

    const line = TRANSCRIPT.split('\n')[1];
    const relayed = nextEvent(app, 'transcript_final');
    if ((await ack(bridge, 'bridge_transcript', { text: line })) !== 'ok') fail('bridge_transcript was refused');
    const got = await relayed;
    if (got.text !== line) fail(`the app received ${JSON.stringify(got)}`);
    say(`relayed a recognised line: the bridge sent it, the app received transcript_final ${JSON.stringify(got.text)}`);

    const wav = toneWav();
    if ((await ack(app, 'save_audio_blob', wav)) !== 'ok') fail('save_audio_blob was refused');
    say(`handed over a 1 s WAV recording (${wav.length} bytes) with save_audio_blob: ok`);

    const soap = await http('POST', '/generate_soap', {
      headers: AUTH,
      json: { transcript: TRANSCRIPT, language: 'ko_en', correct: true },
    });
    if (soap.status !== 200 || !soap.body || soap.body.status !== 'success') {
      fail(`/generate_soap answered ${soap.status} ${soap.bytes.toString('utf8')}`);
    }
    const corrected = soap.body.corrected_transcript || TRANSCRIPT;
    say(`SOAP note from the cloud service (POST /generate_soap, correction on), stored as ${soap.body.file}:\n` +
      indent(soap.body.soap_note) + '\n      corrected transcript:\n' + indent(corrected));

    const saved = nextEvent(app, 'session_saved');
    const saveStatus = nextEvent(app, 'save_status');
    app.emit('save_session', {
      text: corrected,
      soap_note: soap.body.soap_note,
      audio_mime: 'audio/wav',
      meta: { device: 'demo', 기기: '데모' },
      owner_token: ACCESS_TOKEN,
    });
    const st = await saveStatus;
    if (st.status !== 'success') fail(`save_status ${JSON.stringify(st)}`);
    const id = (await saved).session_id;
    say(`saved the session (save_session): record ${id}, transcript file ${path.basename(st.path)}`);

    const list = await http('GET', '/insight/search', { headers: AUTH });
    if (list.status !== 200) fail(`/insight/search answered ${list.status} ${list.bytes.toString('utf8')}`);
    if (!list.body.results.some((r) => r.id === id)) fail(`record ${id} is not listed`);
    say(`listed this clinician's records (GET /insight/search): ${list.body.results.length}\n` +
      indent(describeItems(list.body.results.slice(0, 5))));

    const q = '편도염';
    const found = await http('GET', `/insight/search?q=${encodeURIComponent(q)}`, { headers: AUTH });
    if (found.status !== 200 || !found.body.results.some((r) => r.id === id)) fail(`search for ${q} missed record ${id}`);
    say(`keyword search ${JSON.stringify(q)} (GET /insight/search?q=...): found record ${id}` +
      ` among ${found.body.results.length}`);

    const record = list.body.results.find((r) => r.id === id);
    const [, month, day] = /^\d{4}-(\d\d)-(\d\d)/.exec(record.date).map(Number);
    for (const query of ['두통 있었던 환자 찾아줘', `${month}월 ${day}일 두통`]) {
      const nl = await http('POST', '/insight/nl-search', { headers: AUTH, json: { query } });
      if (nl.status !== 200 || !nl.body.results.some((r) => r.id === id)) {
        fail(`natural-language search ${JSON.stringify(query)} missed record ${id}: ${nl.bytes.toString('utf8')}`);
      }
      say(`natural-language search ${JSON.stringify(query)} (POST /insight/nl-search): found record ${id}` +
        ` among ${nl.body.results.length}`);
    }

    const view = await http('GET', `/insight/session/${id}`, { headers: AUTH });
    if (view.status !== 200) fail(`/insight/session/${id} answered ${view.status}`);
    say(`opened record ${id} (GET /insight/session/${id}): tags=${view.body.tags}, ` +
      `summary=${JSON.stringify(view.body.summary)}, ${view.body.audio_parts} audio part(s), ` +
      `SOAP note ${view.body.soap_note ? 'present' : 'missing'}`);

    const audio = await http('GET', `/insight/audio/${id}`, { headers: AUTH });
    if (audio.status !== 200) fail(`/insight/audio/${id} answered ${audio.status}`);
    fs.writeFileSync(OUT, audio.bytes);
    const same = audio.bytes.equals(wav);
    say(`played the recording back (GET /insight/audio/${id}, ${audio.type}) into ${OUT}: ` +
      `${audio.bytes.length} bytes, ${same ? 'identical to what was handed over' : 'DIFFERENT from what was handed over'}`);
    if (!same) fail('the recording came back changed');
  } finally {
    app.close();
    bridge.close();
  }
  console.log('Done: every step worked.');
}

main().catch((e) => {
  console.error(`demo failed: ${e.message}`);
  process.exit(1);
});
