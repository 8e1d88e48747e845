'use strict';
// The access gate end to end: the real server, its token checks going to the scripted fake cloud.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { startFakeCloud, rawHeader } = require('./support/fake_cloud');

const BUILD_DIR = process.env.KIVO_BUILD_DIR || path.join(__dirname, '..', '..', 'build', 'release');
const SERVER = path.join(BUILD_DIR, 'kivo-server');
const AUTH_PATH = '/api/auth/me';

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function request(port, method, urlPath, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(body);
        } catch (e) {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, body, json });
      });
    });
    req.setTimeout(60000, () => req.destroy(new Error('no answer from the server')));
    req.on('error', reject);
    req.end();
  });
}

// Starts kivo-server on a fresh port and data directory with the given environment; resolves once `/`
// answers.
async function startServer(env) {
  const port = await freePort();
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-gate-'));
  const child = spawn(SERVER, ['--port', String(port), '--data-dir', dataDir], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  for (let attempt = 0; attempt < 300; attempt++) {
    if (child.exitCode !== null) throw new Error(`kivo-server ended at start:\n${output}`);
    try {
      const r = await request(port, 'GET', '/');
      if (r.status === 200) break;
    } catch (e) {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return {
    port,
    output: () => output,
    get: (urlPath, headers) => request(port, 'GET', urlPath, headers),
    send: (method, urlPath, headers) => request(port, method, urlPath, headers),
    async stop() {
      child.kill('SIGTERM');
      await exited;
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// A JWT whose payload names `userId`; `tag` keeps each test's tokens apart in the server's cache.
function jwt(userId, tag) {
  const b64 = (s) => Buffer.from(s).toString('base64url');
  return `${b64('{"alg":"HS256","typ":"JWT"}')}.${b64(JSON.stringify({ user_id: userId, tag }))}.c2ln`;
}

const LOGIN_REQUIRED = { error: '로그인이 필요합니다.' };
const SESSION_EXPIRED = { error: '세션이 만료되었습니다.' };

let cloud;
let server;

before(async () => {
  cloud = await startFakeCloud();
  server = await startServer({
    NEXT_API_URL: cloud.url('/api/corvana/soap'),
    AUTH_ME_URL: cloud.url(AUTH_PATH),
  });
});

after(async () => {
  if (server) await server.stop();
  if (cloud) await cloud.close();
});

function checks() {
  return cloud.calls(AUTH_PATH);
}

test('a request without Authorization, or with an empty one, is refused without asking the cloud', async () => {
  cloud.reset();
  for (const headers of [{}, { Authorization: '' }]) {
    for (const urlPath of ['/history', '/history/a.txt']) {
      const r = await server.get(urlPath, headers);
      assert.equal(r.status, 401);
      assert.match(r.headers['content-type'], /application\/json/);
      assert.deepEqual(r.json, LOGIN_REQUIRED);
    }
  }
  assert.equal(checks().length, 0);
});

test('an accepted token is asked about once and then served from the cache', async () => {
  cloud.reset();
  const token = 'Bearer ' + jwt(42, 'cached');
  const list = await server.get('/history', { Authorization: token });
  assert.equal(list.status, 200);
  assert.deepEqual(list.json, { files: [] });
  const file = await server.get('/history/whatever.kivo', { Authorization: token });
  assert.equal(file.status, 404);
  assert.deepEqual(file.json, { error: 'Not found' });

  const calls = checks();
  assert.equal(calls.length, 1);
  assert.equal(calls[0].method, 'GET');
  assert.equal(rawHeader(calls[0], 'Authorization'), token);
  assert.equal(calls[0].body, '');
});

test('a check answered with 500 counts as an acceptance and is cached', async () => {
  cloud.reset();
  cloud.script(AUTH_PATH, { status: 500, body: '<html>down</html>' });
  const token = jwt(42, 'five-hundred');
  for (let i = 0; i < 2; i++) {
    const r = await server.get('/history', { Authorization: token });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { files: [] });
  }
  assert.equal(checks().length, 1);
});

test('a check answered with 401 refuses and leaves nothing cached', async () => {
  cloud.reset();
  cloud.script(AUTH_PATH, { status: 401, json: { error: 'expired' } }, { status: 200 });
  const token = jwt(42, 'rejected');
  const refused = await server.get('/history', { Authorization: token });
  assert.equal(refused.status, 401);
  assert.deepEqual(refused.json, SESSION_EXPIRED);
  // Nothing was cached, so the next request asks again; this time the cloud accepts.
  const accepted = await server.get('/history', { Authorization: token });
  assert.equal(accepted.status, 200);
  assert.equal(checks().length, 2);
});

test('a check whose connection drops refuses like a rejection', async () => {
  cloud.reset();
  cloud.script(AUTH_PATH, { destroy: true });
  const r = await server.get('/history', { Authorization: jwt(42, 'dropped') });
  assert.equal(r.status, 401);
  assert.deepEqual(r.json, SESSION_EXPIRED);
});

test('the prefix in two letter cases makes two cache entries', async () => {
  cloud.reset();
  const bare = jwt(42, 'two-cases');
  for (let round = 0; round < 2; round++) {
    for (const token of ['Bearer ' + bare, 'bearer ' + bare]) {
      const r = await server.get('/history', { Authorization: token });
      assert.equal(r.status, 200);
    }
  }
  assert.deepEqual(
    checks().map((c) => rawHeader(c, 'Authorization')),
    ['Bearer ' + bare, 'bearer ' + bare],
  );
});

test('OPTIONS on /history is the router default answer, without the gate', async () => {
  cloud.reset();
  const r = await server.send('OPTIONS', '/history');
  assert.equal(r.status, 200);
  assert.equal(r.body, '');
  assert.match(r.headers.allow, /GET/);
  assert.equal(r.headers['access-control-allow-headers'], undefined);
  assert.equal(checks().length, 0);
});

test('a path with no matching route never reaches the gate', async () => {
  cloud.reset();
  const r = await server.get('/history/a/b', { Authorization: jwt(1, 'unrouted') });
  assert.equal(r.status, 404);
  assert.equal(checks().length, 0);
});

test('with the cloud unreachable every uncached token is refused', async () => {
  const closed = await freePort();
  const offline = await startServer({
    NEXT_API_URL: `http://127.0.0.1:${closed}/api/corvana/soap`,
    AUTH_ME_URL: `http://127.0.0.1:${closed}/api/auth/me`,
  });
  try {
    for (const token of [jwt(42, 'offline'), jwt(42, 'offline')]) {
      const r = await offline.get('/history', { Authorization: token });
      assert.equal(r.status, 401);
      assert.deepEqual(r.json, SESSION_EXPIRED);
    }
    // The gate writes no log lines of its own.
    assert.doesNotMatch(offline.output(), /offline|auth\/me|세션/);
  } finally {
    await offline.stop();
  }
});

test('a hung token check ends at its time limit with a refusal', async () => {
  cloud.reset();
  cloud.script(AUTH_PATH, { hang: true });
  const r = await server.get('/history', { Authorization: jwt(42, 'hung') });
  assert.equal(r.status, 401);
  assert.deepEqual(r.json, SESSION_EXPIRED);
});
