// Saving and revising records when the machine fails under the server: a full disk (a file-size limit set
// on the running server with prlimit, so writes fail as on a full disk), a database held locked past the
// busy timeout, and a data directory removed while the server runs. Each save answers, the connection
// stays open, no row names a missing or partial file, and a recording the client was told was not saved
// stays pending.
'use strict';

const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, waitFor, SERVER_BIN } = require('./live_support');
const { jwt, rows, row, namedPaths, decryptFile, recordFiles, holdStoreLock } = require('./support/records');
const { WINDOWS_BUILD } = require('./support/kivo_server');

const skip = fs.existsSync(SERVER_BIN) ? false : `no server binary at ${SERVER_BIN}`;
const OWNER = jwt(7);

describe('saving when the machine fails', { skip }, () => {
  let server;
  let client;

  const save = (payload) => client.saveSession({ owner_token: OWNER, ...payload });
  const fileSizeLimit = (bytes) =>
    execFileSync('prlimit', ['--pid', String(server.child.pid), `--fsize=${bytes}:unlimited`]);
  // Every path a row names is a complete record file: one whole token that decrypts.
  function rowsNameWholeFiles() {
    for (const r of rows(server.dataDir)) {
      for (const p of namedPaths(r)) decryptFile(server.dataDir, p);
    }
  }

  before(async () => {
    server = await startServer();
    client = await server.trustedClient();
  });
  after(async () => {
    client.close();
    await server.close();
  });
  beforeEach(async () => {
    assert.deepEqual((await client.ack('clear_audio_blob')).args, ['ok']);
  });

  // A file-size limit is a POSIX one: Windows has no form of it, and under Wine its SIGXFSZ, which a Windows
  // program cannot ignore, ends the process. The faults suite fills a real disk instead.
  const sizeLimit = WINDOWS_BUILD ? { skip: 'Windows has no form of a file-size limit (prlimit --fsize)' } : {};
  test('a full disk fails the save at the recording, removes the partial file and keeps the recording', sizeLimit, async () => {
    const recording = Buffer.alloc(4 << 20, 9);
    assert.deepEqual((await client.ack('save_audio_blob', recording)).args, ['ok']);
    const before = rows(server.dataDir).length;
    fileSizeLimit(2 << 20);
    try {
      const from = server.lines.length;
      const r = await save({ text: '녹음이 긴 진료', soap_note: 'S: ' + '가'.repeat(1 << 20), meta: { big: 'x'.repeat(3 << 20) } });
      assert.deepEqual(r.ack, []);
      assert.deepEqual(r.saved, []);
      assert.equal(r.status.length, 1);
      assert.equal(r.status[0].status, 'error');
      assert.match(r.status[0].message, /^cannot write .*audio_\d{8}_\d{6}(_\d+)?\.webm\.kivo: File too large$/);
      await waitFor(() => server.lines.slice(from).some((l) => l === `Error saving session: ${r.status[0].message}`),
        'the failure line');
      const lines = server.lines.slice(from);
      assert.ok(lines.some((l) => /^Error saving SOAP to file: cannot write .*soap_.*: File too large$/.test(l)));
      assert.ok(lines.some((l) => /^Error saving origin meta: cannot write .*meta_.*: File too large$/.test(l)));
      assert.equal(rows(server.dataDir).length, before);
      assert.deepEqual(recordFiles(server.dataDir).filter((n) => /^\.?(audio|soap|meta)_/.test(n)), []);

      // A save whose files fit, while the note still does not: stored without a note, its tags kept.
      const small = await save({ text: '짧은 진료', soap_note: '두통 ' + '가'.repeat(1 << 20) });
      assert.equal(small.status[0].status, 'error', 'the 4 MiB recording is still pending and does not fit');
      assert.deepEqual((await client.ack('clear_audio_blob')).args, ['ok']);
      const noNote = await save({ text: '짧은 진료', soap_note: '두통 ' + '가'.repeat(1 << 20) });
      assert.equal(noNote.status[0].status, 'success');
      const stored = row(server.dataDir, noNote.saved[0].session_id);
      assert.equal(stored.soap_path, null);
      assert.equal(stored.tags, '두통');
    } finally {
      fileSizeLimit('unlimited');
    }
    assert.deepEqual((await client.ack('save_audio_blob', recording)).args, ['ok']);
    const ok = await save({ text: '다시 저장' });
    assert.equal(ok.status[0].status, 'success');
    assert.deepEqual(decryptFile(server.dataDir, row(server.dataDir, ok.saved[0].session_id).audio_path), recording);
    rowsNameWholeFiles();
  });

  test('a database locked past the busy timeout fails the save, and the recording stays pending', async () => {
    const id = (await save({ text: '잠기기 전', soap_note: 'S: 원래' })).saved[0].session_id;
    assert.deepEqual((await client.ack('save_audio_blob', Buffer.from('locked out'))).args, ['ok']);
    const lock = holdStoreLock(server.dataDir, 9);
    try {
      await lock.locked;
      const from = server.lines.length;
      const [saved, text, soap] = await Promise.all([
        save({ text: '잠긴 동안', continued_from_session_id: id }),
        client.ack('update_session_text', { session_id: id, text: '새 대화', owner_token: OWNER }),
        client.ack('update_session_soap', { session_id: id, soap_note: 'S: 새', owner_token: OWNER }),
      ]);
      assert.deepEqual(saved.ack, []);
      assert.deepEqual(saved.status, [{ status: 'error', message: 'database is locked' }]);
      assert.deepEqual(text.args, ['error']);
      // Reads go on beside another's write, so the revision finds its record; its write fails before the
      // note changes (checked below).
      assert.deepEqual(soap.args, [{ ok: false, message: 'database is locked' }]);
      await waitFor(() => server.lines.slice(from).includes('Error saving session: database is locked') &&
        server.lines.slice(from).includes('Error updating session text: database is locked'), 'the failure lines');
    } finally {
      lock.release();
    }
    await lock.ended;
    const after = await save({ text: '풀린 뒤' });
    assert.equal(after.status[0].status, 'success');
    assert.deepEqual(decryptFile(server.dataDir, row(server.dataDir, after.saved[0].session_id).audio_path),
      Buffer.from('locked out'));
    assert.equal(decryptFile(server.dataDir, row(server.dataDir, id).soap_path).toString('utf8'), 'S: 원래');
    rowsNameWholeFiles();
  });

  test('a data directory removed while running: every event answers and the connection stays open', async () => {
    const id = (await save({ text: '지우기 전' })).saved[0].session_id;
    fs.rmSync(server.dataDir, { recursive: true, force: true });
    assert.deepEqual((await client.ack('save_audio_blob', Buffer.from('nowhere to go'))).args, ['ok']);
    const r = await save({ text: '지운 뒤', soap_note: 'S: 노트', meta: { a: 1 } });
    assert.deepEqual(r.ack, []);
    assert.equal(r.status[0].status, 'error');
    assert.match(r.status[0].message, /No such file or directory/);
    assert.deepEqual((await client.ack('update_session_text', { session_id: id, text: '새', owner_token: OWNER })).args,
      ['error']);
    assert.equal((await client.noAck('update_session_soap', { session_id: id, owner_token: OWNER })).none, true);
    assert.deepEqual((await client.ack('clear_audio_blob')).args, ['ok']);
    assert.equal(fs.existsSync(server.dataDir), false);
  });
});
