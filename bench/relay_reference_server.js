#!/usr/bin/env node
// The relay of bench/relay_driver.js on the npm socket.io v4 server, as the peer our server is compared
// with. A client joins the room "trusted" with "register_client" {token} (acknowledged "ok"; any token is
// accepted here unless --token is given); every `--send-event` (default bridge_interim) with a given
// `text` is relayed to the room as `--recv-event` (default transcript_partial) with {text}.
//
//   node bench/relay_reference_server.js [--port 0] [--token T] [--send-event E] [--recv-event E]
// Prints "listening on PORT" when ready; listens on 127.0.0.1 only.
'use strict';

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
const sendEvent = opt('--send-event', 'bridge_interim');
const recvEvent = opt('--recv-event', 'transcript_partial');

const httpServer = http.createServer();
const io = new Server(httpServer, {
  cors: { origin: '*' },
  maxHttpBufferSize: 209715200,
});

io.on('connection', (socket) => {
  socket.on('register_client', (data, ack) => {
    const ok = data && typeof data === 'object' && (token === null || data.token === token);
    if (ok) socket.join('trusted');
    if (typeof ack === 'function') ack(ok ? 'ok' : 'denied');
  });
  socket.on(sendEvent, (data) => {
    if (data && typeof data === 'object' && data.text) io.to('trusted').emit(recvEvent, { text: data.text });
  });
});

httpServer.listen(port, '127.0.0.1', () => {
  console.log(`listening on ${httpServer.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
