// Reading the store beside its writers, end to end on the real server: a record view answers while
// another process holds the store's write lock and while two big saves are being stored, and the
// maintenance commands read the store of a running server, of one that was killed (its write-ahead
// journal left beside the file, holding the last save), of one started again and of one stopped.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startServer, SERVER_BIN } = require('./live_support');
const { startFakeCloud } = require('./support/fake_cloud');
const { tempDir, SANITIZER } = require('./support/kivo_server');
const { jwt, rows, holdStoreLock } = require('./support/records');

const skip = fs.existsSync(SERVER_BIN) ? false : `no server binary at ${SERVER_BIN}`;
const MiB = 1024 * 1024;
// Big enough that storing it takes a while; a sanitizer build takes a while over far less.
const BIG = (SANITIZER ? 8 : 64) * MiB;

function kivo(args) {
  const r = spawnSync(SERVER_BIN, args, { encoding: 'utf8', timeout: 120000 });
  return { code: r.status, out: r.stdout + r.stderr };
}

describe('reading the store beside its writers', { skip }, () => {
  let cloud;
  before(async () => {
    cloud = await startFakeCloud();
  });
  after(async () => {
    await cloud.close();
  });

  // Saves `text` for `owner` over `client` and answers the record's id.
  const saved = (client, owner, text) => client.savedId({ owner_token: jwt(owner), text }, { waitMs: 300000 });

  test('a record view answers while another process holds the write lock and while two big saves run',
    async () => {
      const server = await startServer({ env: { NEXT_API_URL: cloud.url('/api/corvana/soap') } });
      const clients = [];
      try {
        for (let i = 0; i < 3; i++) clients.push(await server.trustedClient());
        const id = await saved(clients[0], 2, '다른 선생님의 기록');
        const view = async () => {
          const r = await server.get(`/insight/session/${id}`, { Authorization: `Bearer ${jwt(2)}` });
          assert.equal(r.status, 200, r.body);
          assert.equal(r.json.text, '다른 선생님의 기록');
        };

        const lock = holdStoreLock(server.dataDir, 30);
        try {
          await lock.locked;
          await view();
        } finally {
          lock.release();
        }
        await lock.ended;

        let pending = 2;
        const saves = [1, 2].map((n) => saved(clients[n], 1, String(n).repeat(BIG)).finally(() => pending--));
        let views = 0;
        while (pending > 0) {
          await view();
          views++;
        }
        await Promise.all(saves);
        assert.ok(views > 0);
      } finally {
        for (const c of clients) c.close();
        await server.close();
      }
    });

  test('check and backup read the store of a running server, a killed one, one started again and a stopped one', async () => {
    const work = tempDir('kivo-store-readers');
    const dataDir = path.join(work, 'data');
    const server = await startServer({ dataDir });
    try {
      const client = await server.trustedClient();
      await saved(client, 7, '첫 기록');
      const readBoth = (records, label) => {
        const check = kivo(['check', '--data-dir', dataDir]);
        assert.equal(check.code, 0, `${label}: ${check.out}`);
        assert.match(check.out, new RegExp(`^${records} of ${records} record\\(s\\) read back whole$`, 'm'), label);
        const dest = path.join(work, `backup-${label}`);
        const backup = kivo(['backup', dest, '--data-dir', dataDir]);
        assert.equal(backup.code, 0, `${label}: ${backup.out}`);
        assert.match(backup.out, new RegExp(`^Copied the database \\(${records} records\\)`, 'm'), label);
        assert.match(backup.out, new RegExp(`^${records} of ${records} record\\(s\\) read back whole$`, 'm'), label);
      };
      readBoth(1, 'running');

      await saved(client, 7, '마지막 기록');
      client.close();
      await server.kill();
      readBoth(2, 'killed');

      await server.start();
      const again = await server.trustedClient();
      await saved(again, 7, '다시 시작한 뒤');
      again.close();
      readBoth(3, 'restarted');

      // Stopped: the journal is folded into the database file, which stands alone and holds the last save
      // for any SQLite; reading it makes nothing beside it.
      await server.stop();
      const store = () => fs.readdirSync(dataDir).filter((n) => n.startsWith('patient_data.db'));
      assert.deepEqual(store(), ['patient_data.db']);
      assert.equal(rows(dataDir).length, 3);
      readBoth(3, 'stopped');
      assert.deepEqual(store(), ['patient_data.db']);
    } finally {
      await server.close();
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});
