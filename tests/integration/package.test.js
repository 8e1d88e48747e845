// The packaged build: CPack makes the .deb and the .tar.gz from the release build, each is unpacked into a
// temporary prefix, and the installed server is started there with a temporary HOME. It must know that it
// is installed from its layout alone: settings from the installation's settings file and the executable
// directory's .env, data under the user's configuration directory, the bridge page from its resources, its
// log also in a file there. As root the .deb is also installed system-wide, reinstalled after an edit of
// its settings, upgraded and removed (then purged): nothing else on the machine may rely on that package.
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

function hasCommand(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
}

const STAMP = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} /;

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

test('the package holds the program, its resources, settings and documents, and declares its libraries', () => {
  for (const [root, etc] of [[path.join(debRoot, 'usr'), debRoot], [tgzRoot, tgzRoot]]) {
    for (const f of ['bin/kivo-server', 'share/kivo-corvana/bridge.html', 'share/kivo-corvana/socket.io.min.js',
      'share/man/man1/kivo-server.1.gz', 'share/doc/kivo-corvana-server/copyright',
      'share/doc/kivo-corvana-server/changelog.gz']) {
      assert.ok(fs.existsSync(path.join(root, f)), `${root}: ${f}`);
    }
    assert.ok(fs.existsSync(path.join(etc, 'etc/kivo-corvana/kivo-server.env')), `${etc}: the settings file`);
    assert.ok(!fs.existsSync(path.join(root, 'share/kivo-corvana/.env')), 'the settings file took its place');
  }
  // The unit and the autostart entry name the program's path, which only the .deb knows.
  const unit = fs.readFileSync(path.join(debRoot, 'usr/lib/systemd/user/kivo-server.service'), 'utf8');
  assert.match(unit, /^ExecStart=\/usr\/bin\/kivo-server$/m);
  assert.match(fs.readFileSync(path.join(debRoot, 'usr/share/kivo-corvana/kivo-server.desktop'), 'utf8'),
    /^Exec=\/usr\/bin\/kivo-server$/m);
  assert.ok(!fs.existsSync(path.join(tgzRoot, 'lib/systemd')));
  // `cmake --install` knows its prefix: it writes the unit with the program's path there.
  const installed = path.join(work, 'cmake-install');
  execFileSync('cmake', ['--install', BUILD_DIR, '--prefix', installed], { stdio: 'pipe' });
  assert.ok(fs.existsSync(path.join(installed, 'etc/kivo-corvana/kivo-server.env')));
  assert.match(fs.readFileSync(path.join(installed, 'lib/systemd/user/kivo-server.service'), 'utf8'),
    new RegExp(`^ExecStart=${installed.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/bin/kivo-server$`, 'm'));
  const control = path.join(work, 'control');
  execFileSync('dpkg-deb', ['-e', debFile, control]);
  assert.equal(fs.readFileSync(path.join(control, 'conffiles'), 'utf8'), '/etc/kivo-corvana/kivo-server.env\n');
  const depends = execFileSync('dpkg-deb', ['-f', debFile, 'Depends'], { encoding: 'utf8' });
  for (const lib of ['libssl3', 'libsqlite3-0', 'libcurl4', 'libicu', 'libstdc++6']) {
    assert.ok(depends.includes(lib), `Depends lacks ${lib}: ${depends}`);
  }
  // A release build links jemalloc as its allocator: the program cannot start without it.
  const dynamic = execFileSync('readelf', ['-d', path.join(debRoot, 'usr/bin/kivo-server')], { encoding: 'utf8' });
  if (dynamic.includes('libjemalloc')) assert.ok(depends.includes('libjemalloc2'), `Depends lacks libjemalloc2: ${depends}`);
});

test('lintian finds no error and no warning', { skip: !hasCommand('lintian') && 'lintian is missing (scripts/deps.sh --test)' },
  () => {
    const r = spawnSync('lintian', ['--fail-on', 'error,warning', debFile], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.doesNotMatch(r.stdout, /^[EW]: /m);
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

      // The log file has what standard output has, each line with its local time, for the owner only.
      const logFile = path.join(dataDir, 'kivo-server.log');
      const logged = fs.readFileSync(logFile, 'utf8').split('\n').filter(Boolean);
      for (const l of logged) assert.match(l, STAMP);
      assert.deepEqual(logged.map((l) => l.replace(STAMP, '')), server.proc.stdout.split('\n').filter(Boolean));
      assert.equal(fs.statSync(logFile).mode & 0o777, 0o600);

      const page = await request(server.port, 'GET', '/bridge');
      assert.equal(page.status, 200);
      assert.ok(page.body.includes(token), 'the bridge page carries the token');
      assert.equal((await request(server.port, 'GET', '/bridge/socket.io.min.js')).status, 200);

      // The maintenance commands look where the installed server keeps its data.
      const check = spawnSync(path.join(root, 'bin', 'kivo-server'), ['check'],
        { env: { PATH: process.env.PATH, HOME: dir }, encoding: 'utf8' });
      assert.equal(check.status, 0, check.stdout + check.stderr);
      assert.equal(check.stdout.split('\n')[0], `Checking ${dataDir}`);

      // --help says where this installation keeps and reads things.
      const help = execFileSync(path.join(root, 'bin', 'kivo-server'), ['--help'],
        { env: { PATH: process.env.PATH, HOME: dir }, encoding: 'utf8' });
      const settingsFile = name === 'deb' ? path.join(debRoot, 'etc', 'kivo-corvana', 'kivo-server.env')
        : path.join(tgzRoot, 'etc', 'kivo-corvana', 'kivo-server.env');
      for (const named of [`Data directory: ${dataDir}`, 'NEXT_API_URL', 'SOAP_TIMEOUT_SECONDS',
        `${settingsFile} (does not override the environment)`, `${path.join(root, 'bin', '.env')} (overrides`,
        `Log file: ${logFile}`]) {
        assert.ok(help.includes(named), `--help lacks ${named}:\n${help}`);
      }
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

test('.env precedence: the executable directory\'s file over the environment over the settings file',
  async (t) => {
    const exe = path.join(tgzRoot, 'bin', 'kivo-server');
    const resourceEnv = path.join(tgzRoot, 'etc', 'kivo-corvana', 'kivo-server.env');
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

test('the shipped default settings point at the cloud service, and a placeholder origin is called one',
  async (t) => {
    const shipped = fs.readFileSync(path.join(debRoot, 'etc', 'kivo-corvana', 'kivo-server.env'), 'utf8');
    const url = /^NEXT_API_URL=(.*)$/m.exec(shipped)[1];
    assert.match(url, /^https:\/\/.*\/api\/corvana\/soap$/);
    // Unpacked elsewhere, the .deb's prefix is still a `usr` directory: it reads the etc/ beside it.
    const server = await startInstalled(t, path.join(debRoot, 'usr', 'bin', 'kivo-server'), { HOME: home('dflt') });
    assert.equal(server.nextApiUrl, url);
    const placeholder = url.startsWith('https://corvana.kivo.example/');
    assert.equal(/^\[Config\] WARNING: the cloud service URL is this build's placeholder https:\/\/corvana\.kivo\.example, /m
      .test(server.proc.stdout), placeholder, server.proc.stdout);
    await server.proc.stop();
  });

// Each value that cannot be used is named in one line at start with what is used instead, after the
// banner, which says what this start runs with.
test('settings: the banner, and each unusable value named at start', async (t) => {
  const exe = path.join(tgzRoot, 'bin', 'kivo-server');
  const settings = path.join(tgzRoot, 'etc', 'kivo-corvana', 'kivo-server.env');
  const original = fs.readFileSync(settings);
  t.after(() => fs.writeFileSync(settings, original));
  const loopback = 'http://127.0.0.1:3000';
  const cases = [
    { file: 'NEXT_API_URL=https://h.example/api/corvana/soap\n', env: {}, lines: [] },
    { file: 'NEXT_API_URL=not a url\n', env: {},
      lines: [`[Config] NEXT_API_URL "not a url" is not a URL: using ${loopback}/api/corvana/soap instead`] },
    { file: 'NEXT_API_URL=https://h.example/api/corvana/soap\n', env: { SOAP_TIMEOUT_SECONDS: 'abc' },
      lines: ['[Config] SOAP_TIMEOUT_SECONDS "abc" is not a whole number of seconds from 1 to 86400: using 180 instead'] },
    { file: '# edited\nNEXT_API_URL=https://h.example/api/corvana/soap\nKIVO_ENCRYPTION_SECRET="unclosed\n', env: {},
      lines: [`[Config] ${settings} line 3 is not NAME=VALUE: skipped`] },
  ];
  for (const c of cases) {
    fs.writeFileSync(settings, c.file);
    const dir = home(`settings-${cases.indexOf(c)}`);
    const server = await startInstalled(t, exe, { HOME: dir, ...c.env });
    const out = server.proc.stdout.split('\n');
    const banner = out.slice(out.indexOf('Starting Server...') + 2);
    const next = c.lines.some((l) => l.startsWith('[Config] NEXT_API_URL')) ? `${loopback}/api/corvana` : 'https://h.example/api/corvana';
    const dataDir = path.join(dir, '.config', 'KIVO', 'recordings');
    assert.deepEqual(banner.slice(0, 9), [
      `[Config] kivo-server ${execFileSync(exe, ['--version'], { encoding: 'utf8' }).trim().split(' ')[1]}, installed`,
      `[Config] data directory: ${dataDir}`,
      `[Config] listening on 127.0.0.1 port ${server.port}`,
      `[Config] cloud SOAP writing: ${next}/soap`,
      `[Config] cloud query parsing: ${next}/insight-query`,
      `[Config] cloud token check: ${next.replace('/corvana', '')}/auth/me`,
      `[Config] SOAP writing time limit: 180 s`,
      `[Config] settings read from: ${settings}`,
      `[Config] log file: ${path.join(dataDir, 'kivo-server.log')}`,
    ], c.file);
    assert.deepEqual(banner.slice(9).filter(Boolean), c.lines, c.file);
    assert.ok(!server.proc.stdout.includes('unclosed'), 'a skipped line is not shown: it may hold a secret');
    await server.proc.stop();
  }
});

// The .deb installed as an administrator installs it: the settings file is a conffile, so an edit survives
// a reinstall and an upgrade; removal leaves the user's data directory as it was.
test('system-wide: install, edit, reinstall, upgrade, remove', {
  skip: (process.getuid() !== 0 && 'needs root for dpkg') ||
    (spawnSync('dpkg-query', ['-W', 'kivo-corvana-server'], { stdio: 'ignore' }).status === 0 &&
      'kivo-corvana-server is installed on this machine already: this test does not replace it'),
  timeout: 300000,
}, async (t) => {
  const dpkg = (...args) => execFileSync('dpkg', args, { encoding: 'utf8', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
  t.after(() => spawnSync('dpkg', ['--purge', 'kivo-corvana-server'], { stdio: 'ignore' }));
  const settings = '/etc/kivo-corvana/kivo-server.env';
  const edited = 'NEXT_API_URL=http://127.0.0.1:9/edited/api/corvana/soap\n';
  const installedVersion = () => execFileSync('dpkg-query', ['-W', '-f', '${Version}', 'kivo-corvana-server'], { encoding: 'utf8' });
  const startSystem = async (dir) => startInstalled(t, '/usr/bin/kivo-server', { HOME: dir });

  dpkg('-i', debFile);
  const version = installedVersion();
  // The user unit: accepted by systemd (the program and its manual page are installed now).
  const runtime = path.join(work, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  if (hasCommand('systemd-analyze')) {
    const verify = spawnSync('systemd-analyze', ['--user', 'verify', '/usr/lib/systemd/user/kivo-server.service'],
      { encoding: 'utf8', env: { ...process.env, XDG_RUNTIME_DIR: runtime } });
    assert.equal(verify.status, 0, verify.stdout + verify.stderr);
  }
  if (hasCommand('desktop-file-validate')) {
    execFileSync('desktop-file-validate', ['/usr/share/kivo-corvana/kivo-server.desktop']);
  }

  fs.writeFileSync(settings, edited);
  const user = home('system');
  const first = await startSystem(user);
  assert.equal(first.nextApiUrl, 'http://127.0.0.1:9/edited/api/corvana/soap');
  await first.proc.stop();
  const dataDir = path.join(user, '.config', 'KIVO', 'recordings');
  const snapshot = () => Object.fromEntries(fs.readdirSync(dataDir).filter((f) => !f.startsWith('kivo-server.log'))
    .map((f) => [f, fs.readFileSync(path.join(dataDir, f)).toString('base64')]));

  dpkg('-i', debFile);
  assert.equal(fs.readFileSync(settings, 'utf8'), edited, 'a reinstall keeps the edit');

  // The same build packaged again as a later version: an upgrade for dpkg.
  const upgrade = path.join(work, 'upgrade');
  const later = `${version}+1`;
  execFileSync('cpack', ['-G', 'DEB', '-B', upgrade, '--config', path.join(BUILD_DIR, 'CPackConfig.cmake'),
    '-D', `CPACK_PACKAGE_VERSION=${later}`, '-D', `CPACK_DEBIAN_PACKAGE_VERSION=${later}`], { cwd: BUILD_DIR, stdio: 'pipe' });
  dpkg('-i', path.join(upgrade, fs.readdirSync(upgrade).find((f) => f.endsWith('.deb'))));
  assert.equal(installedVersion(), later);
  assert.equal(fs.readFileSync(settings, 'utf8'), edited, 'an upgrade keeps the edit');
  const second = await startSystem(user);
  assert.equal(second.nextApiUrl, 'http://127.0.0.1:9/edited/api/corvana/soap');
  await second.proc.stop();

  const before = snapshot();
  dpkg('-r', 'kivo-corvana-server');
  assert.ok(!fs.existsSync('/usr/bin/kivo-server'));
  assert.equal(fs.readFileSync(settings, 'utf8'), edited, 'removal without purge keeps the settings');
  assert.deepEqual(snapshot(), before, 'removal leaves the data directory as it was');
  assert.ok(fs.existsSync(path.join(dataDir, 'kivo-server.log')));
});
