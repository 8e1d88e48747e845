// Helpers for the live-channel suites: the real kivo-server on a fresh port and data directory with its
// standard output captured line by line, and reference socket.io-client connections.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { io } = require('socket.io-client');

const ROOT = path.join(__dirname, '..', '..');
const BUILD_DIR = path.resolve(ROOT, process.env.KIVO_BUILD_DIR || 'build/release');
const SERVER_BIN = path.join(BUILD_DIR, 'kivo-server');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Polls `predicate` until it answers truthy; generous bound so a loaded machine only slows it down.
async function waitFor(predicate, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

class KivoServer {
  constructor(dataDir) {
    this.dataDir = dataDir;
    this.lines = [];
    this.stderr = '';
  }

  // `samePort` restarts on the port of the previous start, as a real restart does (clients reconnect).
  async start({ samePort = false } = {}) {
    if (!samePort || !this.port) this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}`;
    this.lines = [];
    const child = spawn(SERVER_BIN, ['--port', String(this.port), '--data-dir', this.dataDir], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, NEXT_API_URL: 'http://127.0.0.1:9/api/corvana/soap' },
    });
    this.child = child;
    let partial = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      partial += chunk;
      const parts = partial.split('\n');
      partial = parts.pop();
      this.lines.push(...parts);
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    await waitFor(async () => {
      if (child.exitCode !== null) throw new Error(`kivo-server exited: ${this.stderr}`);
      return canConnect(this.port);
    }, 'kivo-server to listen');
    this.token = fs.readFileSync(path.join(this.dataDir, '.local_token'), 'utf8');
    return this;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill('SIGTERM');
    const t = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(t);
  }

  count(line) {
    return this.lines.filter((l) => l === line).length;
  }

  // Waits for the n-th occurrence of `line` (1 by default) and answers its index in the log.
  async waitForLine(line, n = 1) {
    return waitFor(() => {
      let seen = 0;
      for (let i = 0; i < this.lines.length; i++) if (this.lines[i] === line && ++seen === n) return i + 1;
      return 0;
    }, `log line ${JSON.stringify(line)}`).then((i) => i - 1);
  }

  connect() {
    return connectClient(this.url);
  }

  async trustedClient() {
    const c = await this.connect();
    const answer = await c.ack('register_client', { token: this.token });
    if (answer.args[0] !== 'ok') throw new Error(`register_client answered ${JSON.stringify(answer)}`);
    return c;
  }
}

async function startServer() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-live-'));
  const server = new KivoServer(dataDir);
  await server.start();
  return server;
}

function connectClient(url) {
  const socket = io(url, { transports: ['websocket'], forceNew: true, reconnection: false, timeout: 10000 });
  const client = new Client(socket);
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(client));
    socket.once('connect_error', reject);
  });
}

// A connection that records every event it receives.
class Client {
  constructor(socket) {
    this.socket = socket;
    this.events = [];
    socket.onAny((event, ...args) => this.events.push({ event, args }));
  }

  get id() {
    return this.socket.id;
  }

  received(event) {
    return this.events.filter((e) => e.event === event).map((e) => e.args);
  }

  waitForEvent(event, n = 1) {
    return waitFor(() => (this.received(event).length >= n ? this.received(event) : null), `event ${event}`);
  }

  // Emits with an acknowledgement callback. Answers {args} when acknowledged (args as received, possibly
  // empty) or {none: true} when no acknowledgement came within `waitMs`. Only a missing acknowledgement
  // depends on the wait, so a slow server can make such a check pass, never fail.
  ack(event, ...payload) {
    const waitMs = 10000;
    return this.ackWithin(waitMs, event, ...payload).then((r) => {
      if (r.none) throw new Error(`no acknowledgement for ${event}`);
      return r;
    });
  }

  ackWithin(waitMs, event, ...payload) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve({ none: true }), waitMs);
      this.socket.emit(event, ...payload, (...args) => {
        clearTimeout(timer);
        resolve({ args });
      });
    });
  }

  // For events that must not be acknowledged.
  noAck(event, ...payload) {
    return this.ackWithin(700, event, ...payload);
  }

  close() {
    this.socket.close();
  }
}

module.exports = { startServer, KivoServer, connectClient, waitFor, sleep, SERVER_BIN, ROOT, BUILD_DIR };
