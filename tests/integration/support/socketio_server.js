// Starts socketio-test-server (or another server binary of the build) on a free port and connects
// socket.io-client v4 to it in the three transport modes the tests cover.
'use strict';

const path = require('node:path');
const fs = require('node:fs');
const { ROOT, BUILD_DIR, ServerProcess } = require('./kivo_server');

const buildDir = BUILD_DIR;
const { io } = require(path.join(ROOT, 'node_modules', 'socket.io-client'));

// Transport modes: polling only, WebSocket only, and polling that upgrades to WebSocket.
const MODES = {
  polling: { transports: ['polling'], upgrade: false },
  websocket: { transports: ['websocket'] },
  upgrade: { transports: ['polling', 'websocket'], upgrade: true },
};

// Spawns `binary` with `args` plus "--port 0"; resolves once it printed "listening on PORT".
async function startServer(args = [], binary = 'socketio-test-server') {
  const exe = path.join(buildDir, binary);
  if (!fs.existsSync(exe)) throw new Error(`missing ${exe}: build it or set KIVO_BUILD_DIR`);
  const proc = new ServerProcess(exe, ['--port', '0', ...args]);
  const line = await proc.waitStdout(/^listening on \d+$/).catch(async (e) => {
    await proc.kill();
    throw e;
  });
  const port = Number(line.split(' ')[2]);
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    child: proc.child,
    stdout: proc.lines,
    stderr: proc.errLines,
    waitStdout: (re, ms) => proc.waitStdout(re, ms),
    waitStderr: (re, ms) => proc.waitStderr(re, ms),
    alive: () => proc.alive(),
    // Stops the server; fails when a sanitizer build reported a fault on standard error.
    stop: () => proc.stop(),
  };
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
