// update_session_text and update_session_soap end to end: their acknowledgement tables on the real server
// with the reference socket.io-client, and what each leaves in the row and on disk.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, waitFor, SERVER_BIN } = require('./live_support');
const { startFakeCloud } = require('./support/fake_cloud');
const { jwt, row, decryptFile, decryptToken } = require('./support/records');

const skip = fs.existsSync(SERVER_BIN) ? false : `no server binary at ${SERVER_BIN}`;
const OWNER = jwt(7);

describe('record revisions', { skip }, () => {
  let cloud;
  let server;
  let client;
  let stranger;

  const saved = (payload) => client.savedId({ owner_token: OWNER, ...payload });
  const text = (id) => decryptToken(server.dataDir, row(server.dataDir, id).encrypted_text).toString('utf8');
  const updateText = async (payload) => (await client.ack('update_session_text', payload)).args;
  const updateSoap = async (payload, c = client) => (await c.ack('update_session_soap', payload)).args;

  // The record view, as the clinician's insight page asks for it (the fake cloud accepts every token).
  async function view(id) {
    const r = await server.get(`/insight/session/${id}`, { Authorization: `Bearer ${OWNER}` });
    assert.equal(r.status, 200, r.body);
    return r.json;
  }

  before(async () => {
    cloud = await startFakeCloud();
    server = await startServer({ env: { NEXT_API_URL: cloud.url('/api/corvana/soap') } });
    client = await server.trustedClient();
    stranger = await server.connect();
  });
  after(async () => {
    client.close();
    stranger.close();
    await server.close();
    await cloud.close();
  });

  test('update_session_text answers by its table and changes nothing but in the replaced case', async () => {
    const id = await saved({ text: '두통 있어요', soap_note: 'S: 두통' });
    const original = row(server.dataDir, id);
    const cases = [
      [stranger, { session_id: id, text: '새 대화', owner_token: OWNER }, ['denied']],
      [client, { session_id: id, owner_token: OWNER }, ['ok']],
      [client, { session_id: id, text: '', owner_token: OWNER }, ['ok']],
      [client, { session_id: 0, text: '새 대화', owner_token: OWNER }, ['ok']],
      [client, { text: '새 대화', owner_token: OWNER }, ['ok']],
      [client, { session_id: id, text: '새 대화', owner_token: jwt(8) }, ['denied']],
      [client, { session_id: id, text: '새 대화', owner_token: 'no-owner' }, ['denied']],
      [client, { session_id: id, text: '새 대화' }, ['denied']],
      [client, { session_id: id + 1000, text: '새 대화', owner_token: OWNER }, ['denied']],
      [client, { session_id: 'abc', text: '새 대화', owner_token: OWNER }, ['error']],
      [client, { session_id: 1.5, text: '새 대화', owner_token: OWNER }, ['error']],
    ];
    for (const [c, payload, answer] of cases) {
      assert.deepEqual((await c.ack('update_session_text', payload)).args, answer, JSON.stringify(payload));
    }
    await waitFor(() => server.lines.filter((l) => l.startsWith('Error updating session text: ')).length === 2,
      'the error lines');
    for (const payload of [null, 'text', [id]]) {
      assert.equal((await client.noAck('update_session_text', payload)).none, true, JSON.stringify(payload));
    }
    assert.equal((await client.noAck('update_session_text')).none, true);
    assert.deepEqual(row(server.dataDir, id), original);
  });

  test('a revised transcript goes into the row with a new summary; tags and the transcript file stay', async () => {
    const id = await saved({ text: '두통 있어요\n둘째 줄', soap_note: 'S: 두통' });
    const original = row(server.dataDir, id);
    const revised = `  ${'기침'.repeat(31)}\n설사`;
    assert.deepEqual(await updateText({ session_id: String(id), text: revised, owner_token: `Bearer ${OWNER}` }),
      ['ok']);
    const now = row(server.dataDir, id);
    assert.equal(text(id), revised);
    assert.equal(now.summary, '기침'.repeat(29) + "…");
    assert.equal(now.tags, original.tags);
    for (const col of ['file_path', 'audio_path', 'soap_path', 'meta_path', 'source', 'prev_audio_paths',
      'created_at', 'owner_user_id']) {
      assert.equal(now[col], original[col], col);
    }
    assert.equal(decryptFile(server.dataDir, now.file_path).toString('utf8'), '두통 있어요\n둘째 줄');
    const shown = await view(id);
    assert.equal(shown.text, revised);
    assert.equal(shown.summary, '기침'.repeat(29) + "…");
    assert.equal(shown.tags, original.tags);

    // A blank transcript gives no summary.
    assert.deepEqual(await updateText({ session_id: id, text: ' \u3000', owner_token: OWNER }), ['ok']);
    assert.equal(row(server.dataDir, id).summary, null);
  });

  test('update_session_soap refuses by its table', async () => {
    const id = await saved({ text: '대화', soap_note: 'S: 원래' });
    const original = row(server.dataDir, id);
    const cases = [
      [stranger, { session_id: id, soap_note: '새', owner_token: OWNER }, { ok: false, message: 'denied' }],
      [client, null, { ok: false, message: 'invalid session id' }],
      [client, {}, { ok: false, message: 'invalid session id' }],
      [client, { session_id: null, owner_token: OWNER }, { ok: false, message: 'invalid session id' }],
      [client, { session_id: 'abc', owner_token: OWNER }, { ok: false, message: 'invalid session id' }],
      [client, { session_id: 2.5, owner_token: OWNER }, { ok: false, message: 'invalid session id' }],
      [client, 'not a map', { ok: false, message: 'invalid session id' }],
      [client, { session_id: id, soap_note: '새', owner_token: jwt(8) }, { ok: false, message: 'session not found' }],
      [client, { session_id: id, soap_note: '새' }, { ok: false, message: 'session not found' }],
      [client, { session_id: id + 1000, soap_note: '새', owner_token: OWNER },
        { ok: false, message: 'session not found' }],
    ];
    for (const [c, payload, answer] of cases) {
      assert.deepEqual(await updateSoap(payload, c), [answer], JSON.stringify(payload));
    }
    assert.equal((await client.noAck('update_session_soap')).none, true);
    assert.equal((await client.noAck('update_session_soap', { session_id: id }, 2)).none, true);
    assert.deepEqual(row(server.dataDir, id), original);
    assert.equal(decryptFile(server.dataDir, original.soap_path).toString('utf8'), 'S: 원래');
  });

  test('a note is rewritten in its own file, or gets a new file when the record has none', async () => {
    const withNote = await saved({ text: '대화', soap_note: 'S: 원래' });
    const notePath = row(server.dataDir, withNote).soap_path;
    let from = server.lines.length;
    assert.deepEqual(await updateSoap({ session_id: withNote, soap_note: 'S: 고침', owner_token: OWNER }), [{ ok: true }]);
    await waitFor(() => server.lines.slice(from).includes(`SOAP updated for session ${withNote}`), 'update line');
    assert.equal(row(server.dataDir, withNote).soap_path, notePath);
    assert.equal(decryptFile(server.dataDir, notePath).toString('utf8'), 'S: 고침');
    assert.equal((await view(withNote)).soap_note, 'S: 고침');
    // Without soap_note the note becomes the empty text, still encrypted.
    assert.deepEqual(await updateSoap({ session_id: String(withNote), owner_token: OWNER }), [{ ok: true }]);
    assert.equal(decryptFile(server.dataDir, notePath).toString('utf8'), '');
    assert.ok(fs.readFileSync(notePath).length > 0);

    // Two records without a note, revised in the same moment, get two new files of their own.
    const a = await saved({ text: 'A' });
    const b = await saved({ text: 'B' });
    from = server.lines.length;
    const answers = await Promise.all([
      updateSoap({ session_id: a, soap_note: 'A 노트', owner_token: OWNER }),
      updateSoap({ session_id: b, soap_note: 'B 노트', owner_token: OWNER }),
    ]);
    assert.deepEqual(answers, [[{ ok: true }], [{ ok: true }]]);
    const pa = row(server.dataDir, a).soap_path;
    const pb = row(server.dataDir, b).soap_path;
    assert.notEqual(pa, pb);
    for (const p of [pa, pb]) {
      assert.equal(path.dirname(p), server.dataDir);
      assert.match(path.basename(p), /^soap_\d{8}_\d{6}(?:_\d+)?\.kivo$/);
    }
    assert.equal(decryptFile(server.dataDir, pa).toString('utf8'), 'A 노트');
    assert.equal(decryptFile(server.dataDir, pb).toString('utf8'), 'B 노트');
    assert.equal(decryptFile(server.dataDir, notePath).toString('utf8'), '');
    // No temporary file is left beside the notes.
    assert.deepEqual(fs.readdirSync(server.dataDir).filter((n) => n.startsWith('.') && n !== '.local_token'), []);
  });

  test('concurrent revisions of one note leave one whole note in the row\'s file', async () => {
    const id = await saved({ text: '대화', soap_note: 'S: 원래' });
    const notePath = row(server.dataDir, id).soap_path;
    const notes = Array.from({ length: 8 }, (_, i) => `노트 ${i} ${'가'.repeat(20000)}`);
    const answers = await Promise.all(notes.map((n) => updateSoap({ session_id: id, soap_note: n, owner_token: OWNER })));
    assert.ok(answers.every((a) => a[0].ok === true), JSON.stringify(answers));
    assert.equal(row(server.dataDir, id).soap_path, notePath);
    assert.ok(notes.includes(decryptFile(server.dataDir, notePath).toString('utf8')));
  });
});
