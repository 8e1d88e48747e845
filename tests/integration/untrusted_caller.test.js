// The untrusted caller: every event from a connection that never presented the trust token, every record
// route with a foreign, a missing, a malformed and a refused access token, and requests naming a foreign
// Host. Nothing may be relayed, stored, changed or shown: trusted observers hear nothing, dictation stays
// with its holder, the pending recording stays the trusted one, and the rows and record files are byte for
// byte as before.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startServer, sleep, SERVER_BIN } = require('./live_support');
const { request } = require('./support/kivo_server');
const { startFakeCloud } = require('./support/fake_cloud');
const { jwt, rows, makeRecords, checkStore, decryptFile, snapshot: storeSnapshot } = require('./support/records');

const skip = fs.existsSync(SERVER_BIN) ? false : `no server binary at ${SERVER_BIN}`;
const OWNER = 7;
const SECRET_TEXT = '비밀 진료 기록 ankle-secret-transcript';
const SECRET_SOAP = 'S: secret-soap-note';
const SECRET_AUDIO = Buffer.from('RIFF-secret-recording-bytes');
const SOAP_PATH = '/api/corvana/soap';
const AUTH_PATH = '/api/auth/me';

let cloud;
let server;
let observer;
let holder;
let stranger;
let recordId;

const snapshot = () => storeSnapshot(server.dataDir);

function assertShowsNothing(text, name) {
  for (const secret of [SECRET_TEXT, SECRET_SOAP, SECRET_AUDIO.toString('latin1'), 'ankle-secret', 'secret-soap']) {
    assert.ok(!text.includes(secret), `${name} showed a record: ${text.slice(0, 200)}`);
  }
}

before(async () => {
  if (skip) return;
  cloud = await startFakeCloud();
  cloud.setDefault(SOAP_PATH, { status: 200, json: { soap_note: 'a note the cloud wrote' } });
  server = await startServer({ env: { NEXT_API_URL: cloud.url(SOAP_PATH) } });
  [recordId] = makeRecords(server.dataDir, [
    { owner: OWNER, text: SECRET_TEXT, soap: SECRET_SOAP, audio: [{ ext: '.wav', data_b64: SECRET_AUDIO.toString('base64') }] },
  ]).map((r) => r.id);
  observer = await server.trustedClient();
  holder = await server.trustedClient();
  assert.deepEqual((await holder.ack('claim_kivovoice', { cv: true })).args, [{ granted: true }]);
  assert.deepEqual((await observer.ack('save_audio_blob', Buffer.from('trusted recording'))).args, ['ok']);
  stranger = await server.connect();
});

after(async () => {
  for (const c of [observer, holder, stranger]) if (c) c.close();
  if (server) await server.close();
  if (cloud) await cloud.close();
});

test('every event from an untrusted connection is refused, and nothing is relayed, stored or changed', { skip }, async () => {
  const before = snapshot();
  const wavSegment = Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(40), Buffer.alloc(100, 1)]);
  const own = jwt(OWNER);
  const cases = [
    // [event, payload values, acknowledgement]
    ['register_client', [{ token: 'not the token' }], ['denied']],
    ['register_client', [{ token: '' }], ['denied']],
    ['bridge_transcript', [{ text: 'forged final' }], ['denied']],
    ['bridge_interim', [{ text: 'forged interim' }], ['denied']],
    ['bridge_error', [{ stage: 'recognition', message: 'forged error' }], ['denied']],
    ['stop_bridge', [], ['denied']],
    ['claim_kivovoice', [{ cv: true }], [{ granted: false }]],
    ['claim_kivovoice', [], [{ granted: false }]],
    ['release_kivovoice', [], ['ok']],
    ['save_audio_blob', [Buffer.from('forged recording')], ['denied']],
    ['save_audio_segments', [[wavSegment, wavSegment]], ['denied']],
    ['clear_audio_blob', [], ['denied']],
    ['save_session', [{ text: 'forged record', owner_token: own }], ['denied']],
    ['save_session', [{ text: 'forged continuation', owner_token: own, continued_from_session_id: recordId }], ['denied']],
    ['update_session_text', [{ session_id: recordId, text: 'forged text', owner_token: own }], ['denied']],
    ['update_session_soap', [{ session_id: recordId, soap_note: 'forged note', owner_token: own }], [{ ok: false, message: 'denied' }]],
    // Only logged, by design: neither relayed nor stored.
    ['save_transcript_chunk', [{ text: 'a chunk' }], []],
  ];
  observer.events = [];
  holder.events = [];
  for (const [event, payload, ack] of cases) {
    const answer = await stranger.ack(event, ...payload);
    assert.deepEqual(answer.args, ack, `${event} ${JSON.stringify(payload).slice(0, 80)}`);
  }
  // A relay would have been queued before the acknowledgement; give it time to arrive all the same.
  await sleep(300);
  assert.deepEqual(observer.events, [], 'the observer heard something');
  assert.deepEqual(holder.events, [], 'the holder heard something');
  assert.deepEqual(stranger.events, [], 'the stranger was sent something');
  assert.deepEqual(snapshot(), before);

  // Dictation is still the holder's, and the pending recording is still the trusted one.
  assert.deepEqual((await observer.ack('claim_kivovoice', { cv: true })).args, [{ granted: false }]);
  const from = observer.events.length;
  await observer.ack('save_session', { text: '신뢰된 저장', owner_token: own });
  const status = observer.events.slice(from).find((e) => e.event === 'save_status').args[0];
  assert.equal(status.status, 'success');
  const saved = rows(server.dataDir).at(-1);
  const store = checkStore(server.dataDir);
  assert.deepEqual(store.problems, []);
  assert.equal(decryptFile(server.dataDir, saved.audio_path).toString(), 'trusted recording');
});

test('every record route with a foreign, missing, malformed or refused token shows and changes nothing', { skip }, async () => {
  const before = snapshot();
  const tokens = [
    // [name, Authorization header (undefined: none), the cloud's answer to the token check]
    ['foreign owner', `Bearer ${jwt(8)}`, { status: 200, json: { id: 8 } }],
    ['missing', undefined, { status: 200, json: {} }],
    ['empty', '', { status: 200, json: {} }],
    ['malformed, accepted by the cloud', 'Bearer not-a-jwt', { status: 200, json: {} }],
    ['owner id not a number', `Bearer ${jwt('seven')}`, { status: 200, json: {} }],
    ['refused by the cloud', `Bearer ${jwt(OWNER)}`, { status: 401, json: { error: 'expired' } }],
  ];
  const routes = [
    ['GET', '/history'],
    ['GET', '/history/patient_data.db'],
    ['GET', `/insight/search?q=${encodeURIComponent('ankle')}`],
    ['GET', '/insight/search?q='],
    ['GET', `/insight/session/${recordId}`],
    ['DELETE', `/insight/session/${recordId}`],
    ['GET', `/insight/audio/${recordId}`],
    ['GET', `/insight/audio/${recordId}?part=0`],
    ['POST', '/insight/nl-search', JSON.stringify({ query: 'ankle' })],
    ['POST', '/insight/nl-search', JSON.stringify({ query: '' })],
    ['POST', '/generate_soap', JSON.stringify({ transcript: 'T', session_id: recordId })],
  ];
  for (const [tokenName, authorization, check] of tokens) {
    cloud.reset();
    cloud.setDefault(AUTH_PATH, check);
    // SOAP writing is not gated here: the cloud checks the token with the request itself.
    cloud.setDefault(SOAP_PATH, check.status === 401 ? check : { status: 200, json: { soap_note: 'a note the cloud wrote' } });
    for (const [method, url, body] of routes) {
      const headers = { 'Content-Type': 'application/json' };
      if (authorization !== undefined) headers.Authorization = authorization;
      const r = await server.send(method, url, headers, body);
      const name = `${tokenName}: ${method} ${url}`;
      assertShowsNothing(r.raw.toString('latin1'), name);
      assert.ok([200, 400, 401, 404, 500].includes(r.status), `${name}: ${r.status}`);
      if (authorization === undefined || authorization === '' || check.status === 401) {
        assert.equal(r.status, 401, name);
      }
    }
  }
  // generate_soap may store the caller's own new note; it must not link it to another owner's record.
  const after = snapshot();
  assert.deepEqual(after.rows, before.rows);
  const notLinked = Object.keys(after.files).filter((n) => !(n in before.files));
  assert.ok(notLinked.every((n) => /^soap_\d{8}_\d{6}(_\d+)?\.kivo$/.test(n)), notLinked.join(', '));
  for (const [name, digest] of Object.entries(before.files)) assert.equal(after.files[name], digest, name);
});

test('requests naming a foreign Host are refused before any route runs', { skip }, async () => {
  const before = snapshot();
  cloud.reset();
  cloud.setDefault(AUTH_PATH, { status: 200, json: {} });
  const calls = [
    ['GET', '/'],
    ['GET', '/bridge'],
    ['GET', '/bridge/socket.io.min.js'],
    ['GET', '/socket.io/?EIO=4&transport=polling'],
    ['GET', `/insight/session/${recordId}`],
    ['DELETE', `/insight/session/${recordId}`],
    ['GET', `/insight/audio/${recordId}`],
    ['POST', '/generate_soap', JSON.stringify({ transcript: 'T' })],
    ['OPTIONS', '/generate_soap'],
  ];
  for (const host of ['evil.example', 'evil.example:5001', '127.0.0.1.evil.example', 'localhost.evil.example', '[::2]:5001']) {
    for (const [method, url, body] of calls) {
      const headers = { Host: host, Authorization: `Bearer ${jwt(OWNER)}`, 'Content-Type': 'application/json' };
      const r = await request(server.port, method, url, headers, body);
      assert.equal(r.status, 403, `${host} ${method} ${url}`);
      assert.ok(!r.body.includes(server.token), `${host} ${method} ${url} showed the token`);
      assertShowsNothing(r.raw.toString('latin1'), `${host} ${method} ${url}`);
    }
  }
  assert.equal(cloud.calls().length, 0, 'a refused request reached the cloud');
  assert.deepEqual(snapshot(), before);
});
