// Start-up of the real binary: the status route, the files it writes, its log lines and the failures
// that stop it.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  KIVO_SERVER: binary, freePort, ownerOnlyProblem, request, tempDir: makeTempDir, runKivoServer, startKivoServer, track, waitFor,
  WINDOWS_BUILD,
} = require('./support/kivo_server');

function tempDir(t) {
  const dir = makeTempDir('kivo-startup');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs the server with `args`, killed at the end of the test if it is still running.
function start(t, args, env = {}) {
  const server = runKivoServer(args, env);
  t.after(() => server.kill());
  return server;
}

// Starts the server on `dataDir` and answers it once it listens, with its answer to `/` as `status`.
async function startServing(t, dataDir, env) {
  const server = await startKivoServer({ dataDir, env });
  t.after(() => server.kill());
  server.status = await server.get('/');
  return server;
}

test('binary exists', () => {
  assert.ok(fs.existsSync(binary), `build the server first: ${binary}`);
});

test('status route, files and log lines of a start', async (t) => {
  const dataDir = path.join(tempDir(t), 'nested', 'recordings');
  const nextUrl = 'https://next.example/api/corvana/soap';
  const server = await startServing(t, dataDir, { NEXT_API_URL: nextUrl });

  assert.equal(server.status.status, 200);
  assert.match(server.status.headers['content-type'], /^application\/json/);
  // Exactly the three fields in this order, the port as a number.
  const body = JSON.parse(server.status.body);
  assert.deepEqual(Object.keys(body), ['status', 'service', 'port']);
  assert.deepEqual(body, { status: 'ok', service: 'KIVO Corvana Server', port: 5001 });
  assert.notEqual(server.port, 5001);

  const token = fs.readFileSync(path.join(dataDir, '.local_token'), 'utf8');
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.equal(ownerOnlyProblem(path.join(dataDir, '.local_token')), '');
  assert.equal(ownerOnlyProblem(path.join(dataDir, 'kivo.key')), '');
  assert.ok(fs.existsSync(path.join(dataDir, 'patient_data.db')));

  const lines = server.stdout.split('\n');
  const starting = lines.indexOf('Starting Server...');
  assert.ok(starting >= 0, server.stdout);
  assert.equal(lines[starting + 1], `[Config] NEXT_API_URL = ${nextUrl}`);
});

test('white space around NEXT_API_URL is logged as set', async (t) => {
  const server = await startServing(t, tempDir(t), { NEXT_API_URL: ' http://h/api/x ' });
  assert.ok(server.stdout.includes('[Config] NEXT_API_URL =  http://h/api/x \n'), server.stdout);
});

// A Windows program has standard handles, not descriptors 0 to 2: under Wine those numbers are Wine's own
// to map (and /proc shows Wine's descriptors, not the program's).
const unixStreams = WINDOWS_BUILD ? { skip: 'the Windows build has no Unix descriptors 0-2 of its own to check' } : {};
test('standard streams closed at launch are not taken over by files or sockets', unixStreams, async (t) => {
  const dataDir = tempDir(t);
  const port = await freePort();
  // The shell closes the three standard streams, then becomes the server.
  const child = track(spawn('/bin/sh', ['-c', 'exec "$0" "$@" <&- >&- 2>&-', binary, '--port', String(port),
    '--data-dir', dataDir], { stdio: 'ignore' }));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(() => child.kill('SIGKILL'));

  const status = await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    return request(port, 'GET', '/').catch(() => null);
  }, 'the server to listen', 30000);
  assert.equal(status.status, 200);
  // Otherwise the lowest free numbers go to the event loop, the key file, a client's socket: log lines
  // written to "standard output" would land there.
  for (const fd of [0, 1, 2]) assert.equal(fs.readlinkSync(`/proc/${child.pid}/fd/${fd}`), '/dev/null', `fd ${fd}`);
  assert.match(fs.readFileSync(path.join(dataDir, 'kivo.key'), 'utf8'), /^[A-Za-z0-9_-]{43}=$/);
  child.kill('SIGTERM');
  await exited;
});

test('two starts make two tokens and the file holds the second', async (t) => {
  const dataDir = tempDir(t);
  const tokenFile = path.join(dataDir, '.local_token');

  const first = await startServing(t, dataDir);
  const firstToken = fs.readFileSync(tokenFile, 'utf8');
  const key = fs.readFileSync(path.join(dataDir, 'kivo.key'), 'utf8');
  await first.stop();

  const second = await startServing(t, dataDir);
  const secondToken = fs.readFileSync(tokenFile, 'utf8');
  assert.match(secondToken, /^[0-9a-f]{32}$/);
  assert.notEqual(secondToken, firstToken);
  assert.equal(ownerOnlyProblem(tokenFile), '');
  // The key is read back, not replaced.
  assert.equal(fs.readFileSync(path.join(dataDir, 'kivo.key'), 'utf8'), key);
  await second.stop();
});

test('an unwritable token file is logged and survived', async (t) => {
  const dataDir = tempDir(t);
  // A non-empty directory in the token file's place cannot be replaced.
  fs.mkdirSync(path.join(dataDir, '.local_token', 'x'), { recursive: true });
  const server = await startServing(t, dataDir);
  assert.equal(server.status.status, 200);
  assert.match(server.stdout, /^\[local-token\] write failed: .+$/m);
  assert.deepEqual(fs.readdirSync(dataDir).filter((f) => f.startsWith('.local_token')), ['.local_token']);
});

test('a taken port stops start-up with a message', async (t) => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
  t.after(() => blocker.close());
  const port = blocker.address().port;

  const server = start(t, ['--port', String(port), '--data-dir', tempDir(t)]);
  const { code } = await server.exited;
  assert.notEqual(code, 0);
  assert.match(server.stderr, /^kivo-server: .*\d+/m);
});

test('a file in the data directory\'s place stops start-up and is left unchanged', async (t) => {
  const file = path.join(tempDir(t), 'recordings');
  fs.writeFileSync(file, 'not a directory');
  const port = await freePort();
  const server = start(t, ['--port', String(port), '--data-dir', file]);
  const { code } = await server.exited;
  assert.equal(code, 1);
  assert.match(server.stderr, /^kivo-server: .+/m);
  assert.equal(fs.readFileSync(file, 'utf8'), 'not a directory');
  assert.ok(!server.stdout.includes('Starting Server...'));
});

test('a database file that is not SQLite stops start-up before the key and the token file', async (t) => {
  const dataDir = tempDir(t);
  const db = path.join(dataDir, 'patient_data.db');
  const garbage = Buffer.from('this is not an SQLite database, it must stay exactly as it is\n'.repeat(64));
  fs.writeFileSync(db, garbage);
  const port = await freePort();
  const server = start(t, ['--port', String(port), '--data-dir', dataDir]);
  const { code } = await server.exited;
  assert.equal(code, 1);
  assert.match(server.stderr, /^kivo-server: .+/m);
  assert.deepEqual(fs.readFileSync(db), garbage);
  assert.deepEqual(fs.readdirSync(dataDir), ['patient_data.db']);
  assert.ok(!server.stdout.includes('Starting Server...'));
});

test('command line', async (t) => {
  const run = async (args) => {
    const s = start(t, args);
    const { code } = await s.exited;
    return { code, stdout: s.stdout, stderr: s.stderr };
  };
  const version = await run(['--version']);
  assert.equal(version.code, 0);
  assert.match(version.stdout, /^kivo-server \d+\.\d+\.\d+\n$/);

  const help = await run(['--help']);
  assert.equal(help.code, 0);
  assert.match(help.stdout, /--data-dir/);

  for (const args of [['--bogus'], ['--port'], ['--port', 'x'], ['--port', '70000'], ['--data-dir'], ['extra']]) {
    const r = await run(args);
    assert.equal(r.code, 2, args.join(' '));
    assert.match(r.stderr, /Usage: kivo-server/, args.join(' '));
  }
});
