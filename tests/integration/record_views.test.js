'use strict';
// The record views end to end: the real server over records made in its data directory, its token checks
// going to the scripted fake cloud (which accepts every token unless told otherwise).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startFakeCloud } = require('./support/fake_cloud');
const { waitFor } = require('./support/kivo_server');
const { startServer } = require('./live_support');
const { makeRecords, jwt, row } = require('./support/records');

const OWNER = 7;
const OTHER = 8;
const auth = (claims) => ({ Authorization: 'Bearer ' + jwt(claims) });
const MINE = auth(OWNER);
const THEIRS = auth(OTHER);
const NO_UID = auth({ name: 'no id' });

let cloud;
let server;

before(async () => {
  cloud = await startFakeCloud();
  server = await startServer({ env: { NEXT_API_URL: cloud.url('/api/corvana/soap') }, prefix: 'kivo-views' });
});

after(async () => {
  if (server) await server.close();
  if (cloud) await cloud.close();
});

const b64 = (s) => Buffer.from(s).toString('base64');
const exists = (p) => fs.existsSync(p);
const ids = (reply) => reply.json.results.map((r) => r.id);

async function search(q, headers = MINE) {
  const reply = await server.get(q === undefined ? '/insight/search' : `/insight/search?q=${encodeURIComponent(q)}`, headers);
  assert.equal(reply.status, 200, reply.body);
  return reply;
}

// Log lines written since `mark` (an index into server.lines).
const linesSince = (mark) => server.lines.slice(mark);

test('every record route refuses a caller without a token, and a letters id is the router\'s 404', async () => {
  for (const [method, url] of [
    ['GET', '/insight/search?q=x'],
    ['GET', '/insight/session/1'],
    ['DELETE', '/insight/session/1'],
    ['GET', '/insight/audio/1'],
  ]) {
    const r = await server.send(method, url);
    assert.equal(r.status, 401, `${method} ${url}`);
    assert.deepEqual(r.json, { error: '로그인이 필요합니다.' });
  }
  for (const url of ['/insight/session/abc', '/insight/audio/1x', '/insight/session/-1']) {
    const r = await server.get(url);
    assert.equal(r.status, 404, url);
  }
  const options = await server.send('OPTIONS', '/insight/search');
  assert.equal(options.status, 200);
  assert.match(options.headers.allow, /GET/);
  assert.equal(options.headers['access-control-allow-headers'], undefined);
});

test('keyword search: every source, exact substrings, own records only, newest first', async () => {
  const made = makeRecords(server.dataDir, [
    { owner: OWNER, created_at: '2027-01-05 09:00:00', tags: '두통,발열', text: '머리가 아프다고 함', summary: '두통 호소' },
    { owner: OWNER, created_at: '2027-01-04 09:00:00', text: 'Knee pain after running', soap: 'Plan: ibuprofen 400 mg' },
    { owner: OWNER, created_at: '2027-01-03 09:00:00', encrypted_text: 'not a token', transcript_file: 'phrase only in the file' },
    { owner: OWNER, created_at: '2027-01-02 09:00:00', text: 'nothing here', soap: { plain: 'plain soap phrase\r\nsecond line' } },
    { owner: OWNER, created_at: '2027-01-01 09:00:00', encrypted_text: 'not a token', tags: 'tagged-only', continued_from: 3 },
    { owner: OWNER, created_at: '2026-12-31 09:00:00', text: '', transcript_file: 'empty row copy, file words' },
    { owner: OWNER, created_at: '2026-12-30 09:00:00', text: 'row words', transcript_file: 'file words too' },
    { owner: OWNER, created_at: '2026-12-29 09:00:00', text: 'x', soap: { raw_b64: Buffer.from([0xff, 0xfe, 0x41]).toString('base64') } },
    { owner: OTHER, created_at: '2027-01-06 09:00:00', tags: '두통', text: 'Knee pain after running' },
    { owner: null, created_at: '2027-01-06 09:00:00', tags: '두통', text: 'Knee pain after running' },
  ]);
  const [headache, knee, fileOnly, plainSoap, tagged, emptyRow, rowWords, badSoap] = made.map((m) => m.id);
  const everything = [headache, knee, fileOnly, plainSoap, tagged, emptyRow, rowWords, badSoap];

  for (const q of [undefined, '', '   ', '\u3000']) assert.deepEqual(ids(await search(q)), everything, `q=${q}`);

  const cases = [
    ['두통', [headache]], // tags, never the other owner's or the ownerless record
    ['통,발', [headache]], // across the tags' comma
    ['아프다고', [headache]], // transcript
    ['Knee pain', [knee]], // two words as one piece
    ['pain Knee', []],
    ['knee', []], // letter case counts
    ['  ibuprofen 400 ', [knee]], // SOAP note, query trimmed
    ['phrase only', [fileOnly]], // transcript file when the row's copy does not decrypt
    ['file words', [emptyRow]], // transcript file when the row's copy is empty, not when it has no match
    ['plain soap phrase\nsecond', [plainSoap]], // plain-text SOAP file, CR LF read as LF
    ['tagged-only', [tagged]], // tags of a record whose transcript does not decrypt
    ['A', []], // a SOAP file that is neither a token nor UTF-8
  ];
  for (const [q, want] of cases) assert.deepEqual(ids(await search(q)), want, `q=${JSON.stringify(q)}`);

  const item = (await search('tagged-only')).json.results[0];
  assert.deepEqual(item, { id: tagged, date: '2027-01-01 09:00:00', tags: 'tagged-only', summary: '', continued_from_session_id: 3 });
  assert.deepEqual((await search('아프다고')).json.results[0].summary, '두통 호소');

  assert.deepEqual((await search('', NO_UID)).json, { results: [] });
  assert.deepEqual(ids(await search('Knee pain', THEIRS)).length, 1);
});

test('record view: the decrypted transcript, the SOAP note by each reading, and the failures', async () => {
  const [full, noSoap, emptySoap, otherKey, plain, missingSoap, broken, foreign] = makeRecords(server.dataDir, [
    {
      owner: OWNER, created_at: '2027-02-01 10:00:00', text: '환자 기록 전문', tags: '허리', summary: '요약', continued_from: 12,
      soap: 'S: 허리 통증', audio: [{ ext: '.wav', data_b64: b64('one') }, { ext: '.webm', data_b64: b64('two') }],
    },
    { owner: OWNER, text: 'no note' },
    { owner: OWNER, text: 'empty note', soap: '' },
    { owner: OWNER, text: 'foreign token', soap: { other_key: 'secret' } },
    { owner: OWNER, text: 'plain', soap: { plain: 'a\r\nb\rc' } },
    { owner: OWNER, text: 'gone', soap: { missing: true } },
    { owner: OWNER, encrypted_text: 'gAAAAA-not-a-token', soap: 'readable note' },
    { owner: OTHER, text: 'not yours', soap: 'theirs' },
  ]);

  const view = await server.get(`/insight/session/${full.id}`, MINE);
  assert.equal(view.status, 200);
  assert.deepEqual(view.json, {
    id: full.id, date: '2027-02-01 10:00:00', text: '환자 기록 전문', tags: '허리', summary: '요약',
    continued_from_session_id: 12, has_audio: true, audio_parts: 2, soap_note: 'S: 허리 통증',
  });

  const soapOf = async (record) => {
    const r = await server.get(`/insight/session/${record.id}`, MINE);
    assert.equal(r.status, 200, r.body);
    return r.json;
  };
  const bare = await soapOf(noSoap);
  assert.equal(bare.soap_note, null);
  assert.equal(bare.has_audio, false);
  assert.equal(bare.audio_parts, 0);
  assert.equal(bare.summary, '');
  assert.equal(bare.continued_from_session_id, null);
  assert.equal((await soapOf(emptySoap)).soap_note, '');
  assert.equal((await soapOf(otherKey)).soap_note, fs.readFileSync(otherKey.soap_path, 'utf8'));
  assert.equal((await soapOf(plain)).soap_note, 'a\nb\nc');
  assert.equal((await soapOf(missingSoap)).soap_note, null);

  const failed = await server.get(`/insight/session/${broken.id}`, MINE);
  assert.equal(failed.status, 500);
  assert.deepEqual(failed.json, { error: 'Decryption failed' });

  for (const [id, headers] of [[foreign.id, MINE], [999999, MINE], [full.id, NO_UID], [full.id, THEIRS]]) {
    const r = await server.get(`/insight/session/${id}`, headers);
    assert.equal(r.status, 404);
    assert.deepEqual(r.json, { error: 'Not found' });
  }
  // Beyond the range of record ids: not looked up without an owner, a server error with one.
  const huge = '/insight/session/99999999999999999999';
  assert.equal((await server.get(huge, NO_UID)).status, 404);
  assert.equal((await server.get(huge, MINE)).status, 500);
  assert.equal((await server.send('DELETE', huge, MINE)).status, 500);
  assert.equal((await server.get('/insight/audio/99999999999999999999', MINE)).status, 500);
  assert.equal((await server.get(`/insight/session/000${full.id}`, MINE)).json.id, full.id);
});

test('audio: every shape of part, the content types, and the failures', async () => {
  const payload = (name, size) => Buffer.alloc(size, name);
  const first = payload('a', 300000);
  const middle = payload('b', 10);
  const last = payload('c', 70000);
  const [rec, none, foreign, gone, tampered] = makeRecords(server.dataDir, [
    {
      owner: OWNER, text: 'three parts',
      audio: [
        { ext: '.webm', dir: 'clips.wav', data_b64: first.toString('base64') },
        { ext: '.m4a', data_b64: middle.toString('base64') },
        { ext: '.wav', data_b64: last.toString('base64') },
      ],
    },
    { owner: OWNER, text: 'no audio' },
    { owner: OTHER, text: 'theirs', audio: [{ ext: '.wav', data_b64: b64('x') }] },
    { owner: OWNER, text: 'file removed', audio: [{ ext: '.wav', missing: true }] },
    { owner: OWNER, text: 'tampered', audio: [{ ext: '.wav', data_b64: b64('y') }] },
  ]);
  const token = fs.readFileSync(tampered.audio_paths[0], 'utf8');
  fs.writeFileSync(tampered.audio_paths[0], token.slice(0, 10) + (token[10] === 'A' ? 'B' : 'A') + token.slice(11));

  const cases = [
    [undefined, last, 'audio/wav'],
    ['2', last, 'audio/wav'],
    ['0', first, 'audio/webm'], // a folder named like a WAV file does not count
    ['+0', first, 'audio/webm'],
    [' 1 ', middle, 'audio/mp4'],
    ['1.0', last, 'audio/wav'],
    ['one', last, 'audio/wav'],
    ['', last, 'audio/wav'],
    ['--1', last, 'audio/wav'],
  ];
  for (const [part, bytes, type] of cases) {
    const url = `/insight/audio/${rec.id}` + (part === undefined ? '' : `?part=${encodeURIComponent(part)}`);
    const r = await server.get(url, MINE);
    assert.equal(r.status, 200, `part=${part}`);
    assert.equal(r.headers['content-type'], type, `part=${part}`);
    assert.ok(r.raw.equals(bytes), `part=${part}`);
  }
  const ranged = await server.get(`/insight/audio/${rec.id}?part=0`, { ...MINE, Range: 'bytes=0-9' });
  assert.equal(ranged.status, 200);
  assert.equal(ranged.raw.length, first.length);
  const firstOfRepeated = await server.get(`/insight/audio/${rec.id}?part=1&part=0`, MINE);
  assert.ok(firstOfRepeated.raw.equals(middle));

  const notFound = [
    [`/insight/audio/${rec.id}?part=-1`, MINE],
    [`/insight/audio/${rec.id}?part=3`, MINE],
    [`/insight/audio/${rec.id}?part=99999999999999999999`, MINE],
    [`/insight/audio/${rec.id}?part=-99999999999999999999`, MINE],
    [`/insight/audio/${none.id}`, MINE],
    [`/insight/audio/${foreign.id}`, MINE],
    [`/insight/audio/${rec.id}`, NO_UID],
    [`/insight/audio/${rec.id}`, THEIRS],
    ['/insight/audio/987654', MINE],
  ];
  for (const [url, headers] of notFound) {
    const r = await server.get(url, headers);
    assert.equal(r.status, 404, url);
    assert.equal(r.body, 'Audio not found');
    assert.match(r.headers['content-type'], /^text\/html/);
  }

  for (const record of [gone, tampered]) {
    const mark = server.lines.length;
    const r = await server.get(`/insight/audio/${record.id}`, MINE);
    assert.equal(r.status, 500);
    assert.equal(r.body, 'Error streaming audio');
    assert.match(r.headers['content-type'], /^text\/html/);
    await waitFor(() => linesSince(mark).some((l) => l.startsWith('Audio stream error: ')), 'the audio error line');
  }
});

test('deletion removes exactly the deletion set, keeps the meta file, and answers 404 afterwards', async () => {
  const [rec, foreign, partlyGone, stuck] = makeRecords(server.dataDir, [
    {
      owner: OWNER, text: 'continued twice', soap: 'note', meta: '{"device": "tablet"}',
      audio: [{ ext: '.wav', data_b64: b64('1') }, { ext: '.wav', data_b64: b64('2') }, { ext: '.m4a', data_b64: b64('3') }],
    },
    { owner: OTHER, text: 'theirs', soap: 'their note', audio: [{ ext: '.wav', data_b64: b64('x') }] },
    { owner: OWNER, text: 'half gone', transcript_file: { missing: true }, soap: { missing: true }, audio: [{ ext: '.wav', missing: true }] },
    {
      owner: OWNER, text: 'cannot remove', soap: { directory: true },
      audio: [{ ext: '.wav', directory: true }, { ext: '.wav', data_b64: b64('z') }],
    },
  ]);
  const removed = [...rec.audio_paths, rec.file_path, rec.soap_path];
  removed.forEach((p) => assert.ok(exists(p), p));

  let mark = server.lines.length;
  const r = await server.send('DELETE', `/insight/session/${rec.id}`, MINE);
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, { ok: true });
  removed.forEach((p) => assert.ok(!exists(p), p));
  assert.ok(exists(rec.meta_path));
  await waitFor(() => linesSince(mark).includes(`Session deleted: ${rec.id}`), 'the deletion line');
  assert.deepEqual((await server.get(`/insight/session/${rec.id}`, MINE)).json, { error: 'Not found' });
  assert.equal((await server.send('DELETE', `/insight/session/${rec.id}`, MINE)).status, 404);

  for (const headers of [MINE, NO_UID]) {
    const refused = await server.send('DELETE', `/insight/session/${foreign.id}`, headers);
    assert.equal(refused.status, 404);
    assert.deepEqual(refused.json, { error: 'Not found' });
  }
  [foreign.file_path, foreign.soap_path, ...foreign.audio_paths].forEach((p) => assert.ok(exists(p), p));
  assert.equal((await server.get(`/insight/session/${foreign.id}`, THEIRS)).status, 200);

  mark = server.lines.length;
  assert.equal((await server.send('DELETE', `/insight/session/${partlyGone.id}`, MINE)).status, 200);
  await waitFor(() => linesSince(mark).includes(`Session deleted: ${partlyGone.id}`), 'the deletion line');
  assert.ok(!linesSince(mark).some((l) => l.startsWith('[delete-session]')));

  mark = server.lines.length;
  assert.equal((await server.send('DELETE', `/insight/session/${stuck.id}`, MINE)).status, 200);
  await waitFor(() => linesSince(mark).includes(`Session deleted: ${stuck.id}`), 'the deletion line');
  const lines = linesSince(mark);
  assert.ok(lines.some((l) => l.startsWith('[delete-session] prev audio remove failed: ')), lines.join('\n'));
  assert.ok(lines.some((l) => l.startsWith('[delete-session] file remove failed (soap_path): ')), lines.join('\n'));
  assert.ok(!exists(stuck.file_path) && !exists(stuck.audio_paths[1]));
  assert.equal((await server.get(`/insight/session/${stuck.id}`, MINE)).status, 404);
});

test('what a real save made is found, shown, played and deleted', async () => {
  // An owner of its own, so that only the saved record can match.
  const owner = 77;
  const mine = auth(owner);
  const client = await server.trustedClient();
  const save = (payload, recording) => client.savedId({ owner_token: jwt(owner), ...payload }, { recording });
  try {
    const first = Buffer.from('RIFF first recording');
    const second = Buffer.from('second recording, webm');
    const id = await save({ text: '오른쪽 무릎 통증 호소', soap_note: 'S: 무릎 통증\nP: 소염진통제', audio_mime: 'audio/wav',
      meta: { device: '태블릿' } }, first);
    assert.equal(await save({ text: '오른쪽 무릎 통증 호소, 재진: 호전', soap_note: 'S: 호전\nP: 경과 관찰',
      audio_mime: 'audio/webm', meta: { device: '태블릿' }, continued_from_session_id: id }, second), id);
    const stored = row(server.dataDir, id);

    assert.deepEqual(ids(await search('재진: 호전', mine)), [id]); // the continued transcript
    assert.deepEqual(ids(await search('경과 관찰', mine)), [id]); // the latest SOAP note
    assert.deepEqual(ids(await search('무릎', mine)), [id]);
    assert.deepEqual(ids(await search('소염진통제', mine)), []); // the earlier note is no longer the record's
    const nl = await server.send('POST', '/insight/nl-search', mine, JSON.stringify({ query: '무릎 아팠던 환자' }));
    assert.deepEqual(nl.json.results.map((r) => r.id), [id]);

    const view = (await server.get(`/insight/session/${id}`, mine)).json;
    assert.equal(view.text, '오른쪽 무릎 통증 호소, 재진: 호전');
    assert.equal(view.soap_note, 'S: 호전\nP: 경과 관찰');
    assert.equal(view.has_audio, true);
    assert.equal(view.audio_parts, 2);
    assert.equal(view.date, stored.created_at);
    for (const [part, bytes, type] of [['0', first, 'audio/wav'], ['1', second, 'audio/webm']]) {
      const r = await server.get(`/insight/audio/${id}?part=${part}`, mine);
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], type);
      assert.ok(r.raw.equals(bytes), part);
    }
    assert.equal((await server.get(`/insight/session/${id}`, THEIRS)).status, 404);

    const earlier = JSON.parse(stored.prev_audio_paths);
    assert.equal((await server.send('DELETE', `/insight/session/${id}`, mine)).status, 200);
    for (const p of [...earlier, stored.audio_path, stored.file_path, stored.soap_path]) assert.ok(!exists(p), p);
    assert.ok(exists(stored.meta_path));
    assert.equal(row(server.dataDir, id), undefined);
  } finally {
    client.close();
  }
});
