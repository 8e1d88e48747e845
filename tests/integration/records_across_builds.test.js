'use strict';
// A data directory moves between a Windows and a Linux computer: records saved by kivo-server.exe (under
// Wine) read back whole on the Linux server, on every record route and in `check`, and records saved on
// Linux read back on the Windows server the same way. Rows hold the paths of the system that wrote them
// (backslashes and drive letters, or Unix paths); the reader finds every file by its name. Runs with the
// Windows build (KIVO_BUILD_DIR=build/windows), the Linux one from build/release or KIVO_LINUX_BUILD_DIR.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startFakeCloud } = require('./support/fake_cloud');
const { ROOT, KIVO_SERVER, WINDOWS_BUILD, tempDir } = require('./support/kivo_server');
const { startServer } = require('./live_support');
const { jwt } = require('./support/records');

const LINUX_DIR = path.resolve(ROOT, process.env.KIVO_LINUX_BUILD_DIR || 'build/release');
const LINUX_SERVER = path.join(LINUX_DIR, 'kivo-server');
const WINDOWS_SERVER = KIVO_SERVER; // the launcher that runs kivo-server.exe under Wine

function skipReason() {
  if (!WINDOWS_BUILD) return 'needs the Windows build (KIVO_BUILD_DIR=build/windows, scripts/build-windows.sh)';
  if (spawnSync('wine', ['--version']).status !== 0) return 'needs Wine to run the Windows build';
  if (!fs.existsSync(LINUX_SERVER)) return `needs the Linux build at ${LINUX_DIR} (cmake --preset release)`;
  return false;
}
const skip = skipReason();

const OWNER = 7;
const AUTH = { Authorization: 'Bearer ' + jwt(OWNER) };

let cloud;
let work;

before(async () => {
  if (skip) return;
  cloud = await startFakeCloud();
  work = tempDir('kivo-across');
});

after(async () => {
  if (cloud) await cloud.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const start = (binary, dataDir) =>
  startServer({ binary, dataDir, env: { NEXT_API_URL: cloud.url('/api/corvana/soap') } });

function check(binary, dataDir) {
  const r = spawnSync(binary, ['check', '--data-dir', dataDir], { encoding: 'utf8', timeout: 120000 });
  return { code: r.status, out: r.stdout + r.stderr };
}

// Saves, as the app does, a consultation with a recording, a note and metadata, then continues it with a
// second recording (the first moves into the record's history). Answers {id: {text, recordings}} of the
// records the server kept, each recording as the bytes handed over.
async function saveRecords(server, label) {
  const c = await server.trustedClient();
  const saveOne = (fields, recording) => c.savedId({ owner_token: jwt(OWNER), audio_mime: 'audio/wav', ...fields }, { recording });
  try {
    const first = Buffer.concat([Buffer.from(`${label} 첫 녹음 `), Buffer.alloc(70000, 1)]);
    const second = Buffer.from(`${label} 둘째 녹음`);
    const text = `${label} 두통 기록`;
    const id = await saveOne({ text, soap_note: `S: ${text}`, meta: { 기기: label } }, first);
    const more = `${text}, 이어서`;
    await saveOne({ text: more, soap_note: `S: ${more}`, continued_from_session_id: id }, second);
    const other = `${label} 허리 통증`;
    const otherId = await saveOne({ text: other, soap_note: `S: ${other}` }, Buffer.from(`${label} 셋째`));
    return { [id]: { text: more, recordings: [first, second] }, [otherId]: { text: other, recordings: [Buffer.from(`${label} 셋째`)] } };
  } finally {
    c.close();
  }
}

// Every route reads every record: the view with its note, each recording, the search.
async function expectEveryRecordReads(server, records) {
  for (const [id, { text, recordings }] of Object.entries(records)) {
    const view = await server.get(`/insight/session/${id}`, AUTH);
    assert.equal(view.status, 200, `record ${id}: ${view.body}`);
    assert.equal(view.json.text, text);
    assert.equal(view.json.soap_note, `S: ${text}`);
    assert.equal(view.json.audio_parts, recordings.length);
    for (const [part, bytes] of recordings.entries()) {
      const audio = await server.get(`/insight/audio/${id}?part=${part}`, AUTH);
      assert.equal(audio.status, 200, `record ${id} part ${part}: ${audio.body}`);
      assert.ok(audio.raw.equals(bytes), `record ${id} part ${part}`);
    }
    const found = await server.get(`/insight/search?q=${encodeURIComponent(text)}`, AUTH);
    assert.equal(found.status, 200, found.body);
    assert.ok(found.json.results.some((r) => r.id === Number(id)), `search ${text}: ${found.body}`);
  }
}

const expectCheckPasses = (binary, dataDir, count) => {
  const r = check(binary, dataDir);
  assert.equal(r.code, 0, r.out);
  assert.match(r.out, new RegExp(`^${count} of ${count} record\\(s\\) read back whole$`, 'm'));
};

for (const [writer, reader, from, to] of [
  ['the Windows build', 'the Linux build', WINDOWS_SERVER, LINUX_SERVER],
  ['the Linux build', 'the Windows build', LINUX_SERVER, WINDOWS_SERVER],
]) {
  test(`records saved by ${writer} read back whole on ${reader}, on every route and in check`, { skip }, async () => {
    const dataDir = path.join(work, path.basename(path.dirname(from)) + '-first');
    let server = await start(from, dataDir);
    let records;
    try {
      records = await saveRecords(server, writer);
    } finally {
      await server.stop();
    }
    server = await start(to, dataDir);
    try {
      await expectEveryRecordReads(server, records);
    } finally {
      await server.stop();
    }
    expectCheckPasses(to, dataDir, Object.keys(records).length);
  });
}
