// The packaged build: CPack makes the .deb and the .tar.gz from the release build, each is unpacked into a
// temporary prefix, and the installed server is started there with a temporary HOME. It must know that it
// is installed from its layout alone: settings from the resource directory's .env and the executable
// directory's .env, data under the user's configuration directory, the bridge page from its resources.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { BUILD_DIR, START_LIMIT_MS, ServerProcess, freePort, request, tempDir, waitFor } = require(
  './support/kivo_server');

let work; // everything this suite makes
let debRoot; // the .deb unpacked: usr/bin, usr/share/kivo-corvana
let tgzRoot; // the .tar.gz unpacked
let debFile;

before(() => {
  work = tempDir('kivo-package');
  const out = path.join(work, 'packages');
  execFileSync('cpack', ['-G', 'DEB;TGZ', '-B', out, '--config', path.join(BUILD_DIR, 'CPackConfig.cmake')], {
    cwd: BUILD_DIR,
    stdio: 'pipe',
  });
  const made = fs.readdirSync(out);
  debFile = path.join(out, made.find((f) => f.endsWith('.deb')));
  const tgz = path.join(out, made.find((f) => f.endsWith('.tar.gz')));

  debRoot = path.join(work, 'deb');
  execFileSync('dpkg-deb', ['-x', debFile, debRoot]);
  const tgzDir = path.join(work, 'tgz');
  fs.mkdirSync(tgzDir);
  execFileSync('tar', ['-xzf', tgz, '-C', tgzDir]);
  tgzRoot = path.join(tgzDir, fs.readdirSync(tgzDir)[0]);
});

after(() => fs.rmSync(work, { recursive: true, force: true }));

// A fresh home directory for one start.
function home(name) {
  const dir = path.join(work, 'home-' + name);
  fs.mkdirSync(dir);
  return dir;
}

// Starts the installed server `exe` with only `env` (and PATH) in its environment; answers once it
// listens, with the NEXT_API_URL it reported.
async function startInstalled(t, exe, env) {
  const port = await freePort();
  const proc = new ServerProcess(exe, ['--port', String(port)], { env: { PATH: process.env.PATH, ...env } });
  t.after(() => proc.kill());
  const line = await proc.waitStdout(/^\[Config\] NEXT_API_URL = /, START_LIMIT_MS);
  await waitFor(async () => {
    if (!proc.alive()) throw new Error(`installed server exited:\n${proc.stdout}\n${proc.stderr}`);
    return request(port, 'GET', '/').then((r) => r.status === 200, () => false);
  }, 'the installed server to answer', START_LIMIT_MS);
  return { proc, port, nextApiUrl: line.slice('[Config] NEXT_API_URL = '.length) };
}

test('the package holds the program and its resources, and declares its runtime libraries', () => {
  for (const root of [path.join(debRoot, 'usr'), tgzRoot]) {
    for (const f of ['bin/kivo-server', 'share/kivo-corvana/bridge.html', 'share/kivo-corvana/socket.io.min.js',
      'share/kivo-corvana/.env']) {
      assert.ok(fs.existsSync(path.join(root, f)), `${root}: ${f}`);
    }
  }
  const depends = execFileSync('dpkg-deb', ['-f', debFile, 'Depends'], { encoding: 'utf8' });
  for (const lib of ['libssl3', 'libsqlite3-0', 'libcurl4', 'libicu', 'libstdc++6']) {
    assert.ok(depends.includes(lib), `Depends lacks ${lib}: ${depends}`);
  }
  // A release build links jemalloc as its allocator: the program cannot start without it.
  const dynamic = execFileSync('readelf', ['-d', path.join(debRoot, 'usr/bin/kivo-server')], { encoding: 'utf8' });
  if (dynamic.includes('libjemalloc')) assert.ok(depends.includes('libjemalloc2'), `Depends lacks libjemalloc2: ${depends}`);
});

// apt resolves what the .deb declares against this machine's packages without installing anything.
test('apt-get can install the .deb with what it declares', { skip: process.getuid() !== 0 && 'needs root for apt-get' },
  () => {
    const out = execFileSync('apt-get', ['install', '--simulate', '--no-install-recommends', debFile],
      { encoding: 'utf8', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
    assert.match(out, /^Inst kivo-corvana-server /m);
  });

test('installed server: status route, data directory under the home, bridge page from its resources',
  async (t) => {
    for (const [name, root] of [['deb', path.join(debRoot, 'usr')], ['tgz', tgzRoot]]) {
      const dir = home(name);
      const server = await startInstalled(t, path.join(root, 'bin', 'kivo-server'), { HOME: dir });
      const status = await request(server.port, 'GET', '/');
      assert.deepEqual(status.json, { status: 'ok', service: 'KIVO Corvana Server', port: 5001 });

      const dataDir = path.join(dir, '.config', 'KIVO', 'recordings');
      const token = fs.readFileSync(path.join(dataDir, '.local_token'), 'utf8');
      assert.match(token, /^[0-9a-f]{32}$/);
      assert.ok(fs.existsSync(path.join(dataDir, 'patient_data.db')));
      assert.ok(fs.existsSync(path.join(dataDir, 'kivo.key')));

      const page = await request(server.port, 'GET', '/bridge');
      assert.equal(page.status, 200);
      assert.ok(page.body.includes(token), 'the bridge page carries the token');
      assert.equal((await request(server.port, 'GET', '/bridge/socket.io.min.js')).status, 200);

      // The maintenance commands look where the installed server keeps its data.
      const check = spawnSync(path.join(root, 'bin', 'kivo-server'), ['check'],
        { env: { PATH: process.env.PATH, HOME: dir }, encoding: 'utf8' });
      assert.equal(check.status, 0, check.stdout + check.stderr);
      assert.equal(check.stdout.split('\n')[0], `Checking ${dataDir}`);
      await server.proc.stop();
    }

    const dir = home('xdg');
    const xdg = path.join(work, 'xdg-config');
    const server = await startInstalled(t, path.join(tgzRoot, 'bin', 'kivo-server'),
      { HOME: dir, XDG_CONFIG_HOME: xdg });
    assert.ok(fs.existsSync(path.join(xdg, 'KIVO', 'recordings', '.local_token')));
    assert.ok(!fs.existsSync(path.join(dir, '.config')));
    await server.proc.stop();
  });

test('.env precedence: the executable directory\'s file over the environment over the resource file',
  async (t) => {
    const exe = path.join(tgzRoot, 'bin', 'kivo-server');
    const resourceEnv = path.join(tgzRoot, 'share', 'kivo-corvana', '.env');
    const exeEnv = path.join(tgzRoot, 'bin', '.env');
    fs.writeFileSync(resourceEnv, 'NEXT_API_URL=http://127.0.0.1:9/resource/api/soap\n');
    t.after(() => fs.rmSync(exeEnv, { force: true }));

    const fromResource = await startInstalled(t, exe, { HOME: home('p1') });
    assert.equal(fromResource.nextApiUrl, 'http://127.0.0.1:9/resource/api/soap');
    await fromResource.proc.stop();

    const environment = { HOME: home('p2'), NEXT_API_URL: 'http://127.0.0.1:9/environment/api/soap' };
    const fromEnvironment = await startInstalled(t, exe, environment);
    assert.equal(fromEnvironment.nextApiUrl, 'http://127.0.0.1:9/environment/api/soap');
    await fromEnvironment.proc.stop();

    fs.writeFileSync(exeEnv, 'NEXT_API_URL=http://127.0.0.1:9/executable/api/soap\n');
    const fromExecutable = await startInstalled(t, exe, { ...environment, HOME: home('p3') });
    assert.equal(fromExecutable.nextApiUrl, 'http://127.0.0.1:9/executable/api/soap');
    await fromExecutable.proc.stop();
  });

test('the shipped default settings point at the cloud service', async (t) => {
  const shipped = fs.readFileSync(path.join(debRoot, 'usr', 'share', 'kivo-corvana', '.env'), 'utf8');
  const url = /^NEXT_API_URL=(.*)$/m.exec(shipped)[1];
  assert.match(url, /^https:\/\/.*\/api\/corvana\/soap$/);
  const server = await startInstalled(t, path.join(debRoot, 'usr', 'bin', 'kivo-server'), { HOME: home('dflt') });
  assert.equal(server.nextApiUrl, url);
  await server.proc.stop();
});
