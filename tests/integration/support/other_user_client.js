// Run as another OS user of the same computer (runuser), by other_os_user.test.js: everything such a user
// would try with the trust token in hand. Arguments: the server's port, the trust token, a record's id, an
// access token forged for that record's owner, and the Engine.IO id of a session that this server's own
// user has made trusted. It fetches /bridge, tries to use the trusted session's id (a polling POST, a
// poll, a WebSocket upgrade), and on a connection of each transport registers with the token and tries a
// bridge relay and a rewrite of the record's text and of its note. Then it prints {"ready": true}, keeps listening until
// its standard input ends, and prints everything it was answered and every event it received, as JSON.
'use strict';

const http = require('node:http');
const { io } = require('socket.io-client');

const [port, token, sessionId, ownerToken, trustedSid] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;

function request(method, path, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${base}${path}`, { method, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('latin1');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, text: '' });
    });
    req.on('error', reject);
    req.end(body);
  });
}

function connect(transport) {
  const socket = io(base, { transports: [transport], forceNew: true, reconnection: false, timeout: 10000 });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
}

function ack(socket, event, payload) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve('no acknowledgement'), 10000);
    socket.emit(event, payload, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}

async function main() {
  const report = { heard: [] };
  const bridge = await request('GET', '/bridge');
  report.bridge = { status: bridge.status, carriesToken: bridge.text.includes(token) };

  const onTrusted = `/socket.io/?EIO=4&transport=polling&sid=${trustedSid}`;
  report.trustedSession = {
    post: (await request('POST', onTrusted, { headers: { 'Content-Type': 'text/plain' }, body: '42["bridge_transcript",{"text":"through a borrowed session"}]' })).status,
    poll: (await request('GET', onTrusted)).status,
    upgrade: (
      await request('GET', `/socket.io/?EIO=4&transport=websocket&sid=${trustedSid}`, {
        headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
      })
    ).status,
  };

  const sockets = [];
  for (const transport of ['polling', 'websocket']) {
    const socket = await connect(transport);
    sockets.push(socket);
    socket.onAny((event, ...args) => report.heard.push({ transport, event, args }));
    report[transport] = {
      register: await ack(socket, 'register_client', { token }),
      relay: await ack(socket, 'bridge_transcript', { text: `relayed by another user over ${transport}` }),
      rewrite: await ack(socket, 'update_session_text', {
        session_id: Number(sessionId),
        text: `rewritten by another user over ${transport}`,
        owner_token: ownerToken,
      }),
      rewriteNote: await ack(socket, 'update_session_soap', {
        session_id: Number(sessionId),
        soap_note: `S: a note by another user over ${transport}`,
        owner_token: ownerToken,
      }),
    };
  }
  console.log(JSON.stringify({ ready: true }));
  process.stdin.resume();
  await new Promise((resolve) => process.stdin.once('end', resolve));
  for (const s of sockets) s.close();
  console.log(JSON.stringify(report));
}

main().catch((e) => {
  console.log(JSON.stringify({ failed: String(e && e.stack) }));
  process.exit(1);
});
