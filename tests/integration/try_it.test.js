// The README's "Try it" commands, run exactly as written (with a temporary HOME for the demo's data
// directory) in a clean copy of this tree, as a fresh clone has it: nothing built, no node_modules. The
// three jobs start at once, so the demo must wait for npm ci and the build that the server's script runs.
// They use the fixed ports 3000 and 5001, so as root they run in a network namespace of their own (only a
// loopback interface); otherwise the test needs both ports free. Everything they start is ended with their
// process group.
//
// Cost: npm installs from its cache (offline, as the namespace has no network), and the build goes
// through ccache in a copy whose path stays the same between runs, so only a first run compiles.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { ROOT, tempDir, track } = require('./support/kivo_server');

const LIMIT_MS = 1500000; // a first run compiles the server

function tryItCommands() {
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const section = readme.split(/^## Try it$/m)[1];
  assert.ok(section, 'README has a "Try it" section');
  const block = /```sh\n([\s\S]*?)```/.exec(section.split(/^## /m)[0]);
  assert.ok(block, '"Try it" has a sh block');
  return block[1];
}

function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

// Whether this process may make a network namespace with its own loopback interface.
function ownNetworkPossible() {
  const r = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up'], { stdio: 'ignore' });
  return r.status === 0;
}

function why() {
  if (spawnSync('git', ['-C', ROOT, 'rev-parse'], { stdio: 'ignore' }).status !== 0) return 'needs the git checkout';
  return false;
}

// What a clone of this tree holds (the tracked files and new ones git would take, as they are now), copied
// into a directory named after this tree, so that ccache finds the same paths next time.
function cleanCopy() {
  const dir = path.join(os.tmpdir(), `kivo-try-it-${crypto.createHash('sha256').update(ROOT).digest('hex').slice(0, 12)}`);
  fs.rmSync(dir, { recursive: true, force: true });
  const files = execFileSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'],
    { cwd: ROOT, encoding: 'utf8' }).split('\0').filter(Boolean);
  for (const f of files) {
    const from = path.join(ROOT, f);
    if (!fs.existsSync(from)) continue; // deleted, not yet committed
    fs.mkdirSync(path.dirname(path.join(dir, f)), { recursive: true });
    fs.copyFileSync(from, path.join(dir, f), fs.constants.COPYFILE_FICLONE);
    fs.chmodSync(path.join(dir, f), fs.statSync(from).mode);
  }
  return dir;
}

// Where npm and ccache keep their caches for this user, before HOME is changed.
function cacheEnv(offline) {
  const env = {
    npm_config_cache: execFileSync('npm', ['config', 'get', 'cache'], { encoding: 'utf8' }).trim(),
    [offline ? 'npm_config_offline' : 'npm_config_prefer_offline']: 'true',
    CMAKE_BUILD_PARALLEL_LEVEL: process.env.CMAKE_BUILD_PARALLEL_LEVEL || '6',
  };
  const ccache = spawnSync('ccache', ['--get-config', 'cache_dir'], { encoding: 'utf8' });
  if (ccache.status === 0) {
    Object.assign(env, {
      CCACHE_DIR: ccache.stdout.trim(),
      CMAKE_C_COMPILER_LAUNCHER: 'ccache',
      CMAKE_CXX_COMPILER_LAUNCHER: 'ccache',
      CCACHE_NOHASHDIR: 'true',
    });
  }
  return env;
}

test('README "Try it": the three commands walk through a consultation', { skip: why(), timeout: LIMIT_MS },
  async (t) => {
    const commands = tryItCommands();
    const lines = commands.trim().split('\n');
    assert.ok(lines.length <= 3, `three commands or fewer: ${commands}`);

    let argv;
    const ownNetwork = ownNetworkPossible();
    if (ownNetwork) {
      // The interface comes up before the commands run: the first of them goes to the background.
      argv = ['unshare', '-n', 'bash', '-c', `ip link set lo up || exit 1\n${commands}`];
    } else if ((await portFree(3000)) && (await portFree(5001))) {
      argv = ['bash', '-c', commands];
    } else {
      t.skip('ports 3000 and 5001 are in use and no network namespace can be made');
      return;
    }

    const clone = cleanCopy();
    t.after(() => fs.rmSync(clone, { recursive: true, force: true }));
    assert.ok(!fs.existsSync(path.join(clone, 'node_modules')) && !fs.existsSync(path.join(clone, 'build')));
    const home = tempDir('kivo-try');
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const env = { ...process.env, ...cacheEnv(ownNetwork), HOME: home, CCACHE_BASEDIR: clone };
    for (const name of ['NEXT_API_URL', 'INSIGHT_QUERY_API_URL', 'AUTH_ME_URL', 'KIVO_BUILD_DIR']) delete env[name];
    const child = track(spawn(argv[0], argv.slice(1), { cwd: clone, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] }), { group: true });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const killAll = () => {
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // already gone
      }
    };
    t.after(killAll);
    let timer;
    const code = await Promise.race([
      new Promise((resolve) => child.once('exit', (c) => resolve(c))),
      new Promise((resolve) => (timer = setTimeout(() => resolve('timed out'), LIMIT_MS - 20000))),
    ]);
    clearTimeout(timer);
    killAll();

    assert.equal(code, 0, out);
    // It waited for npm and the build, saying so, rather than failing at once.
    assert.match(out, /^waiting for npm to install socket\.io-client/m);
    assert.match(out, /^ 1\. server status \(GET \/\): \{"status":"ok","service":"KIVO Corvana Server","port":5001\}$/m);
    assert.match(out, /received transcript_final/);
    assert.match(out, /corrected transcript:\n(?:.*\n)*.*편도염 같아요\./);
    assert.match(out, /saved the session \(save_session\): record \d+/);
    assert.match(out, /natural-language search "\d+월 \d+일 두통" \(POST \/insight\/nl-search\): found record/);
    assert.match(out, /played the recording back .* identical to what was handed over/);
    assert.match(out, /^Done: every step worked\.$/m);
    assert.ok(fs.existsSync(path.join(home, 'kivo-try', 'patient_data.db')), 'the records are in ~/kivo-try');
  });
