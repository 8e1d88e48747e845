'use strict';
// The Windows build run as a service under Wine's service control manager (KIVO_BUILD_DIR=build/windows):
// registered with `sc create` as `kivo-server.exe service`, started with `sc start`, stopped with `sc stop`
// while a SOAP note for a saved record waits on a slow cloud. The stop must let the note finish and link it,
// refuse new connections meanwhile, report STOP_PENDING with a wait hint, write the one stop line to the log
// file, and end STOPPED with exit code 0; the data directory's lock goes with the process, so the service
// starts again at once. Work still running after the stop's bound ends the service with its own exit code
// 1. Skipped for the other builds.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');
const { BUILD_DIR, WINDOWS_BUILD, START_LIMIT_MS, freePort, request, tempDir, waitFor } = require('./support/kivo_server');
const { connectClient } = require('./live_support');
const { startFakeCloud } = require('./support/fake_cloud');
const { jwt, row, decryptFile } = require('./support/records');

const skip = WINDOWS_BUILD ? false : 'only for the Windows build (KIVO_BUILD_DIR=build/windows)';
const SOAP_PATH = '/api/corvana/soap';
const OWNER = jwt(7);
const NAME = 'kivo-corvana-test';
// A stop waits up to 15 s for running work, after start-up; Wine adds its own slowness on a loaded machine.
const STOP_WAIT_MS = 60000;

// A Unix path as Wine's programs see it (drive Z: is the Unix root).
const winePath = (p) => 'Z:' + p.replace(/\//g, '\\');

// The service's state as `sc query` prints it: {state: 'RUNNING', win32: 0, service: 0, waitHint: 0}.
function parseQuery(text) {
  const field = (name) => new RegExp(`^\\s*${name}\\s*:\\s*(\\S+)(?:\\s+(\\S+))?`, 'm').exec(text);
  const state = field('STATE');
  if (!state) throw new Error(`sc query printed no state:\n${text}`);
  return {
    state: state[2],
    win32: Number(field('WIN32_EXIT_CODE')[1]),
    service: Number(field('SERVICE_EXIT_CODE')[1]),
    waitHint: Number(field('WAIT_HINT')[1]),
  };
}

// A Wine prefix of the test's own, its server kept running (Wine's services live only as long as the
// wineserver, which would otherwise end a few seconds after the last `sc` command), with the zip unpacked,
// a .env beside the executable naming `cloud`, and one service registered on a fresh data directory.
async function installService(t, cloud) {
  const prefix = tempDir('kivo-wine-service');
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all' };
  const sc = (...args) => new Promise((resolve) => {
    execFile('wine', ['sc', ...args], { env }, (error, stdout) => resolve({ code: error ? error.code : 0, stdout }));
  });
  t.after(async () => {
    await sc('stop', NAME);
    await sc('delete', NAME);
    try {
      execFileSync('wineserver', ['-k'], { env });
    } catch {
      // no server left for this prefix
    }
    fs.rmSync(prefix, { recursive: true, force: true });
  });
  // The prefix is made first, and its server let end: a service manager started while the prefix is
  // still being made is not the one that later commands reach.
  execFileSync('wineboot', ['-i'], { env, stdio: 'ignore' });
  execFileSync('wineserver', ['-w'], { env, stdio: 'ignore' });
  execFileSync('wineserver', ['-p'], { env, stdio: 'ignore' });
  // The first program of the server starts the prefix's services, which keep its standard output and error
  // open for as long as they run: a program whose output is read must never be first.
  try {
    execFileSync('wine', ['sc', 'query', NAME], { env, stdio: 'ignore' });
  } catch {
    // not registered yet
  }

  const unpacked = tempDir('kivo-service-zip');
  t.after(() => fs.rmSync(unpacked, { recursive: true, force: true }));
  const zip = fs.readdirSync(BUILD_DIR).find((f) => f.endsWith('-win64.zip'));
  execFileSync('unzip', ['-q', path.join(BUILD_DIR, zip), '-d', unpacked]);
  const root = path.join(unpacked, fs.readdirSync(unpacked)[0]);
  fs.writeFileSync(path.join(root, '.env'), `NEXT_API_URL=${cloud.url(SOAP_PATH)}\nSOAP_TIMEOUT_SECONDS=120\n`);

  const dataDir = path.join(unpacked, 'data');
  const port = await freePort();
  const binPath = `"${winePath(path.join(root, 'kivo-server.exe'))}" service --port ${port} --data-dir "${winePath(dataDir)}"`;
  const created = await sc('create', NAME, 'binPath=', binPath);
  assert.equal(created.code, 0, `sc create: ${created.stdout}`);
  const query = async () => parseQuery((await sc('query', NAME)).stdout);
  const start = async () => {
    await sc('start', NAME);
    await waitFor(async () => (await request(port, 'GET', '/').catch(() => null))?.status === 200,
      'the service to answer', START_LIMIT_MS * 2);
    assert.equal((await query()).state, 'RUNNING');
  };
  const stopped = () => waitFor(async () => {
    const q = await query();
    return q.state === 'STOPPED' && q;
  }, 'the service to stop', STOP_WAIT_MS);
  // The log file's lines, each without its local time.
  const log = () => fs.readFileSync(path.join(dataDir, 'kivo-server.log'), 'utf8').split('\n').filter(Boolean)
    .map((l) => l.replace(/^\S+ \S+ \S+ /, ''));
  return { sc, query, start, stopped, log, port, dataDir };
}

const refusesConnections = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1');
  s.once('connect', () => {
    s.destroy();
    resolve(false);
  });
  s.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
});

async function saveRecord(service) {
  const client = await connectClient(`http://127.0.0.1:${service.port}`);
  try {
    const token = fs.readFileSync(path.join(service.dataDir, '.local_token'), 'utf8');
    assert.deepEqual((await client.ack('register_client', { token })).args, ['ok']);
    assert.deepEqual((await client.ack('save_audio_blob', Buffer.from('RIFF and the rest of a recording'))).args, ['ok']);
    const from = client.events.length;
    await client.ack('save_session', { text: '인후통, 발열 이틀째', owner_token: OWNER });
    const saved = await waitFor(() => client.events.slice(from).find((e) => e.event === 'session_saved'), 'session_saved');
    return saved.args[0].session_id;
  } finally {
    client.close();
  }
}

const askForNote = (service, sessionId) => request(service.port, 'POST', '/generate_soap',
  { Authorization: `Bearer ${OWNER}`, 'Content-Type': 'application/json' },
  JSON.stringify({ transcript: '인후통, 발열 이틀째', session_id: sessionId }));

test('a service stop while a note is written: the note is stored and linked, the service ends STOPPED with 0', { skip }, async (t) => {
  const cloud = await startFakeCloud();
  t.after(() => cloud.close());
  const note = 'S: 인후통\nO: 발열\nA: 인두염\nP: 해열제';
  // Long enough that the stop is seen pending while the note waits on it.
  cloud.script(SOAP_PATH, { json: { soap_note: note }, delayMs: 8000 });
  const service = await installService(t, cloud);
  await service.start();
  const id = await saveRecord(service);

  const answer = askForNote(service, id);
  await waitFor(() => cloud.calls(SOAP_PATH).length === 1, 'the note request at the cloud');
  let answered = false;
  answer.then(() => {
    answered = true;
  }, () => {});
  await service.sc('stop', NAME);
  const pending = await service.query();
  assert.equal(answered, false, 'the note came back before the stop could be seen');
  assert.equal(pending.state, 'STOP_PENDING');
  assert.ok(pending.waitHint > 0, `wait hint ${pending.waitHint}`);
  await waitFor(() => refusesConnections(service.port), 'new connections to be refused');

  const reply = await answer;
  assert.equal(reply.status, 200, reply.body);
  assert.equal(reply.json.soap_note, note);
  assert.deepEqual(await service.stopped(), { state: 'STOPPED', win32: 0, service: 0, waitHint: 0 });
  assert.equal(service.log().at(-1), 'Server stopped (service stop): 1 running record write(s) finished first');

  const record = row(service.dataDir, id);
  assert.equal(decryptFile(service.dataDir, record.soap_path).toString('utf8'), note);
  assert.equal(decryptFile(service.dataDir, record.audio_path).toString('utf8'), 'RIFF and the rest of a recording');

  // The lock went with the process: the service starts again on the same directory, and stops idle.
  await service.start();
  await service.sc('stop', NAME);
  assert.deepEqual(await service.stopped(), { state: 'STOPPED', win32: 0, service: 0, waitHint: 0 });
  assert.equal(service.log().at(-1), 'Server stopped (service stop)');
});

test('a note still waiting 15 s after the service stop is cut off: STOPPED with the service\'s exit code 1', { skip }, async (t) => {
  const cloud = await startFakeCloud();
  t.after(() => cloud.close());
  cloud.script(SOAP_PATH, { hang: true });
  const service = await installService(t, cloud);
  await service.start();
  askForNote(service, null).catch(() => {});
  await waitFor(() => cloud.calls(SOAP_PATH).length === 1, 'the note request at the cloud');
  await service.sc('stop', NAME);
  // ERROR_SERVICE_SPECIFIC_ERROR, with the server's own status.
  assert.deepEqual(await service.stopped(), { state: 'STOPPED', win32: 1066, service: 1, waitHint: 0 });
  assert.equal(service.log().at(-1),
    'kivo-server: stopped (service stop) with 1 record write(s) still running after 15 s; they did not finish');
});
