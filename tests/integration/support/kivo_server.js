// Runs the build's server programs for the end-to-end suites. ServerProcess is one run of any of them
// (kivo-server, the Socket.IO test servers): standard output and error captured as text and as whole lines,
// waits for a line, a stop that fails on a sanitizer report. KivoServer is the real kivo-server on a free
// port and a data directory of its own (a fresh temporary one unless given), started and ready once it
// listens, with the trust token it wrote and a small HTTP client.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..', '..');
const BUILD_DIR = path.resolve(ROOT, process.env.KIVO_BUILD_DIR || 'build/release');
const KIVO_SERVER = path.join(BUILD_DIR, 'kivo-server');
// The Windows build (KIVO_BUILD_DIR=build/windows) runs under Wine through the launchers beside its .exe
// files, so every suite runs against it unchanged. Wine turns SIGINT, not SIGTERM, into the console's
// Ctrl-C, which is how a Windows server is asked to stop.
const WINDOWS_BUILD = fs.existsSync(path.join(BUILD_DIR, 'kivo-server.exe'));
const STOP_SIGNAL = WINDOWS_BUILD ? 'SIGINT' : 'SIGTERM';

// Wine starts its server and the prefix's services with the first Windows program and they inherit that
// program's standard output and error: a server that happened to be first would never be seen to end (its
// pipes stay open). So the prefix the launchers use is started here once, persistent, with no pipes of
// ours, before any program of the suites; the test command ends it (`wineserver -k`) after the suites.
if (WINDOWS_BUILD) {
  const launcher = fs.readFileSync(path.join(BUILD_DIR, 'kivo-server'), 'utf8');
  const prefix = process.env.WINEPREFIX || /WINEPREFIX:=([^}]+)\}/.exec(launcher)?.[1];
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all' };
  spawnSync('wineserver', ['-p'], { env, stdio: 'ignore' });
  spawnSync(path.join(BUILD_DIR, 'kivo-server'), ['--help'], { env, stdio: 'ignore' });
}

// The sanitizer the build was made with ('address', 'thread') or '' for none, read from its CMake cache.
// Figures of memory and speed hold for release builds only: sanitizers keep freed memory in quarantine,
// add shadow memory and slow everything several times over.
function buildSanitizer() {
  try {
    const cache = fs.readFileSync(path.join(BUILD_DIR, 'CMakeCache.txt'), 'utf8');
    const m = /^CMAKE_CXX_FLAGS:\w+=.*-fsanitize=([a-z,]+)/m.exec(cache);
    if (!m) return '';
    return m[1].includes('thread') ? 'thread' : m[1].includes('address') ? 'address' : m[1];
  } catch {
    return '';
  }
}
const SANITIZER = buildSanitizer();

// The forms of the platform pieces the build has (CMake's KIVO_PLATFORM: linux, posix, windows). Only the
// Linux forms can tell which process holds a directory's lock or a port.
function buildPlatform() {
  try {
    const cache = fs.readFileSync(path.join(BUILD_DIR, 'CMakeCache.txt'), 'utf8');
    return (/^KIVO_PLATFORM:\w+=(\w+)/m.exec(cache) || [])[1] || 'linux';
  } catch {
    return 'linux';
  }
}
const PLATFORM = buildPlatform();
const NAMES_HOLDERS = PLATFORM === 'linux';

// A path a Windows server under Wine stored or sent (Z:\\tmp\\x\\session_....kivo: Wine maps the Unix root
// as drive Z:) as the host's path of the same file; any other path as it is. What the server stores is
// never changed: only the suites' own reading of it from the Linux side.
function hostPath(p) {
  return typeof p === 'string' && /^[Zz]:\\/.test(p) ? '/' + p.slice(3).replace(/\\/g, '/') : p;
}

// The host's path `p` as the server under test names it in what it sends, stores and logs: under Wine its
// Z: form, else `p` itself.
function serverPath(p) {
  return WINDOWS_BUILD ? `Z:${p.replace(/\//g, '\\')}` : p;
}

// Why the file or directory at `p` is not its owner's alone, or '' when it is. POSIX builds: mode 0600
// (0700 for a directory) exactly. The Windows build gives it an ACL granting its user alone; Wine keeps a
// file's ACL only as the Unix mode it maps to (the user's own entry as the owner's and the group's bits,
// an entry for everyone as the others' bits, and any other account's not at all), so under Wine the
// owner must have read and write and the others' bits must be clear. The Windows build's own reading of
// an ACL, which names every account with access, is checked by the maintenance suite's `check`.
function ownerOnlyProblem(p) {
  const st = fs.statSync(p);
  const mode = st.mode & 0o777;
  const shown = `mode 0${mode.toString(8)}`;
  if (WINDOWS_BUILD) return othersMayUse(p) === 0 && (mode & 0o600) === 0o600 ? '' : shown;
  return mode === (st.isDirectory() ? 0o700 : 0o600) ? '' : shown;
}

// The permission bits of `p` that let other accounts at it: the group's and others' on POSIX builds; under
// Wine, where the group's bits render the owner's own entry, the others' alone. 0 when there are none.
function othersMayUse(p) {
  return fs.lstatSync(p).mode & (WINDOWS_BUILD ? 0o007 : 0o077);
}

// Of the names in a data directory, those the server itself keeps owner-only. On Windows SQLite's journal
// files take the data directory's owner-only ACL by inheritance; Wine gives a new file no inherited ACL,
// so under Wine they are left out.
function ownerOnlyNames(names) {
  return WINDOWS_BUILD ? names.filter((n) => !/^patient_data\.db-(wal|shm|journal)$/.test(n)) : names;
}

// Lays the build's server out in `root` as its package installs it (beside its resource directory
// share/kivo-corvana: in bin/ on Linux, at the top on Windows) and answers the program to run there.
function installServer(root) {
  const bin = WINDOWS_BUILD ? root : path.join(root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const program = path.join(bin, 'kivo-server');
  fs.copyFileSync(KIVO_SERVER, program);
  fs.chmodSync(program, 0o755);
  if (WINDOWS_BUILD) fs.copyFileSync(`${KIVO_SERVER}.exe`, `${program}.exe`);
  const share = path.join(root, 'share', 'kivo-corvana');
  fs.mkdirSync(share, { recursive: true });
  fs.copyFileSync(path.join(BUILD_DIR, 'resources', 'bridge.html'), path.join(share, 'bridge.html'));
  return program;
}

// Generous bounds: a loaded CI machine may need a while to start a process. Only checks that something
// does NOT happen wait for a fixed time, and those are not made here.
const START_LIMIT_MS = 30000;
// A Windows process under Wine, on a loaded machine, takes longer to end.
const STOP_LIMIT_MS = WINDOWS_BUILD ? 30000 : 10000;
// A cloud URL nobody answers (the discard port), so no suite reaches a real service by accident.
const UNREACHABLE_CLOUD = 'http://127.0.0.1:9/api/corvana/soap';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

// Whether a connection to `port` is refused outright (nothing listens), as opposed to accepted.
function refusesConnections(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(false);
    });
    s.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
  });
}

// Polls `predicate` (may be async) until it answers truthy, and answers that. `what` names the wait in the
// error, or is a function giving the name at that moment (to include the log so far).
async function waitFor(predicate, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(20);
  }
}

// A fresh directory `{prefix}-XXXXXX` in the system's temporary directory.
function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
}

// Every program a suite started that has not ended yet. A live child keeps the suite's process from ever
// exiting, so all are killed when the process exits or the runner stops it.
const running = new Map(); // ChildProcess -> {child, what, group, test}
const testsRunning = []; // {name} of each test running now, innermost last

function killChild(child, { group }) {
  try {
    if (group) process.kill(-child.pid, 'SIGKILL');
    else child.kill('SIGKILL');
  } catch {
    // already gone
  }
}

function describeRunning() {
  return [...running.values()].map((r) => `${r.what} (pid ${r.child.pid}${r.test ? `, started by "${r.test.name}"` : ''})`).join('; ');
}

function killRunning() {
  for (const [child, r] of running) killChild(child, r);
}

// Registers `child` (as spawned) to be killed when the process exits or the runner stops it. `what` names
// it in reports (by default its command line); `group`: the child leads a process group (spawned detached)
// and the whole group goes. Answers `child`.
function track(child, { what, group = false } = {}) {
  if (child.pid === undefined) return child; // never started: its 'error' says why
  const name = what || [path.basename(child.spawnfile), ...child.spawnargs.slice(1)].join(' ').slice(0, 200);
  running.set(child, { child, what: name, group, test: testsRunning.at(-1) });
  child.once('exit', () => running.delete(child));
  return child;
}

process.on('exit', killRunning);
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, () => {
    killRunning();
    process.exit(128 + os.constants.signals[signal]);
  });
}

// Under the test runner with --test-timeout (which bounds each file as a whole as well as each test), the
// runner stops a file that reaches the limit without a word on what was running. Shortly before, this says
// which test and which programs were still running, and kills the programs, so that the test's waits on
// them fail and the report shows where it hung.
const testLimit = /^--test-timeout=(\d+)$/.exec(process.execArgv.find((a) => a.startsWith('--test-timeout=')) || '');
if (testLimit) {
  const { beforeEach, afterEach } = require('node:test');
  beforeEach((t) => {
    testsRunning.push({ name: t.name });
  });
  afterEach(() => {
    testsRunning.pop();
  });
  const limitMs = Number(testLimit[1]);
  const warnAt = limitMs - Math.min(15000, limitMs / 10) - process.uptime() * 1000;
  setTimeout(() => {
    console.log(`${path.basename(process.argv[1] || '')}: near the ${limitMs} ms limit; running test: ` +
      `${testsRunning.map((t) => `"${t.name}"`).join(' > ') || 'none'}; programs still running: ${describeRunning() || 'none'}; killing them`);
    killRunning();
  }, Math.max(0, warnAt)).unref();
}

// One run of a program, its standard input closed.
class ServerProcess {
  constructor(exe, args, { env = process.env } = {}) {
    this.name = path.basename(exe);
    this.child = track(spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    this.stdout = ''; // all text so far
    this.stderr = '';
    this.lines = []; // whole lines so far, without their line ends
    this.errLines = [];
    this.ended = false;
    this.waiters = [];
    this.capture('stdout', this.lines);
    this.capture('stderr', this.errLines);
    // 'close' comes after the output pipes are drained, so everything written is in by then.
    this.exited = new Promise((resolve) =>
      this.child.once('close', (code, signal) => {
        this.ended = true;
        this.notify();
        resolve({ code, signal });
      }));
  }

  capture(stream, lines) {
    let partial = '';
    this.child[stream].setEncoding('utf8');
    this.child[stream].on('data', (chunk) => {
      this[stream] += chunk;
      partial += chunk;
      const parts = partial.split('\n');
      partial = parts.pop();
      lines.push(...parts);
      this.notify();
    });
  }

  notify() {
    for (const w of this.waiters.slice()) w();
  }

  alive() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // Resolves with the first whole line of standard output (or error) matching `re`.
  waitStdout(re, ms = 10000) {
    return this.waitLine(this.lines, re, ms);
  }

  waitStderr(re, ms = 10000) {
    return this.waitLine(this.errLines, re, ms);
  }

  waitLine(lines, re, ms) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const line = lines.find((l) => re.test(l));
        if (line !== undefined) {
          done();
          resolve(line);
        } else if (this.ended) {
          done();
          reject(new Error(`${this.name} exited (status ${this.child.exitCode}, signal ${this.child.signalCode}); stdout:\n${this.stdout}\nstderr:\n${this.stderr}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no line matching ${re} within ${ms} ms`));
      }, ms);
      const done = () => {
        clearTimeout(timer);
        const i = this.waiters.indexOf(check);
        if (i >= 0) this.waiters.splice(i, 1);
      };
      this.waiters.push(check);
      check();
    });
  }

  // Ends the program with SIGTERM (SIGINT for the Windows build). Fails when it does not end in time (it is then killed) or when a
  // sanitizer build reported a fault on standard error.
  async stop() {
    let forced = false;
    if (!this.ended) {
      this.child.kill(STOP_SIGNAL);
      const timer = setTimeout(() => {
        forced = true;
        this.child.kill('SIGKILL');
      }, STOP_LIMIT_MS);
      await this.exited;
      clearTimeout(timer);
    }
    if (forced) throw new Error(`${this.name} did not end within ${STOP_LIMIT_MS} ms of ${STOP_SIGNAL}`);
    if (this.errLines.some((l) => /Sanitizer|runtime error:/.test(l))) {
      throw new Error(`sanitizer report from ${this.name}:\n${this.stderr}`);
    }
  }

  // Ends the program at once, for clean-up after a test that may have left it running.
  async kill() {
    if (!this.ended) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

// kivo-server with `args` as given (for runs that are expected to stop, or never listen). `env` is added
// to this process's environment, with an unreachable cloud unless it names one.
// `launcher`, when given, is a command and its arguments that run the server (e.g. as another user);
// `binary` is the program to run, the build's by default.
function runKivoServer(args, env = {}, launcher = [], binary = KIVO_SERVER) {
  const fullEnv = { ...process.env, NEXT_API_URL: UNREACHABLE_CLOUD, ...env };
  if (launcher.length) return new ServerProcess(launcher[0], [...launcher.slice(1), binary, ...args], { env: fullEnv });
  return new ServerProcess(binary, args, { env: fullEnv });
}

// Answers {status, headers, body, raw, json}: body as text, raw as a Buffer, json undefined when the body is
// not JSON. `body` (text or Buffer) is sent when given.
function request(port, method, urlPath, headers = {}, body = undefined) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        const text = raw.toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch (e) {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, body: text, raw, json });
      });
    });
    req.setTimeout(60000, () => req.destroy(new Error('no answer from the server')));
    req.on('error', reject);
    req.end(body);
  });
}

class KivoServer {
  // `dataDir`: the data directory (made by the server when missing); without it a fresh temporary one
  // named after `prefix`, removed by close(). `env`, `launcher` and `binary` (another copy of the
  // program, such as one in an installed layout) as for runKivoServer.
  constructor({ dataDir, env = {}, prefix = 'kivo-server', launcher = [], binary = KIVO_SERVER } = {}) {
    this.ownsDataDir = !dataDir;
    this.dataDir = dataDir || tempDir(prefix);
    this.env = env;
    this.launcher = launcher;
    this.binary = binary;
    this.port = 0;
    this.process = null;
  }

  // Resolves once the server listens, all its start-up lines read. `samePort` restarts on the port of the
  // previous start, as a real restart does (clients reconnect).
  async start({ samePort = false } = {}) {
    if (!samePort || !this.port) this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}`;
    const proc = runKivoServer(['--port', String(this.port), '--data-dir', this.dataDir], this.env, this.launcher, this.binary);
    this.process = proc;
    try {
      // The banner's "log file" line is the last start-up line but for problems with the settings, which
      // follow it at once; a test that reads the output from here on sees no start-up line.
      await proc.waitStdout(/^\[Config\] log file: /, START_LIMIT_MS);
      await waitFor(async () => {
        if (!proc.alive()) throw new Error(`kivo-server exited:\n${proc.stdout}\n${proc.stderr}`);
        return canConnect(this.port);
      }, 'kivo-server to listen', START_LIMIT_MS);
    } catch (e) {
      await proc.kill();
      throw e;
    }
    try {
      this.token = fs.readFileSync(path.join(this.dataDir, '.local_token'), 'utf8');
    } catch {
      this.token = null; // the server carries on without its token file
    }
    return this;
  }

  get child() {
    return this.process.child;
  }
  get exited() {
    return this.process.exited;
  }
  get lines() {
    return this.process.lines;
  }
  get stdout() {
    return this.process.stdout;
  }
  get stderr() {
    return this.process.stderr;
  }

  get(urlPath, headers) {
    return request(this.port, 'GET', urlPath, headers);
  }

  send(method, urlPath, headers, body) {
    return request(this.port, method, urlPath, headers, body);
  }

  async stop() {
    if (this.process) await this.process.stop();
  }

  async kill() {
    if (this.process) await this.process.kill();
  }

  // Stops the server and removes the data directory it was given none of.
  async close() {
    try {
      await this.stop();
    } finally {
      if (this.ownsDataDir) fs.rmSync(this.dataDir, { recursive: true, force: true });
    }
  }
}

// A started KivoServer (or subclass); nothing is left behind when it does not start.
async function startKivoServer(options, ServerClass = KivoServer) {
  const server = new ServerClass(options);
  try {
    return await server.start();
  } catch (e) {
    await server.close();
    throw e;
  }
}

module.exports = {
  ROOT,
  BUILD_DIR,
  KIVO_SERVER,
  WINDOWS_BUILD,
  hostPath,
  serverPath,
  ownerOnlyProblem,
  othersMayUse,
  ownerOnlyNames,
  installServer,
  STOP_SIGNAL,
  PLATFORM,
  NAMES_HOLDERS,
  SANITIZER,
  START_LIMIT_MS,
  sleep,
  freePort,
  waitFor,
  refusesConnections,
  tempDir,
  track,
  ServerProcess,
  runKivoServer,
  request,
  KivoServer,
  startKivoServer,
};
