#!/usr/bin/env node
// The relay of bench/relay_driver.js on the npm socket.io v4 server, the peers our servers are measured
// against. Listens on 127.0.0.1 only and prints "listening on PORT" when ready.
//
//   node bench/relay_reference_server.js [--uws] [--port 0] [--token T] [--send-event E] [--recv-event E]
// With --uws the same socket.io server is attached to uWebSockets.js (`io.attachApp`), whose native
// publish/subscribe does the room broadcast: the fastest Socket.IO server to be had here. Its package
// quietly falls back to a JavaScript imitation when its native binary does not load, which would measure
// something else, so the binary is loaded directly and the server refuses to start without it.
// The relay of socketio-test-server: "register_client" {token} joins the room "trusted" (acknowledged
// "ok"; any token is accepted unless --token is given); every `--send-event` (default bridge_interim)
// with a given `text` is relayed to the room as `--recv-event` (default transcript_partial) with {text}.
//
//   node bench/relay_reference_server.js --uws --check    exits 0 when the native binary loads, else 2
//
//   node bench/relay_reference_server.js --live --token T [--port 0]
// The live channel's trust and relay, as kivo-server does them: register_client {token} checks the token,
// records the connection as trusted and joins it to "trusted" ("ok", else "denied"); bridge_interim and
// bridge_transcript from a trusted connection are relayed to the room as transcript_partial /
// transcript_final {text}; untrusted senders get "denied". A closing connection leaves the trusted set.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');
const path = require('node:path');
const { Server } = require(path.join(__dirname, '..', 'node_modules', 'socket.io'));

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
};
const port = Number(opt('--port', '0'));
const token = opt('--token', null);
const live = args.includes('--live');
if (live && !token) {
  console.error('--live needs --token');
  process.exit(2);
}

const uws = args.includes('--uws');

// The native uWebSockets.js module, or exit.
function loadUws() {
  const dir = path.join(__dirname, '..', 'node_modules', '@trufflesuite', 'uws-js-unofficial', 'binaries');
  const file = path.join(dir, `uws_${process.platform}_${process.arch}_${process.versions.modules}.node`);
  try {
    return require(file);
  } catch (e) {
    console.error(`uWebSockets.js native binary does not load (${file}): ${e.message}`);
    process.exit(2);
  }
}

const options = { cors: { origin: '*' }, maxHttpBufferSize: 209715200 };
let io;
let listen;
if (uws) {
  const native = loadUws();
  if (args.includes('--check')) process.exit(0);
  const app = native.App();
  io = new Server(options);
  io.attachApp(app);
  listen = (done) =>
    app.listen('127.0.0.1', port, (socket) => {
      if (!socket) {
        console.error(`cannot listen on 127.0.0.1:${port}`);
        process.exit(2);
      }
      done(native.us_socket_local_port(socket));
    });
} else {
  const httpServer = http.createServer();
  io = new Server(httpServer, options);
  listen = (done) => httpServer.listen(port, '127.0.0.1', () => done(httpServer.address().port));
}
const reply = (ack, ...v) => typeof ack === 'function' && ack(...v);

// socketio-test-server's relay.
function plainRelay(socket) {
  const sendEvent = opt('--send-event', 'bridge_interim');
  const recvEvent = opt('--recv-event', 'transcript_partial');
  socket.on('register_client', (data, ack) => {
    const ok = data && typeof data === 'object' && (token === null || data.token === token);
    if (ok) socket.join('trusted');
    reply(ack, ok ? 'ok' : 'denied');
  });
  socket.on(sendEvent, (data) => {
    if (data && typeof data === 'object' && data.text) io.to('trusted').emit(recvEvent, { text: data.text });
  });
}

// The live channel's rules.
const given = (v) =>
  !(v === undefined || v === null || v === false || v === 0 || v === '' ||
    (Array.isArray(v) && v.length === 0) || (typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 0));
const isMap = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const tokenMatches = (t) =>
  typeof t === 'string' && t.length === token.length && crypto.timingSafeEqual(Buffer.from(t), Buffer.from(token));
const trustedSids = new Set();

function liveRelay(socket) {
  socket.on('register_client', (data, ack) => {
    const presented = isMap(data) ? data.token : undefined;
    if (!given(presented) || !tokenMatches(presented)) return reply(ack, 'denied');
    trustedSids.add(socket.id);
    socket.join('trusted');
    reply(ack, 'ok');
  });
  const relay = (incoming, outgoing, ackOk) =>
    socket.on(incoming, (data, ack) => {
      if (!trustedSids.has(socket.id)) return reply(ack, 'denied');
      if (!isMap(data)) return;
      if (!given(data.text)) return reply(ack);
      io.to('trusted').emit(outgoing, { text: data.text });
      return ackOk ? reply(ack, 'ok') : reply(ack);
    });
  // Takes a recording and drops it: a sink for the recording client of the driver's --recording-url.
  socket.on('save_audio_blob', (blob, ack) => reply(ack, trustedSids.has(socket.id) ? 'ok' : 'denied'));
  relay('bridge_interim', 'transcript_partial', false);
  relay('bridge_transcript', 'transcript_final', true);
  socket.on('disconnect', () => trustedSids.delete(socket.id));
}

io.on('connection', live ? liveRelay : plainRelay);

listen((bound) => console.log(`listening on ${bound}`));
process.on('SIGTERM', () => process.exit(0));
