'use strict';
// The access gate end to end: the real server, its token checks going to the scripted fake cloud.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startFakeCloud, rawHeader } = require('./support/fake_cloud');
const { freePort, startKivoServer, waitFor } = require('./support/kivo_server');

const AUTH_PATH = '/api/auth/me';

// kivo-server on a fresh port and data directory with the given environment, once it listens.
async function startServer(env) {
  const server = await startKivoServer({ env, prefix: 'kivo-gate' });
  server.output = () => server.stdout + server.stderr;
  return server;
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
  if (server) await server.close();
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

test('a check answered with anything but 2xx refuses like a rejection and caches nothing', async () => {
  for (const answer of [
    { status: 500, body: '<html>down</html>' },
    { status: 502 },
    { status: 503, json: { error: 'maintenance' } },
    { status: 403 },
    { status: 404 },
    { status: 302, headers: { Location: '/login' } },
  ]) {
    cloud.reset();
    cloud.script(AUTH_PATH, answer);
    const token = jwt(42, `status-${answer.status}`);
    const refused = await server.get('/history', { Authorization: token });
    assert.equal(refused.status, 401, String(answer.status));
    assert.deepEqual(refused.json, SESSION_EXPIRED);
    // Nothing was let in or cached: once the cloud answers 200 again the token is checked again.
    const accepted = await server.get('/history', { Authorization: token });
    assert.equal(accepted.status, 200);
    assert.equal(checks().length, 2, String(answer.status));
  }
});

test('50 requests with one token while its check is under way make one cloud call and all pass', async () => {
  cloud.reset();
  cloud.script(AUTH_PATH, { status: 200, delayMs: 1000 });
  const token = 'Bearer ' + jwt(42, 'burst');
  const answers = await Promise.all(
    Array.from({ length: 50 }, () => server.get('/history', { Authorization: token })),
  );
  assert.deepEqual(answers.map((r) => r.status), Array(50).fill(200));
  assert.equal(checks().length, 1);
});

test('SOAP calls waiting on a slow cloud leave a fresh token its check: the record view answers', async () => {
  cloud.reset();
  cloud.setDefault('/api/corvana/soap', { hang: true });
  const soapToken = 'Bearer ' + jwt(7, 'slow-soap');
  const body = JSON.stringify({ transcript: '환자 두통', language: 'ko' });
  // As many as may run at once, and as many again waiting for them.
  const soap = Array.from({ length: 32 }, () =>
    server.send('POST', '/generate_soap', { 'Content-Type': 'application/json', Authorization: soapToken }, body),
  );
  try {
    await waitFor(() => cloud.calls('/api/corvana/soap').length >= 16, 'the SOAP calls', 10000);
    // Sharing the SOAP calls' budget, the check waited for a slot that never came and answered 503.
    const view = await server.get('/history', { Authorization: jwt(42, 'beside-soap') });
    assert.equal(view.status, 200, view.body);
  } finally {
    cloud.reset(); // the held SOAP calls fail; the waiting ones then get the default answer
    await Promise.all(soap);
  }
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
    const startLines = offline.output().length; // the start banner names the token-check URL
    for (const token of [jwt(42, 'offline'), jwt(42, 'offline')]) {
      const r = await offline.get('/history', { Authorization: token });
      assert.equal(r.status, 401);
      assert.deepEqual(r.json, SESSION_EXPIRED);
    }
    // The gate writes no log lines of its own.
    assert.doesNotMatch(offline.output().slice(startLines), /offline|auth\/me|세션/);
  } finally {
    await offline.close();
  }
});

test('a hung token check ends at its time limit with a refusal', async () => {
  cloud.reset();
  cloud.script(AUTH_PATH, { hang: true });
  const r = await server.get('/history', { Authorization: jwt(42, 'hung') });
  assert.equal(r.status, 401);
  assert.deepEqual(r.json, SESSION_EXPIRED);
});
