// Starts socketio-test-server (or another server binary of the build) on a free port and connects
// socket.io-client v4 to it in the three transport modes the tests cover.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');

const root = path.join(__dirname, '..', '..', '..');
const buildDir = path.resolve(root, process.env.KIVO_BUILD_DIR || 'build/release');
const { io } = require(path.join(root, 'node_modules', 'socket.io-client'));

// Transport modes: polling only, WebSocket only, and polling that upgrades to WebSocket.
const MODES = {
  polling: { transports: ['polling'], upgrade: false },
  websocket: { transports: ['websocket'] },
  upgrade: { transports: ['polling', 'websocket'], upgrade: true },
};

// Spawns `binary` with `args` plus "--port 0"; resolves once it printed "listening on PORT".
function startServer(args = [], binary = 'socketio-test-server') {
  const exe = path.join(buildDir, binary);
  if (!fs.existsSync(exe)) throw new Error(`missing ${exe}: build it or set KIVO_BUILD_DIR`);
  const child = spawn(exe, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = [];
  const err = [];
  const waiters = [];
  const collect = (sink) => {
    let partial = '';
    return (chunk) => {
      partial += chunk.toString('utf8');
      const lines = partial.split('\n');
      partial = lines.pop();
      for (const l of lines) sink.push(l);
      for (const w of waiters.slice()) w();
    };
  };
  child.stdout.on('data', collect(out));
  child.stderr.on('data', collect(err));
  let exited = false;
  child.on('exit', () => {
    exited = true;
    for (const w of waiters.slice()) w();
  });

  // Resolves with the first line of `sink` matching `re` (waits up to `ms`).
  const waitLine = (sink, re, ms = 10000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const line = sink.find((l) => re.test(l));
        if (line !== undefined) {
          done();
          resolve(line);
        } else if (exited) {
          done();
          reject(new Error(`server exited; stderr: ${err.join('\n')}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no line matching ${re} within ${ms} ms`));
      }, ms);
      const done = () => {
        clearTimeout(timer);
        const i = waiters.indexOf(check);
        if (i >= 0) waiters.splice(i, 1);
      };
      waiters.push(check);
      check();
    });

  return waitLine(out, /^listening on \d+$/).then((line) => {
    const port = Number(line.split(' ')[2]);
    return {
      port,
      url: `http://127.0.0.1:${port}`,
      child,
      stdout: out,
      stderr: err,
      waitStdout: (re, ms) => waitLine(out, re, ms),
      waitStderr: (re, ms) => waitLine(err, re, ms),
      alive: () => !exited && child.exitCode === null,
      // Stops the server; fails when a sanitizer build reported a fault on standard error.
      stop: () =>
        new Promise((resolve) => {
          if (exited) return resolve();
          child.once('exit', resolve);
          child.kill('SIGTERM');
        }).then(() => {
          const report = err.find((l) => /Sanitizer|runtime error:/.test(l));
          if (report) throw new Error(`sanitizer report from ${binary}:\n${err.join('\n')}`);
        }),
    };
  });
}

// Connects a client in `mode`; resolves once connected (and, in "upgrade" mode, upgraded).
function connect(url, mode, opts = {}) {
  const socket = io(url, { ...MODES[mode], reconnection: false, forceNew: true, timeout: 10000, ...opts });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${mode} connect timed out`)), 15000);
    socket.once('connect_error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    socket.once('connect', () => {
      if (mode !== 'upgrade' || socket.io.engine.transport.name === 'websocket') {
        clearTimeout(timer);
        return resolve(socket);
      }
      socket.io.engine.once('upgrade', () => {
        clearTimeout(timer);
        resolve(socket);
      });
    });
  });
}

// Resolves with the arguments of the next `event` on `socket`.
function next(socket, event, ms = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${ms} ms`)), ms);
    socket.once(event, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}

// Emits with a callback; resolves with {err, args}: err is set when no acknowledgement came within `ms`.
function emitAck(socket, ms, event, ...payload) {
  return new Promise((resolve) => {
    socket.timeout(ms).emit(event, ...payload, (err, ...args) => resolve({ err, args }));
  });
}

module.exports = { MODES, startServer, connect, next, emitAck, io, buildDir };
