// Faults with nothing lost: the server killed during a stream of saves, a full disk, a database held locked
// by another process, a key file the server cannot read, and a cloud service answering with a huge body.
// What was stored is checked from outside (Python's sqlite3 and python3-cryptography, support/records.js).
// The full-disk and unreadable-key cases need root (a tmpfs mount; running the server as another user).
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { LiveServer, startServer, waitFor, sleep, SERVER_BIN } = require('./live_support');
const { WINDOWS_BUILD, hostPath, startKivoServer, tempDir } = require('./support/kivo_server');
const { startFakeCloud } = require('./support/fake_cloud');
const { jwt, rows, checkStore, decryptFile, recordFiles, makeRecords, holdStoreLock } = require('./support/records');

const skip = fs.existsSync(SERVER_BIN) ? false : `no server binary at ${SERVER_BIN}`;
const isRoot = process.getuid && process.getuid() === 0;
const OWNER = jwt(7);
const NOBODY = 65534;

// Hands `recording` over, saves, and answers the save's status (or null when no acknowledgement came).
async function saveWith(client, recording, text, waitMs = 20000) {
  if (recording) {
    const handed = await client.ackWithin(waitMs, 'save_audio_blob', recording);
    if (handed.none) return null;
  }
  const from = client.events.length;
  const answer = await client.ackWithin(waitMs, 'save_session', { text, owner_token: OWNER, soap_note: `S ${text}`, meta: { t: text } });
  if (answer.none) return null;
  const status = client.events.slice(from).find((e) => e.event === 'save_status');
  return status ? status.args[0] : null;
}

// Saves `fields` with a recording as a client of the OS user that `launcher` runs as (the server trusts only
// its own user's connections): a child node process, which answers the save's status.
function saveAs(launcher, server, fields) {
  const script = `
    const { io } = require('socket.io-client');
    const [url, token, fields] = process.argv.slice(1);
    const s = io(url, { transports: ['websocket'], reconnection: false });
    s.on('save_status', (st) => { console.log(JSON.stringify(st)); s.close(); });
    s.on('connect', async () => {
      if (await s.emitWithAck('register_client', { token }) !== 'ok') { console.log('{"status":"denied"}'); s.close(); return; }
      await s.emitWithAck('save_audio_blob', Buffer.alloc(3000, 4));
      s.emit('save_session', JSON.parse(fields));
    });`;
  const r = spawnSync(launcher[0], [...launcher.slice(1), process.execPath, '-e', script, server.url, server.token, JSON.stringify(fields)],
    { encoding: 'utf8', timeout: 20000, cwd: path.join(__dirname, '..', '..') });
  try {
    return JSON.parse(r.stdout.trim().split('\n').at(-1));
  } catch {
    return { status: 'no answer', stdout: r.stdout, stderr: r.stderr };
  }
}

// The pending recording, as the next save stores it: saves without a hand-over and reads the file back.
function audioOf(dataDir, id) {
  const r = rows(dataDir).find((x) => x.id === id);
  return r && r.audio_path ? decryptFile(dataDir, r.audio_path) : null;
}

// Why the unreadable-key case cannot run here, or false. It runs the server as another OS user; under Wine
// that user would need a Wine prefix of its own, and root (whom no permission refuses) cannot stand in.
function unreadableKey() {
  if (WINDOWS_BUILD) return 'under Wine the server would need another OS user with a Wine prefix of its own';
  return isRoot && fs.existsSync('/usr/bin/setpriv') ? false : 'needs root and setpriv to run the server as another user';
}

describe('faults', { skip }, () => {
  test('kill -9 during a stream of saves: every row is whole, and every save told success is stored', async () => {
    const server = await startServer();
    const dataDir = server.dataDir;
    let clients = [];
    let loops = [];
    let stop = false;
    try {
      clients = await Promise.all([1, 2, 3, 4].map(() => server.trustedClient()));
      const told = []; // transcript paths the clients were told were saved
      let answered = 0;
      // Each loop ends once its connection is gone: a save on it would only wait out its acknowledgement.
      loops = clients.map(async (c, i) => {
        const recording = Buffer.alloc(256 * 1024, i + 1);
        for (let n = 0; !stop && c.socket.connected && n < 1000; n++) {
          const status = await saveWith(c, recording, `환자 ${i}-${n} 진료 기록`, 10000);
          if (status) answered++;
          if (status && status.status === 'success') told.push(status.path);
        }
      });
      await waitFor(() => told.length >= 40, () => `forty saves (${told.length} told success of ${answered} answered)`, 60000);
      await sleep(Math.floor(Math.random() * 30));
      server.child.kill('SIGKILL');
      await server.exited;
      stop = true;
      await Promise.allSettled(loops);

      const store = checkStore(dataDir);
      assert.deepEqual(store.problems, []);
      const stored = new Set(rows(dataDir).map((r) => r.file_path));
      assert.deepEqual(told.filter((p) => !stored.has(hostPath(p))), [], 'a save told success is missing');
      assert.ok(store.rows >= told.length);

      // The server starts again on what was left, and saving goes on.
      const again = await startServer({ dataDir });
      try {
        const c = await again.trustedClient();
        assert.equal((await saveWith(c, Buffer.alloc(1000, 9), 'after the crash')).status, 'success');
        c.close();
        assert.deepEqual(checkStore(dataDir).problems, []);
      } finally {
        await again.close();
      }
    } finally {
      stop = true;
      await server.kill();
      await Promise.allSettled(loops);
      clients.forEach((c) => c.close());
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('a full disk: the save answers with its error, nothing partial is referenced, and saves work once space is back',
    { skip: isRoot ? false : 'needs root to mount a tmpfs' }, async () => {
      const mnt = tempDir('kivo-full');
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=8m', 'tmpfs', mnt]);
      let server;
      try {
        server = await startServer({ dataDir: path.join(mnt, 'data') });
        const c = await server.trustedClient();
        const first = Buffer.alloc(1024 * 1024, 1);
        assert.equal((await saveWith(c, first, '첫 진료')).status, 'success');
        const rowsBefore = rows(server.dataDir).length;

        // Fill what is left.
        const filler = path.join(mnt, 'filler');
        const fd = fs.openSync(filler, 'w');
        const block = Buffer.alloc(64 * 1024, 0);
        try {
          for (;;) fs.writeSync(fd, block);
        } catch (e) {
          assert.equal(e.code, 'ENOSPC');
        }
        for (;;) {
          try {
            fs.writeSync(fd, block.subarray(0, 512));
          } catch {
            break;
          }
        }
        fs.closeSync(fd);

        const second = Buffer.alloc(1024 * 1024, 2);
        const failed = await saveWith(c, second, '디스크가 가득 찬 진료');
        assert.equal(failed.status, 'error', JSON.stringify(failed));
        assert.match(failed.message, /space/i);
        assert.equal(rows(server.dataDir).length, rowsBefore);
        assert.deepEqual(checkStore(server.dataDir).problems, []);
        assert.deepEqual(recordFiles(server.dataDir).filter((n) => !n.endsWith('.kivo')), [], 'a partial file stayed');

        // Still serving: the status route and a relay.
        assert.equal((await server.get('/')).status, 200);
        await c.ack('bridge_interim', { text: 'still here' });
        await c.waitForEvent('transcript_partial');

        // Space back: the recording that failed to save was kept and goes into the next save.
        fs.rmSync(filler);
        const saved = await saveWith(c, null, '공간이 돌아온 뒤');
        assert.equal(saved.status, 'success', JSON.stringify(saved));
        const last = rows(server.dataDir).at(-1);
        assert.deepEqual(audioOf(server.dataDir, last.id), second);
        assert.deepEqual(checkStore(server.dataDir).problems, []);
        c.close();
      } finally {
        try {
          if (server) await server.close();
        } finally {
          // Lazily: a mount left behind would outlast the run.
          execFileSync('umount', ['--lazy', mnt]);
          fs.rmSync(mnt, { recursive: true, force: true });
        }
      }
    });

  test('a database locked by another process for 7 s: the save fails after the busy wait, others are served, the next save stores the recording', async () => {
    const server = await startServer();
    let lock;
    try {
      const c = await server.trustedClient();
      assert.equal((await saveWith(c, null, '먼저 저장')).status, 'success');
      const recording = Buffer.alloc(64 * 1024, 5);
      assert.deepEqual((await c.ack('save_audio_blob', recording)).args, ['ok']);

      lock = holdStoreLock(server.dataDir, 7);
      await lock.locked;

      const started = Date.now();
      const pending = saveWith(c, null, '잠긴 동안');
      // Meanwhile the server answers others at once.
      await sleep(300);
      const t = Date.now();
      assert.equal((await server.get('/')).status, 200);
      assert.ok(Date.now() - t < 1000, 'the status route waited for the lock');
      const failed = await pending;
      assert.equal(failed.status, 'error', JSON.stringify(failed));
      assert.match(failed.message, /locked/);
      assert.ok(Date.now() - started >= 4500, 'gave up before the busy wait');

      await lock.ended;
      const rowsBefore = rows(server.dataDir).length;
      assert.equal((await saveWith(c, null, '풀린 뒤')).status, 'success');
      const last = rows(server.dataDir).at(-1);
      assert.equal(rows(server.dataDir).length, rowsBefore + 1);
      assert.deepEqual(audioOf(server.dataDir, last.id), recording);
      assert.deepEqual(checkStore(server.dataDir).problems, []);
      c.close();
    } finally {
      if (lock) lock.release();
      await server.close();
    }
  });

  test('a key file the server cannot read is kept unchanged; the server still serves, and the records of both runs read once it can',
    { skip: unreadableKey() },
    async () => {
      const dataDir = tempDir('kivo-key');
      fs.chownSync(dataDir, NOBODY, NOBODY);
      const launcher = ['/usr/bin/setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];
      const cloud = await startFakeCloud();
      let server;
      const run = async () => {
        server = await startServer({ dataDir, launcher, env: { NEXT_API_URL: cloud.url('/api/corvana/soap') } });
        return server;
      };
      try {
        await run();
        await server.stop();
        // The record is made beside the server: a client of this test's user (root) is another OS user's,
        // which the server does not trust.
        makeRecords(dataDir, [{ owner: 1, text: '키 파일 시험', audio: [{ ext: '.wav', data_b64: Buffer.alloc(2000, 3).toString('base64') }] }]);
        for (const name of fs.readdirSync(dataDir)) fs.chownSync(path.join(dataDir, name), NOBODY, NOBODY);
        const keyFile = path.join(dataDir, 'kivo.key');
        const keyBytes = fs.readFileSync(keyFile);

        fs.chownSync(keyFile, 0, 0);
        fs.chmodSync(keyFile, 0o600);
        await run();
        await waitFor(() => server.lines.some((l) => l.startsWith('[crypto] Failed to read key file (')), 'the read failure');
        // The run's new key is kept before anything is saved under it.
        assert.ok(server.lines.some((l) => /^\[crypto\] The existing key file .* could not be read and was left as it is; the new key is kept in .*kivo\.key\.kept\./.test(l)), server.stdout);
        assert.equal((await server.get('/')).status, 200);
        const saved = saveAs(launcher, server, { text: '읽지 못한 키로 저장', owner_token: jwt(1), soap_note: 'S: 저장' });
        assert.equal(saved.status, 'success', JSON.stringify(saved));
        await server.stop();
        assert.deepEqual(fs.readFileSync(keyFile), keyBytes);

        fs.chownSync(keyFile, NOBODY, NOBODY);
        await run();
        assert.equal(server.lines.filter((l) => l.startsWith('[crypto]')).length, 0, server.stdout);
        const auth = { Authorization: `Bearer ${jwt(1)}` };
        const views = [];
        for (const r of rows(dataDir)) {
          const view = await server.get(`/insight/session/${r.id}`, auth);
          assert.equal(view.status, 200, view.body);
          views.push([view.json.text, view.json.soap_note]);
          assert.equal((await server.get(`/insight/audio/${r.id}`, auth)).status, 200);
        }
        assert.deepEqual(views, [['키 파일 시험', null], ['읽지 못한 키로 저장', 'S: 저장']]);
        await server.stop();
        const check = spawnSync(SERVER_BIN, ['check', '--data-dir', dataDir], { encoding: 'utf8' });
        assert.equal(check.status, 0, check.stdout + check.stderr);
      } finally {
        await cloud.close();
        if (server) await server.kill();
        fs.rmSync(dataDir, { recursive: true, force: true });
      }
    });

  describe('a cloud service answering with a huge body', () => {
    const SOAP_PATH = '/api/corvana/soap';
    const AUTH_PATH = '/api/auth/me';
    const QUERY_PATH = '/api/corvana/insight-query';
    const HUGE = 200 * 1024 * 1024;
    let cloud;
    let server;
    before(async () => {
      cloud = await startFakeCloud();
      server = await startKivoServer({ env: { NEXT_API_URL: cloud.url(SOAP_PATH), SOAP_TIMEOUT_SECONDS: '30' }, prefix: 'kivo-huge' });
      makeRecords(server.dataDir, [{ owner: 7, text: '발목 통증 진료' }]);
    });
    after(async () => {
      if (server) await server.close();
      if (cloud) await cloud.close();
    });

    test('each exchange fails cleanly at the 32 MiB bound and the server goes on', async () => {
      const auth = { Authorization: `Bearer ${OWNER}`, 'Content-Type': 'application/json' };
      const cases = [
        ['token check', AUTH_PATH, () => server.get('/insight/search?q=x', auth),
          (r) => assert.equal(r.status, 401, r.body)],
        ['SOAP writing', SOAP_PATH, () => server.send('POST', '/generate_soap', auth, JSON.stringify({ transcript: 'T' })),
          (r) => {
            assert.equal(r.status, 500, r.body);
            assert.match(r.json.message, /larger than 33554432 bytes/);
          }],
        ['query parsing: the local parser takes over', QUERY_PATH,
          () => server.send('POST', '/insight/nl-search', auth, JSON.stringify({ query: '발목' })),
          (r) => {
            assert.equal(r.status, 200, r.body);
            assert.equal(r.json.results.length, 1);
            assert.ok(server.lines.some((l) => /^\[nl-search\] API parse failed: .*larger than/.test(l)));
          }],
      ];
      for (const [name, cloudPath, call, check] of cases) {
        cloud.reset();
        cloud.script(cloudPath, { status: 200, bodyBytes: HUGE });
        const r = await call();
        try {
          check(r);
        } catch (e) {
          e.message = `${name}: ${e.message}`;
          throw e;
        }
      }
      cloud.reset();
      assert.equal((await server.get(`/insight/search?q=${encodeURIComponent('발목')}`, auth)).status, 200);
    });
  });

  // Writing, copying and comparing a value recurse per level: a deep one from a caller or the cloud once
  // ran a request thread out of stack and ended the process.
  describe('deeply nested JSON from a caller or from the cloud', () => {
    const SOAP_PATH = '/api/corvana/soap';
    const QUERY_PATH = '/api/corvana/insight-query';
    const deep = (n) => '['.repeat(n) + ']'.repeat(n);
    let cloud;
    let server;
    before(async () => {
      cloud = await startFakeCloud();
      server = await startKivoServer({ env: { NEXT_API_URL: cloud.url(SOAP_PATH) }, prefix: 'kivo-deep' });
    });
    after(async () => {
      if (server) await server.close();
      if (cloud) await cloud.close();
    });

    test('is refused with the route\'s own answer, and the server goes on', async () => {
      const auth = { Authorization: `Bearer ${OWNER}`, 'Content-Type': 'application/json' };
      const body = `{"transcript": ${deep(100000)}, "query": ${deep(100000)}}`;
      const cases = [
        ['SOAP request body', () => server.send('POST', '/generate_soap', auth, body), 400],
        ['search request body', () => server.send('POST', '/insight/nl-search', auth, body), 500],
        ['SOAP answer of the cloud', () => {
          cloud.script(SOAP_PATH, { status: 200, body: `{"soap_note": "n", "x": ${deep(100000)}}` });
          return server.send('POST', '/generate_soap', auth, JSON.stringify({ transcript: 'T' }));
        }, 500],
        ['SOAP error answer of the cloud', () => {
          cloud.script(SOAP_PATH, { status: 500, body: `{"error": ${deep(100000)}}` });
          return server.send('POST', '/generate_soap', auth, JSON.stringify({ transcript: 'T' }));
        }, 500],
        ['query parser answer of the cloud', () => {
          cloud.script(QUERY_PATH, { status: 200, body: `{"keywords": ${deep(100000)}}` });
          return server.send('POST', '/insight/nl-search', auth, JSON.stringify({ query: '발목' }));
        }, 200],
      ];
      for (const [name, call, status] of cases) {
        const r = await call();
        assert.equal(r.status, status, `${name}: ${r.body.slice(0, 200)}`);
        assert.equal((await server.get('/')).status, 200, name);
      }
    });
  });
});
