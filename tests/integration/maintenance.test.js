// `kivo-server check` and `kivo-server backup` on the data directory of a running server: saved records,
// one with a removed recording, one with a damaged note token; what each command reports, its exit status,
// that the data directory is left exactly as it was, and that the server goes on serving.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { KIVO_SERVER, WINDOWS_BUILD, hostPath, ownerOnlyNames, ownerOnlyProblem, tempDir, track } = require('./support/kivo_server');
const { startServer } = require('./live_support');
const { makeRecords, jwt, row } = require('./support/records');

let server;
let work;
let made;
const b64 = (s) => Buffer.from(s).toString('base64');
// How check names the access of a file made mode 0644: by its mode, or by the ACL Windows reads for it
// (under Wine everyone's, S-1-1-0, from the others' bits).
const READABLE_BY_ALL = WINDOWS_BUILD ? 'ACL lets S-1-1-0 read it' : 'mode 0644';

// Every file in `dir` (one level, as the data directory is flat) with its bytes and permission bits.
function snapshot(dir) {
  const out = {};
  for (const name of fs.readdirSync(dir).sort()) {
    const p = path.join(dir, name);
    const st = fs.lstatSync(p);
    out[name] = { mode: st.mode & 0o7777, data: st.isFile() ? fs.readFileSync(p).toString('base64') : null };
  }
  return out;
}

function kivo(args) {
  const r = spawnSync(KIVO_SERVER, args, { encoding: 'utf8', timeout: 60000 });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

const recordLine = (stdout, id) => stdout.split('\n').find((l) => l.startsWith(`record ${id} (`));

// Saves one consultation as the app does (the recording handed over first) and answers its row.
async function save(srv, client, { recording, ...fields }) {
  return row(srv.dataDir, await client.savedId({ owner_token: jwt(7), ...fields }, { recording }));
}

before(async () => {
  work = tempDir('kivo-maint');
  server = await startServer({ dataDir: path.join(work, 'data') });
  const client = await server.trustedClient();
  try {
    const first = await save(server, client, {
      text: '허리 통증 기록', soap_note: 'S: 허리 통증', meta: { 기기: '태블릿' }, audio_mime: 'audio/wav',
      recording: Buffer.from('first recording'),
    });
    // Continued with a second recording: the first moves to prev_audio_paths.
    await save(server, client, { text: '허리 통증 기록, 이어서', continued_from_session_id: first.id, recording: Buffer.from('second') });
    made = [
      row(server.dataDir, first.id),
      await save(server, client, { text: 'recording removed', audio_mime: 'audio/wav', recording: Buffer.from('gone soon') }),
      await save(server, client, { text: 'note damaged', soap_note: 'Plan: rest' }),
    ];
  } finally {
    client.close();
  }
  fs.rmSync(made[1].audio_path);
  const note = fs.readFileSync(made[2].soap_path, 'utf8');
  const i = Math.floor(note.length / 2);
  fs.writeFileSync(made[2].soap_path, note.slice(0, i) + (note[i] === 'A' ? 'B' : 'A') + note.slice(i + 1));
  // A save that stopped before its rename.
  fs.writeFileSync(path.join(server.dataDir, 'audio_20270301_143005.wav'), 'gAAAAAtoken', { mode: 0o600 });
});

after(async () => {
  if (server) await server.close();
  fs.rmSync(work, { recursive: true, force: true });
});

test('check reports each record and changes nothing while the server runs', async () => {
  const before = snapshot(server.dataDir);
  const r = kivo(['check', '--data-dir', server.dataDir]);
  assert.deepEqual(snapshot(server.dataDir), before);
  assert.equal(r.code, 1, r.stdout + r.stderr);

  const [whole, removed, damaged] = made.map((m) => recordLine(r.stdout, m.id));
  assert.match(whole, /: whole: transcript ok, transcript file \S+ ok, recording 1\/2 \S+ ok, recording 2\/2 \S+ ok, note \S+ ok, metadata \S+ ok$/);
  assert.match(removed, /NOT WHOLE/);
  assert.ok(removed.includes(`recording 1/1 ${path.basename(made[1].audio_path)} missing`), removed);
  assert.match(damaged, /NOT WHOLE.*note \S+ does not decrypt/);
  // The continuation's own transcript file is named by no row.
  assert.match(r.stdout, /record files that no record names \(1\):\n {2}session_\d{8}_\d{6}(_\d+)?\.kivo\n/);
  assert.match(r.stdout, /first-stage name.*\(1\):\n {2}audio_20270301_143005\.wav\n/);
  assert.match(r.stdout, /^1 of 3 record\(s\) read back whole; 2 NOT WHOLE$/m);
  assert.ok(!r.stdout.includes('허리 통증'), 'no record content is printed');

  assert.equal((await server.get('/')).status, 200);
});

test('check warns about a key file others can read, and passes on a directory whose records are whole',
  async () => {
    const clean = await startServer({ dataDir: path.join(work, 'clean') });
    try {
      makeRecords(clean.dataDir, [{ owner: 7, text: '정상', soap: 'S: ok', audio: [{ ext: '.wav', data_b64: b64('a') }] }]);
      fs.chmodSync(path.join(clean.dataDir, 'kivo.key'), 0o644);
      const r = kivo(['check', '--data-dir', clean.dataDir]);
      assert.equal(r.code, 0, r.stdout + r.stderr);
      assert.ok(r.stdout.split('\n').some((l) => l.startsWith(`warning: kivo.key (${READABLE_BY_ALL}) can be read or changed by other users`)),
        r.stdout);
      assert.match(r.stdout, /^1 of 1 record\(s\) read back whole$/m);
      fs.chmodSync(path.join(clean.dataDir, 'kivo.key'), 0o600);

      const dest = path.join(work, 'clean-backup');
      const b = kivo(['backup', dest, '--data-dir', clean.dataDir]);
      assert.equal(b.code, 0, b.stdout + b.stderr);
      assert.match(b.stdout, /^Checking .*clean-backup$/m);
    } finally {
      await clean.close();
    }
  });

test('backup copies a directory in use into a new owner-only directory and checks the copy', async () => {
  const before = snapshot(server.dataDir);
  const dest = path.join(work, 'backup');
  const r = kivo(['backup', dest, '--data-dir', server.dataDir]);
  assert.deepEqual(snapshot(server.dataDir), before);
  // The copy is as whole as its source: two records are not, so the status is a failure.
  assert.equal(r.code, 1, r.stdout + r.stderr);
  assert.match(r.stdout, /^Copied the database \(3 records\) and \d+ files/m);
  assert.ok(r.stdout.includes(`not copied: ${path.basename(made[1].audio_path)}: missing in the source`));
  assert.match(r.stdout, /^Checking .*backup$/m);
  assert.match(r.stdout, /^1 of 3 record\(s\) read back whole; 2 NOT WHOLE$/m);

  assert.equal(ownerOnlyProblem(dest), '');
  const copied = snapshot(dest);
  for (const name of ownerOnlyNames(Object.keys(copied))) assert.equal(ownerOnlyProblem(path.join(dest, name)), '', name);
  const firstParts = [...JSON.parse(made[0].prev_audio_paths).map(hostPath), made[0].audio_path];
  for (const name of ['patient_data.db', 'kivo.key', ...firstParts.map((p) => path.basename(p))]) {
    assert.ok(copied[name], name);
  }
  assert.equal(copied['kivo.key'].data, before['kivo.key'].data);
  assert.ok(!copied['.local_token'], 'the trust token belongs to the running server only');
  assert.deepEqual(fs.readdirSync(work).filter((n) => n.includes('partial')), []);

  assert.equal((await server.get('/')).status, 200);
});

test('backup refuses a destination that is not new or empty, and bad arguments', () => {
  const full = path.join(work, 'full');
  fs.mkdirSync(full);
  fs.writeFileSync(path.join(full, 'keep.txt'), 'mine');
  const r = kivo(['backup', full, '--data-dir', server.dataDir]);
  assert.equal(r.code, 1);
  assert.match(r.stderr, /is not empty/);
  assert.deepEqual(fs.readdirSync(full), ['keep.txt']);

  assert.equal(kivo(['backup', '--data-dir', server.dataDir]).code, 2);
  assert.equal(kivo(['check', 'extra']).code, 2);
  const help = kivo(['--help']);
  assert.equal(help.code, 0);
  assert.match(help.stdout, /kivo-server check \[--data-dir DIR\]/);
  assert.match(help.stdout, /kivo-server backup DEST \[--data-dir DIR\]/);

  // A command's --help prints the usage and does nothing else, whatever else is given, unless an argument
  // before it does not parse.
  const untouched = path.join(work, 'never-made');
  for (const [args, code] of [
    [['check', '--help'], 0],
    [['backup', '--help'], 0],
    [['restore', '--help', '--data-dir', untouched], 0],
    [['backup', path.join(work, 'no-backup'), '--help', '--data-dir', untouched], 0],
    [['check', 'extra', '--help'], 2],
    [['restore', '--data-dir', '', '--help'], 2],
  ]) {
    const r = kivo(args);
    assert.equal(r.code, code, `${args.join(' ')}: ${r.stderr}`);
    if (code === 0) assert.match(r.stdout, /^Usage:\n.*kivo-server restore BACKUP \[--data-dir DIR\]/s, args.join(' '));
    else assert.equal(r.stdout, '', args.join(' '));
  }
  assert.equal(fs.existsSync(untouched), false);
  assert.equal(fs.existsSync(path.join(work, 'no-backup')), false);
});

test('a backup taken while the server saves sessions is a consistent copy, and every save goes through',
  async () => {
    const busy = await startServer({ dataDir: path.join(work, 'busy') });
    makeRecords(busy.dataDir, Array.from({ length: 200 }, (_, i) => ({
      owner: 7, text: `기존 기록 ${i}`, audio: [{ ext: '.wav', data_b64: b64('x'.repeat(20000)) }],
    })));
    const client = await busy.trustedClient();
    try {

      const dest = path.join(work, 'busy-backup');
      const backup = track(spawn(KIVO_SERVER, ['backup', dest, '--data-dir', busy.dataDir], { stdio: ['ignore', 'pipe', 'pipe'] }));
      let out = '';
      backup.stdout.on('data', (d) => (out += d));
      backup.stderr.on('data', (d) => (out += d));
      const finished = new Promise((resolve) => backup.once('close', resolve));

      const saved = [];
      for (let i = 0; i < 10; i++) {
        saved.push(await client.savedId({ text: `백업 중 저장 ${i}`, owner_token: jwt(7) }));
      }
      assert.equal(await finished, 0, out);
      assert.equal(new Set(saved).size, 10);
      // The copy holds the records of one moment: the 200 and however many saves came before it.
      const copied = Number(/^Copied the database \((\d+) records\)/m.exec(out)[1]);
      assert.ok(copied >= 200 && copied <= 210, out);
      assert.match(out, new RegExp(`^${copied} of ${copied} record\\(s\\) read back whole$`, 'm'));
    } finally {
      client.close();
      await busy.close();
    }
  });
