'use strict';
// Records that outlive what happens around them: a lost and restored key, a backup restored into another
// path, a copied data directory, rows that point outside it, and what is no regular file in a record file's
// place. Each on the real server and the real client, with the fake cloud checking tokens.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { startFakeCloud } = require('./support/fake_cloud');
const { KIVO_SERVER, tempDir } = require('./support/kivo_server');
const { startServer } = require('./live_support');
const { jwt, rows } = require('./support/records');

const OWNER = 7;
const AUTH = { Authorization: 'Bearer ' + jwt(OWNER) };
const PROMPT_MS = 5000;

let cloud;
let work;

before(async () => {
  cloud = await startFakeCloud();
  work = tempDir('kivo-moving');
});

after(async () => {
  if (cloud) await cloud.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const start = (dataDir) => startServer({ dataDir, env: { NEXT_API_URL: cloud.url('/api/corvana/soap') } });

function kivo(...args) {
  const r = spawnSync(KIVO_SERVER, args, { encoding: 'utf8', timeout: 60000 });
  return { code: r.status, out: r.stdout + r.stderr };
}

// Saves one consultation with a recording, a note and metadata, as the app does; answers its id.
async function save(server, text) {
  const c = await server.trustedClient();
  try {
    return await c.savedId({ text, owner_token: jwt(OWNER), soap_note: `S: ${text}`, meta: { 기기: text }, audio_mime: 'audio/wav' },
      { recording: Buffer.from(`녹음 ${text}`) });
  } finally {
    c.close();
  }
}

// Every route reads every record of `texts` (id -> text): the view with its note, the playback, the search.
async function expectEveryRecordReads(server, texts) {
  for (const [id, text] of Object.entries(texts)) {
    const view = await server.get(`/insight/session/${id}`, AUTH);
    assert.equal(view.status, 200, `record ${id}: ${view.body}`);
    assert.equal(view.json.text, text);
    assert.equal(view.json.soap_note, `S: ${text}`);
    const audio = await server.get(`/insight/audio/${id}`, AUTH);
    assert.equal(audio.status, 200, `record ${id} audio: ${audio.body}`);
    assert.equal(audio.body, `녹음 ${text}`);
    const found = await server.get(`/insight/search?q=${encodeURIComponent(text)}`, AUTH);
    assert.deepEqual(found.json.results.map((r) => r.id), [Number(id)]);
  }
}

function sql(dataDir, statement, ...params) {
  execFileSync('python3', ['-c', `
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute(sys.argv[2], sys.argv[3:])
con.commit()
`, path.join(dataDir, 'patient_data.db'), statement, ...params.map(String)]);
}

const keyFiles = (dir) => fs.readdirSync(dir).filter((n) => n.startsWith('kivo.key')).sort();

test('a lost kivo.key put back: every record of both keys reads on every route, in check and in a backup restored elsewhere', async () => {
  const dataDir = path.join(work, 'keys');
  const texts = {};
  let server = await start(dataDir);
  texts[await save(server, '첫 키의 기록')] = '첫 키의 기록';
  await server.stop();
  const key1 = fs.readFileSync(path.join(dataDir, 'kivo.key'));
  // As an installation from before kept copies of its key: kivo.key is the only copy, and it is lost.
  for (const name of keyFiles(dataDir)) fs.rmSync(path.join(dataDir, name));

  server = await start(dataDir);
  assert.ok(server.lines.some((l) => /^\[crypto\] A new installation key was made, but the database already holds 1 record\(s\), and no earlier key is kept .*put kivo\.key back into .* from a backup/.test(l)), server.stdout);
  texts[await save(server, '둘째 키의 기록')] = '둘째 키의 기록';
  const lost = await server.get(`/insight/session/${Object.keys(texts)[0]}`, AUTH);
  assert.equal(lost.status, 500);
  await server.stop();
  const missing = kivo('check', '--data-dir', dataDir);
  assert.equal(missing.code, 1, missing.out);
  assert.match(missing.out, /next step: .* saved under a key this installation no longer has .*copy kivo\.key from a backup/);
  assert.match(missing.out, /^key: 1 record\(s\) encrypted between .* their key is missing/m);

  fs.writeFileSync(path.join(dataDir, 'kivo.key'), key1, { mode: 0o600 });
  server = await start(dataDir);
  assert.deepEqual(server.lines.filter((l) => l.startsWith('[crypto]')), []);
  await expectEveryRecordReads(server, texts);
  await server.stop();
  assert.equal(kivo('check', '--data-dir', dataDir).code, 0);

  // The backup holds both keys; restored into a directory of another name, its rows still name the old
  // one, and everything reads there.
  const backup = path.join(work, 'keys-backup');
  const made = kivo('backup', backup, '--data-dir', dataDir);
  assert.equal(made.code, 0, made.out);
  const elsewhere = path.join(work, 'another-user', 'recordings');
  fs.mkdirSync(path.dirname(elsewhere));
  const restored = kivo('restore', backup, '--data-dir', elsewhere);
  assert.equal(restored.code, 0, restored.out);
  assert.match(restored.out, /2 of 2 record\(s\) read back whole/);
  assert.ok(rows(elsewhere).every((r) => r.audio_path.startsWith(dataDir)), 'stored paths are not rewritten');
  server = await start(elsewhere);
  await expectEveryRecordReads(server, texts);
  await server.stop();

  // A directory with records is refused, and so is one a server runs on; nothing there changes.
  const again = kivo('restore', backup, '--data-dir', elsewhere);
  assert.equal(again.code, 1);
  assert.match(again.out, /holds 2 record\(s\); restore into a data directory without records/);
  const fresh = path.join(work, 'fresh');
  server = await start(fresh);
  const busy = kivo('restore', backup, '--data-dir', fresh);
  assert.equal(busy.code, 1);
  assert.match(busy.out, /in use by a kivo-server/);
  await server.stop();
  // Once stopped, the server's empty directory takes the backup, and its own key stays in the ring.
  const ownKey = fs.readFileSync(path.join(fresh, 'kivo.key'), 'utf8');
  const into = kivo('restore', backup, '--data-dir', fresh);
  assert.equal(into.code, 0, into.out);
  assert.equal(fs.readFileSync(path.join(fresh, 'kivo.key')).toString(), key1.toString());
  assert.ok(keyFiles(fresh).some((n) => fs.readFileSync(path.join(fresh, n), 'utf8') === ownKey), keyFiles(fresh).join());
});

test('a copied data directory and rows that point outside: nothing outside is read or removed, nor a file another row names', async () => {
  const original = path.join(work, 'original');
  let server = await start(original);
  const id = await save(server, '원본 기록');
  await server.stop();
  const copy = path.join(work, 'copy');
  execFileSync('cp', ['-a', original, copy]);
  const before = fs.readdirSync(original).filter((n) => /^(session|audio|soap|meta)_/.test(n)).sort();

  server = await start(copy);
  assert.equal((await server.send('DELETE', `/insight/session/${id}`, AUTH)).status, 200);
  await server.stop();
  for (const name of before) assert.ok(fs.existsSync(path.join(original, name)), `${name} of the original`);
  assert.deepEqual(fs.readdirSync(copy).filter((n) => /^(session|audio|soap)_/.test(n)), []);

  // Rows tampered to name a file outside (by a record file's name), the key file, and another row's note.
  const outside = path.join(work, 'outside');
  fs.mkdirSync(outside);
  const outsideAudio = path.join(outside, 'audio_20270301_143005.wav.kivo');
  fs.writeFileSync(outsideAudio, 'not the server\'s');
  server = await start(original);
  const other = await save(server, '다른 기록');
  const note = rows(original).find((r) => r.id === other).soap_path;
  sql(original, 'UPDATE sessions SET audio_path = ?, soap_path = ?, file_path = ? WHERE id = ?',
    outsideAudio, note, path.join(original, 'kivo.key'), id);
  const audio = await server.get(`/insight/audio/${id}`, AUTH);
  assert.equal(audio.status, 500);
  assert.equal((await server.get(`/insight/session/${id}`, AUTH)).json.soap_note, 'S: 다른 기록');
  assert.equal((await server.send('DELETE', `/insight/session/${id}`, AUTH)).status, 200);
  assert.ok(server.lines.some((l) => l.startsWith('[delete-session] kept ') && l.includes(path.basename(note))), server.stdout);
  assert.equal(fs.readFileSync(outsideAudio, 'utf8'), 'not the server\'s');
  assert.ok(fs.existsSync(path.join(original, 'kivo.key')));
  assert.ok(fs.existsSync(note));
  assert.equal((await server.get(`/insight/session/${other}`, AUTH)).json.soap_note, 'S: 다른 기록');
  await server.stop();
});

test('a FIFO or a link to /dev/zero in a record file\'s place: every route answers promptly, and check names it', async () => {
  const dataDir = path.join(work, 'special');
  const server = await start(dataDir);
  try {
    const id = await save(server, '특수 파일');
    const r = rows(dataDir).find((x) => x.id === id);
    fs.rmSync(r.audio_path);
    execFileSync('mkfifo', [r.audio_path]);
    fs.rmSync(r.soap_path);
    fs.symlinkSync('/dev/zero', r.soap_path);
    fs.rmSync(r.file_path);
    execFileSync('mkfifo', [r.file_path]);
    sql(dataDir, 'UPDATE sessions SET encrypted_text = NULL WHERE id = ?', id);

    const timed = async (what, call) => {
      const started = Date.now();
      const reply = await call();
      assert.ok(Date.now() - started < PROMPT_MS, `${what} took ${Date.now() - started} ms`);
      return reply;
    };
    assert.equal((await timed('playback', () => server.get(`/insight/audio/${id}`, AUTH))).status, 500);
    const view = await timed('view', () => server.get(`/insight/session/${id}`, AUTH));
    assert.equal(view.status, 500); // the row's transcript is gone; the note is not read through the link
    const search = await timed('search', () => server.get(`/insight/search?q=${encodeURIComponent('특수')}`, AUTH));
    assert.deepEqual(search.json.results, []);
    const check = spawnSync(KIVO_SERVER, ['check', '--data-dir', dataDir], { encoding: 'utf8', timeout: PROMPT_MS });
    assert.equal(check.status, 1, check.stdout + check.stderr);
    assert.match(check.stdout, /recording 1\/1 \S+ cannot be read/);
  } finally {
    await server.close();
  }
});
