#!/usr/bin/env node
// The live channel's trust and relay on the npm socket.io v4 server, the peer the real server's relay is
// measured against: register_client {token} checks the token, records the connection as trusted and joins
// it to the room "trusted" ("ok", else "denied"); bridge_interim and bridge_transcript from a trusted
// connection are relayed to the room as transcript_partial / transcript_final {text}; untrusted senders get
// "denied". A closing connection leaves the trusted set.
//
//   node bench/live_relay_reference_server.js --token T [--port 0]
// Prints "listening on PORT" when ready; listens on 127.0.0.1 only.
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
const localToken = opt('--token', null);
if (!localToken) {
  console.error('--token is required');
  process.exit(2);
}

const given = (v) =>
  !(v === undefined || v === null || v === false || v === 0 || v === '' ||
    (Array.isArray(v) && v.length === 0) || (typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 0));
const isMap = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const tokenMatches = (t) =>
  typeof t === 'string' && t.length === localToken.length &&
  crypto.timingSafeEqual(Buffer.from(t), Buffer.from(localToken));

const trustedSids = new Set();
const httpServer = http.createServer();
const io = new Server(httpServer, { cors: { origin: '*' }, maxHttpBufferSize: 209715200 });

io.on('connection', (socket) => {
  const reply = (ack, ...v) => typeof ack === 'function' && ack(...v);
  socket.on('register_client', (data, ack) => {
    const token = isMap(data) ? data.token : undefined;
    if (!given(token) || !tokenMatches(token)) return reply(ack, 'denied');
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
  relay('bridge_interim', 'transcript_partial', false);
  relay('bridge_transcript', 'transcript_final', true);
  socket.on('disconnect', () => trustedSids.delete(socket.id));
});

httpServer.listen(port, '127.0.0.1', () => {
  console.log(`listening on ${httpServer.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
