// What happens around a running server on a clinic machine: a second start on the same data directory or
// port, who may read the data directory, a stop while a save runs, and a process killed at any moment of
// its saves. The real binary, the reference socket.io-client, and what it stored read back from outside.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { LiveServer, startServer, waitFor, sleep, SERVER_BIN } = require('./live_support');
const {
  NAMES_HOLDERS, START_LIMIT_MS, STOP_SIGNAL, WINDOWS_BUILD, freePort, othersMayUse, ownerOnlyNames, ownerOnlyProblem,
  refusesConnections, runKivoServer, serverPath, tempDir,
} = require('./support/kivo_server');
const { startFakeCloud } = require('./support/fake_cloud');
const { jwt, row, rows, checkStore, decryptFile, recordFileProblems } = require('./support/records');

const skip = fs.existsSync(SERVER_BIN) ? false : `no server binary at ${SERVER_BIN}`;
const OWNER = jwt(7);
const MiB = 1024 * 1024;
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const mode = (p) => fs.lstatSync(p).mode & 0o777;
const TEMPORARY = /^\..*\.tmp-\d+-\d+$/;
// The stop requests a server can be sent from here and the names its lines give them. Under Wine only
// SIGINT reaches a Windows program, as the console's Ctrl-C; a closed console and a service stop cannot be
// sent to it from outside.
const STOPS = WINDOWS_BUILD ? [['SIGINT', 'Ctrl-C']] : [['SIGINT', 'SIGINT'], ['SIGTERM', 'SIGTERM'], ['SIGHUP', 'SIGHUP']];
const STOP_NAME = WINDOWS_BUILD ? 'Ctrl-C' : 'SIGTERM';
// How a second stop request ends the process: the signal's default action, or on Windows status 1.
const CUT_OFF = WINDOWS_BUILD ? { code: 1, signal: null } : { code: null, signal: 'SIGTERM' };
// How the build's system tells access others had before a start took it away.
const OPEN_TO_OTHERS = WINDOWS_BUILD ? ['ACL lets S-1-1-0 read it', 'ACL lets S-1-1-0 read it'] : ['0755', '0644'];

// A data directory of the test's own, removed afterwards.
function dataDirFor(t, name = 'data') {
  const work = tempDir('kivo-lifecycle');
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  return path.join(work, name);
}

// A LiveServer on `dataDir` (started), killed at the end of the test when still running; a sanitizer build's
// report on its standard error fails the test.
async function serve(t, dataDir, options = {}) {
  const server = new LiveServer({ dataDir, ...options });
  t.after(async () => {
    await server.kill();
    if (server.process && /Sanitizer|runtime error:/.test(server.stderr)) throw new Error(`sanitizer report:\n${server.stderr}`);
  });
  return server.start();
}

// How `proc` ended, or 'still running' when it has not within the time a start may take.
function endOf(proc) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve('still running'), START_LIMIT_MS);
  });
  return Promise.race([proc.exited, limit]).finally(() => clearTimeout(timer));
}

// The bytes of the files a second start must leave alone.
function ownFiles(dataDir) {
  const out = {};
  for (const name of fs.readdirSync(dataDir).sort()) out[name] = sha(fs.readFileSync(path.join(dataDir, name)));
  return out;
}

// Hands `recording` over and emits save_session; answers the ack's promise and the save's events.
function startSave(client, recording, fields = {}) {
  return client.ack('save_audio_blob', recording).then((r) => {
    assert.deepEqual(r.args, ['ok']);
    const from = client.events.length;
    const acked = client.ack('save_session', { text: '긴 진료 기록', owner_token: OWNER, ...fields });
    return { acked, events: () => client.events.slice(from) };
  });
}

describe('a second start', { skip }, () => {
  test('on a data directory in use: refused with the holder named, nothing written, the first serves on', async (t) => {
    const dataDir = dataDirFor(t);
    const first = await serve(t, dataDir);
    const before = ownFiles(dataDir);

    const second = runKivoServer(['--port', String(await freePort()), '--data-dir', dataDir]);
    t.after(() => second.kill());
    assert.deepEqual(await endOf(second), { code: 1, signal: null });
    // The holder is named where the system tells (Linux); elsewhere the message says no more than that.
    assert.match(second.stderr, NAMES_HOLDERS ? new RegExp(`in use by another kivo-server \\(process ${first.child.pid}\\)`)
      : /in use by another kivo-server; stop it first/);
    assert.deepEqual(ownFiles(dataDir), before, 'token file, key and database as the first start left them');

    // Windows that read the token file now still get in.
    const client = await first.trustedClient();
    client.close();

    // The lock goes with its process, however it ends: a kill leaves nothing to clear.
    await first.kill();
    const third = await serve(t, dataDir);
    assert.notEqual(third.token, first.token);
    (await third.trustedClient()).close();
  });

  test('on a port in use: refused with the port and its holder named, its data directory never made', async (t) => {
    const first = await serve(t, dataDirFor(t));
    const dataDir = dataDirFor(t, 'never-made');
    const second = runKivoServer(['--port', String(first.port), '--data-dir', dataDir]);
    t.after(() => second.kill());
    assert.deepEqual(await endOf(second), { code: 1, signal: null });
    assert.match(second.stderr,
      new RegExp(`cannot listen on 127\\.0\\.0\\.1:${first.port}: .* \\(${NAMES_HOLDERS ? `process ${first.child.pid}` : 'another program'} holds the port; start with --port N`));
    assert.equal(fs.existsSync(dataDir), false);
  });
});

describe('private files', { skip }, () => {
  test('whatever the umask, the data directory and every file the server writes are the owner\'s alone', async (t) => {
    const dataDir = dataDirFor(t);
    const launcher = ['/bin/sh', '-c', 'umask 0; exec "$0" "$@"'];
    const server = await serve(t, dataDir, { launcher });
    const client = await server.trustedClient();
    t.after(() => client.close());
    const id = await client.savedId({ text: '긴 진료 기록', owner_token: OWNER, soap_note: 'S: 두통', meta: { 기기: '태블릿' } },
      { recording: Buffer.alloc(4096, 1) });
    assert.deepEqual((await client.ack('update_session_soap', { session_id: id, soap_note: 'S: 편두통', owner_token: OWNER })).args,
      [{ ok: true }]);
    assert.equal(ownerOnlyProblem(dataDir), '');
    // Looked at while the server runs, so the database's journal files are there when it keeps any.
    const names = fs.readdirSync(dataDir);
    for (const kind of ['session', 'audio', 'soap', 'meta']) assert.ok(names.some((n) => n.startsWith(`${kind}_`)), names.join(' '));
    for (const name of ownerOnlyNames(names)) assert.equal(othersMayUse(path.join(dataDir, name)), 0, `${name} is ${mode(path.join(dataDir, name)).toString(8)}`);
  });

  test('an installation open to others is made owner-only once, with a line that says so', async (t) => {
    const dataDir = dataDirFor(t);
    await (await serve(t, dataDir)).stop();
    fs.chmodSync(dataDir, 0o755);
    fs.chmodSync(path.join(dataDir, 'patient_data.db'), 0o644);
    const line = /^\[data-dir\] made owner-only/;

    const opened = await serve(t, dataDir);
    const said = opened.lines.filter((l) => line.test(l));
    assert.equal(said.length, 1, opened.stdout);
    assert.ok(said[0].endsWith(`${serverPath(dataDir)} (was ${OPEN_TO_OTHERS[0]}), patient_data.db (was ${OPEN_TO_OTHERS[1]})`), said[0]);
    assert.equal(ownerOnlyProblem(dataDir), '');
    assert.equal(ownerOnlyProblem(path.join(dataDir, 'patient_data.db')), '');
    await opened.stop();

    const again = await serve(t, dataDir);
    assert.equal(again.lines.filter((l) => line.test(l)).length, 0, again.stdout);
  });
});

describe('a stop', { skip }, () => {
  test('SIGINT, SIGTERM and SIGHUP (Ctrl-C on Windows) end an idle server at once with one line and status 0', async (t) => {
    const dataDir = dataDirFor(t);
    for (const [signal, name] of STOPS) {
      const server = await serve(t, dataDir);
      const from = server.lines.length;
      server.child.kill(signal);
      assert.deepEqual(await server.exited, { code: 0, signal: null }, signal);
      assert.deepEqual(server.lines.slice(from), [`Server stopped (${name})`]);
    }
  });

  test('SIGTERM during a 200 MiB save: the save completes and is whole, new connections are refused, status 0', async (t) => {
    const dataDir = dataDirFor(t);
    const server = await serve(t, dataDir);
    const client = await server.trustedClient();
    t.after(() => client.close());
    const recording = Buffer.alloc(200 * MiB, 7);
    recording.write('the first bytes', 0);
    recording.write('the last bytes', recording.length - 20);
    const save = await startSave(client, recording);
    await waitFor(() => fs.readdirSync(dataDir).some((n) => /^\.audio_.*\.tmp-/.test(n)), 'the recording being written');
    server.child.kill(STOP_SIGNAL);
    const alive = await waitFor(async () => (await refusesConnections(server.port)) && { running: server.process.alive() },
      'new connections to be refused');
    assert.deepEqual(alive, { running: true }, 'refused while the save still ran');

    const [ack, ended] = await Promise.all([save.acked, server.exited]);
    assert.deepEqual(ack.args, []);
    assert.deepEqual(save.events().map((e) => e.event), ['save_status', 'session_saved']);
    assert.equal(save.events()[0].args[0].status, 'success');
    assert.deepEqual(ended, { code: 0, signal: null }, server.stderr);
    assert.equal(server.lines.at(-1), `Server stopped (${STOP_NAME}): 1 running record write(s) finished first`);

    const id = save.events()[1].args[0].session_id;
    assert.equal(sha(decryptFile(dataDir, row(dataDir, id).audio_path)), sha(recording));
    assert.deepEqual(fs.readdirSync(dataDir).filter((n) => TEMPORARY.test(n)), []);
  });

  test('work still running 15 s after SIGTERM is cut off: one line on standard error, status 1', async (t) => {
    const cloud = await startFakeCloud();
    t.after(() => cloud.close());
    const soapPath = '/api/corvana/soap';
    cloud.script(soapPath, { hang: true });
    const server = await serve(t, dataDirFor(t), { env: { NEXT_API_URL: cloud.url(soapPath), SOAP_TIMEOUT_SECONDS: '120' } });
    server.send('POST', '/generate_soap', { Authorization: `Bearer ${OWNER}`, 'Content-Type': 'application/json' },
      JSON.stringify({ transcript: '두통' })).catch(() => {});
    await waitFor(() => cloud.calls(soapPath).length === 1, 'the note request at the cloud');
    const sent = Date.now();
    server.child.kill(STOP_SIGNAL);
    assert.deepEqual(await server.exited, { code: 1, signal: null });
    const took = Date.now() - sent;
    assert.ok(took >= 14500 && took < 30000, `ended ${took} ms after ${STOP_SIGNAL}`);
    assert.equal(server.process.errLines.at(-1),
      `kivo-server: stopped (${STOP_NAME}) with 1 record write(s) still running after 15 s; they did not finish`);
  });

  test('a second signal ends a stop at once; the next start removes what the cut-off save left', async (t) => {
    const dataDir = dataDirFor(t);
    const server = await serve(t, dataDir);
    const client = await server.trustedClient();
    t.after(() => client.close());
    const save = await startSave(client, Buffer.alloc(200 * MiB, 3));
    save.acked.catch(() => {}); // never comes: the process is gone
    await waitFor(() => fs.readdirSync(dataDir).some((n) => /^\.audio_.*\.tmp-/.test(n)), 'the recording being written');
    server.child.kill(STOP_SIGNAL);
    await sleep(50);
    server.child.kill(STOP_SIGNAL);
    assert.deepEqual(await server.exited, CUT_OFF);
    assert.ok(fs.readdirSync(dataDir).some((n) => TEMPORARY.test(n)), 'the cut-off write is left as a temporary file');

    const next = await serve(t, dataDir);
    assert.ok(next.lines.some((l) => /^\[data-dir\] removed 1 unfinished file\(s\)/.test(l)), next.stdout);
    assert.deepEqual(fs.readdirSync(dataDir).filter((n) => TEMPORARY.test(n)), []);
  });
});

describe('kill -9 at random moments of saves', { skip }, () => {
  test('no part of a file under a record\'s name, every acknowledged save whole', async (t) => {
    const dataDir = dataDirFor(t);
    const acknowledged = new Map(); // session id -> SHA-256 of its recording
    const moments = [];
    for (let round = 0; round < 8; round++) {
      const server = await serve(t, dataDir);
      const client = await server.trustedClient();
      const killAt = 50 + Math.floor(Math.random() * 1500);
      moments.push(killAt);
      const saving = (async () => {
        for (let n = 0; ; n++) {
          const recording = crypto.randomBytes((1 + (n % 4) * 5) * MiB);
          const save = await startSave(client, recording, { soap_note: `S: 회차 ${round}-${n}`, meta: { round, n } });
          await save.acked;
          const saved = save.events().find((e) => e.event === 'session_saved');
          if (saved) acknowledged.set(saved.args[0].session_id, sha(recording));
        }
      })().catch(() => {}); // ends when the connection is gone
      await sleep(killAt);
      await server.kill();
      await saving;
      client.close();
    }
    const server = await serve(t, dataDir);
    await server.stop();

    const left = fs.readdirSync(dataDir).filter((n) => TEMPORARY.test(n) || /^(session_.*\.txt|audio_[^.]*\.(wav|m4a|webm))$/.test(n));
    assert.deepEqual(left, [], `kills after ${moments.join(', ')} ms`);
    assert.deepEqual(recordFileProblems(dataDir), [], `kills after ${moments.join(', ')} ms`);
    const store = checkStore(dataDir);
    assert.deepEqual(store.problems, []);
    assert.ok(acknowledged.size > 0, 'no save was acknowledged before a kill');
    const rowsById = new Map(rows(dataDir).map((r) => [r.id, r]));
    for (const [id, digest] of acknowledged) {
      const stored = rowsById.get(id);
      assert.ok(stored, `acknowledged record ${id} is missing`);
      assert.equal(store.digests[stored.audio_path], digest, `record ${id}'s recording`);
    }
  });
});
