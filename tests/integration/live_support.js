// Helpers for the live-channel suites: the real kivo-server (support/kivo_server.js) with waits on its log
// lines and trusted connections, and reference socket.io-client connections that record what they receive.
'use strict';

const assert = require('node:assert/strict');
const { io } = require('socket.io-client');
const { KivoServer, startKivoServer, waitFor, sleep, KIVO_SERVER: SERVER_BIN } = require('./support/kivo_server');

// kivo-server with the live channel's helpers: its log lines and trusted connections.
class LiveServer extends KivoServer {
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

// A started LiveServer on a data directory of its own; close() removes it. `options` as for KivoServer
// (`env`, for a cloud to check the record views' tokens).
function startServer(options = {}) {
  return startKivoServer({ prefix: 'kivo-live', ...options }, LiveServer);
}

function connectClient(url) {
  const socket = io(url, { transports: ['websocket'], forceNew: true, reconnection: false, timeout: 10000 });
  const client = new Client(socket);
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(client));
    socket.once('connect_error', reject);
  });
}

// Long enough for a large save on a sanitizer build of a loaded machine (a 3 MB note takes 7 s on the TSan
// build of an idle one); a reply that never comes still fails the check.
const ACK_WAIT_MS = 30000;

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
  // empty) or {none: true} when no acknowledgement came within `waitMs`, or the connection closed first
  // (none comes after that). Only a missing acknowledgement depends on the wait, so a slow server can make
  // such a check pass, never fail.
  ack(event, ...payload) {
    return this.ackBefore(ACK_WAIT_MS, event, ...payload);
  }

  // As ack(), with a wait of the caller's choosing.
  ackBefore(waitMs, event, ...payload) {
    return this.ackWithin(waitMs, event, ...payload).then((r) => {
      if (r.none) throw new Error(`no acknowledgement for ${event}`);
      return r;
    });
  }

  ackWithin(waitMs, event, ...payload) {
    return new Promise((resolve) => {
      const done = (answer) => {
        clearTimeout(timer);
        this.socket.off('disconnect', gone);
        resolve(answer);
      };
      const gone = () => done({ none: true });
      const timer = setTimeout(gone, waitMs);
      this.socket.once('disconnect', gone);
      this.socket.emit(event, ...payload, (...args) => done({ args }));
    });
  }

  // Saves as the app does: hands `recording` over first when there is one, then emits save_session with
  // `payload`. Answers what this connection got before the acknowledgement (the server sends a save's
  // events to its sender alone): the acknowledgement's args, the save_status and session_saved payloads, and
  // the names of all events in order. `waitMs` bounds the wait for each acknowledgement.
  async saveSession(payload, { recording, waitMs = ACK_WAIT_MS } = {}) {
    if (recording !== undefined) {
      assert.deepEqual((await this.ackBefore(waitMs, 'save_audio_blob', recording)).args, ['ok'], 'save_audio_blob');
    }
    const from = this.events.length;
    const answer = await this.ackBefore(waitMs, 'save_session', payload);
    const events = this.events.slice(from);
    const payloads = (name) => events.filter((e) => e.event === name).map((e) => e.args[0]);
    return { ack: answer.args, status: payloads('save_status'), saved: payloads('session_saved'), events: events.map((e) => e.event) };
  }

  // A save that must be stored (as saveSession) and answers the record's id.
  async savedId(payload, options) {
    const r = await this.saveSession(payload, options);
    assert.equal(r.saved.length, 1, `one session_saved: ${JSON.stringify(r)}`);
    return r.saved[0].session_id;
  }

  // For events that must not be acknowledged.
  noAck(event, ...payload) {
    return this.ackWithin(700, event, ...payload);
  }

  close() {
    this.socket.close();
  }
}

module.exports = { LiveServer, startServer, connectClient, waitFor, sleep, SERVER_BIN };
