// A record deleted while one of its writers runs, end to end on the real server with the reference
// socket.io-client: a continuation (save_session naming the record) and a SOAP note revision
// (update_session_soap), each raced against DELETE /insight/session/<id> over many trials, the DELETE sent
// at the moment the writer reaches its file write, a little earlier or later in each trial. Whatever order
// they take, an acknowledged save is never lost, no recording or note is left on disk that no row names,
// and a deleted record's note does not come back. A deletion that cannot remove its row removes no file.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, SERVER_BIN } = require('./live_support');
const { startFakeCloud } = require('./support/fake_cloud');
const { jwt, rows, row, namedPaths, holdStoreLock } = require('./support/records');

const skip = fs.existsSync(SERVER_BIN) ? false : `no server binary at ${SERVER_BIN}`;
const OWNER = jwt(7);
const MINE = { Authorization: `Bearer ${OWNER}` };
const TRIALS = 50;

describe('deletion against a record writer', { skip }, () => {
  let cloud;
  let server;
  let client;

  before(async () => {
    cloud = await startFakeCloud();
    server = await startServer({ env: { NEXT_API_URL: cloud.url('/api/corvana/soap') } });
    client = await server.trustedClient();
  });
  after(async () => {
    client.close();
    await server.close();
    await cloud.close();
  });

  // Saves a record and answers its id.
  const saved = (payload, options) => client.savedId({ owner_token: OWNER, ...payload }, options);

  // Resolves as soon as the server writes a log line starting with `prefix` (one not seen before);
  // cancel() lets go of a line that may never come.
  function nextLine(prefix) {
    const count = () => server.lines.filter((l) => l.startsWith(prefix)).length;
    const seen = count();
    let check;
    const moment = new Promise((resolve) => {
      check = () => {
        if (count() > seen) resolve();
      };
      server.child.stdout.on('data', check);
    });
    moment.cancel = () => server.child.stdout.off('data', check);
    return moment;
  }

  // DELETE of `id`, `offsetMs` after `moment`, or at once (with the writer's own request) for a negative
  // offset. Each race takes its offsets in turn from a table of those that met its writer most often.
  async function deleteAround(moment, offsetMs, id) {
    if (offsetMs >= 0) {
      await moment;
      if (offsetMs > 0) await new Promise((resolve) => setTimeout(resolve, offsetMs));
    }
    moment.cancel();
    return server.send('DELETE', `/insight/session/${id}`, MINE);
  }

  // Files of `prefix` in the data directory that no row names.
  function unnamed(prefix) {
    const named = new Set();
    for (const r of rows(server.dataDir)) {
      for (const p of namedPaths(r)) named.add(path.basename(p));
    }
    return fs.readdirSync(server.dataDir).filter((n) => n.startsWith(prefix) && !named.has(n));
  }

  test('a continuation and a deletion of its record: the save is stored where it says, nothing unnamed',
    async () => {
      const offsets = [0, 1, 2];
      const faults = [];
      for (let i = 0; i < TRIALS; i++) {
        const offset = offsets[i % offsets.length];
        // The record's own recording is large enough that the deletion takes a while to remove it.
        const id = await saved({ text: `첫 진료 ${i}` }, { recording: Buffer.alloc(16 << 20, i) });
        assert.deepEqual((await client.ack('save_audio_blob', Buffer.alloc(256 << 10, i))).args, ['ok']);
        const audioWritten = nextLine('Audio saved and encrypted: ');
        const [save, deletion] = await Promise.all([
          client.saveSession({ owner_token: OWNER, text: `이어서 ${i}`, continued_from_session_id: id }),
          deleteAround(audioWritten, offset, id),
        ]);
        const status = save.status[0];
        const reported = save.saved[0]?.session_id;
        const problems = [];
        if (deletion.status !== 200) problems.push(`DELETE answered ${deletion.status}`);
        if (status.status !== 'success') problems.push(`save_status ${JSON.stringify(status)}`);
        // Told it was stored as the continued record: only a deletion after it may have removed it, and
        // that one took its recording along; told it was a new record: that record holds the recording.
        const stored = reported === undefined ? undefined : row(server.dataDir, reported);
        if (reported !== id && !(stored && stored.audio_path)) problems.push(`record ${reported} lost the save`);
        const orphans = unnamed('audio_');
        if (orphans.length) problems.push(`recordings named by no row: ${orphans.join(', ')}`);
        if (problems.length) faults.push(`trial ${i} (offset ${offset} ms): ${problems.join('; ')}`);
        for (const name of orphans) fs.rmSync(path.join(server.dataDir, name));
      }
      assert.deepEqual(faults, [], `${faults.length} of ${TRIALS} trials`);
    });

  test('a deletion that cannot remove the row (another program holds the write lock) leaves the record whole',
    async () => {
      const id = await saved({ text: '지우지 못한 기록', soap_note: 'S: 남을 노트', meta: { 기기: '태블릿' } },
        { recording: Buffer.from('keep me') });
      const before = row(server.dataDir, id);
      const lock = holdStoreLock(server.dataDir, 30);
      let deletion;
      try {
        await lock.locked;
        deletion = await server.send('DELETE', `/insight/session/${id}`, MINE);
      } finally {
        lock.release();
      }
      await lock.ended;
      assert.equal(deletion.status, 500, deletion.body);
      assert.deepEqual(row(server.dataDir, id), before);
      for (const p of [before.file_path, before.audio_path, before.soap_path, before.meta_path]) {
        assert.ok(fs.existsSync(p), `${path.basename(p)} is still there`);
      }
    });

  test('a note revision and a deletion of its record: the deleted note stays deleted', async () => {
    const offsets = [-1, -1, 0, 2];
    const faults = [];
    for (let i = 0; i < TRIALS; i++) {
      const offset = offsets[i % offsets.length];
      const id = await saved({ text: `진료 ${i}`, soap_note: `S: 두통 ${i}` });
      const note = row(server.dataDir, id).soap_path;
      const written = nextLine('SOAP updated for session ');
      const [revision, deletion] = await Promise.all([
        client.ack('update_session_soap', { session_id: id, soap_note: `S: 수정 ${i}`, owner_token: OWNER }),
        // The revision's log line comes after its write, so the deletion sent with it meets the write.
        deleteAround(written, offset, id),
      ]);
      const problems = [];
      if (deletion.status !== 200) problems.push(`DELETE answered ${deletion.status}`);
      if (row(server.dataDir, id)) problems.push('the record is still there');
      if (fs.existsSync(note)) problems.push(`the note came back (revision answered ${JSON.stringify(revision.args)})`);
      const orphans = unnamed('soap_');
      if (orphans.length) problems.push(`notes named by no row: ${orphans.join(', ')}`);
      if (problems.length) faults.push(`trial ${i} (offset ${offset} ms): ${problems.join('; ')}`);
      for (const name of orphans) fs.rmSync(path.join(server.dataDir, name));
    }
    assert.deepEqual(faults, [], `${faults.length} of ${TRIALS} trials`);
  });
});
