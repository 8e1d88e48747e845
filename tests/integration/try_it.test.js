// The README's "Try it" commands, run exactly as written (with a temporary HOME for the demo's data
// directory): the stand-in cloud service, the server, the demo client. They use the fixed ports 3000 and
// 5001, so as root they run in a network namespace of their own (only a loopback interface); otherwise
// the test needs both ports free. Everything they start is ended with their process group.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { ROOT, tempDir, track } = require('./support/kivo_server');

const LIMIT_MS = 240000;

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
  if (!fs.existsSync(path.join(ROOT, 'build', 'release', 'CMakeCache.txt'))) {
    return 'needs the release build tree (build/release), which scripts/run-server.sh reuses';
  }
  // scripts/run-server.sh runs scripts/deps.sh, which would run `npm ci` (it empties node_modules first)
  // inside a network namespace that cannot reach the registry.
  const lock = fs.statSync(path.join(ROOT, 'package-lock.json')).mtimeMs;
  const installed = path.join(ROOT, 'node_modules', '.package-lock.json');
  if (!fs.existsSync(installed) || fs.statSync(installed).mtimeMs < lock) {
    return 'node_modules is older than package-lock.json: run scripts/deps.sh first';
  }
  return false;
}

test('README "Try it": the three commands walk through a consultation', { skip: why(), timeout: LIMIT_MS },
  async (t) => {
    const commands = tryItCommands();
    const lines = commands.trim().split('\n');
    assert.ok(lines.length <= 3, `three commands or fewer: ${commands}`);

    let argv;
    if (ownNetworkPossible()) {
      // The interface comes up before the commands run: the first of them goes to the background.
      argv = ['unshare', '-n', 'bash', '-c', `ip link set lo up || exit 1\n${commands}`];
    } else if ((await portFree(3000)) && (await portFree(5001))) {
      argv = ['bash', '-c', commands];
    } else {
      t.skip('ports 3000 and 5001 are in use and no network namespace can be made');
      return;
    }

    const home = tempDir('kivo-try');
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const env = { ...process.env, HOME: home };
    for (const name of ['NEXT_API_URL', 'INSIGHT_QUERY_API_URL', 'AUTH_ME_URL']) delete env[name];
    const child = track(spawn(argv[0], argv.slice(1), { cwd: ROOT, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] }), { group: true });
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
    assert.match(out, /^ 1\. server status \(GET \/\): \{"status":"ok","service":"KIVO Corvana Server","port":5001\}$/m);
    assert.match(out, /received transcript_final/);
    assert.match(out, /corrected transcript:\n(?:.*\n)*.*편도염 같아요\./);
    assert.match(out, /saved the session \(save_session\): record \d+/);
    assert.match(out, /natural-language search "\d+월 \d+일 두통" \(POST \/insight\/nl-search\): found record/);
    assert.match(out, /played the recording back .* identical to what was handed over/);
    assert.match(out, /^Done: every step worked\.$/m);
    assert.ok(fs.existsSync(path.join(home, 'kivo-try', 'patient_data.db')), 'the records are in ~/kivo-try');
  });
