// A lean Socket.IO v5 / Engine.IO v4 client for the relay driver's saturated runs, where the reference
// client (socket.io-client: one event object, emitter and encoder per packet) would spend more time per
// event than the server and so set the pace itself. It speaks the text protocol only, on the default
// namespace, and leaves the packets' JSON to the caller:
//
//   const c = await connectLean({ url, transport: 'websocket' | 'polling', registerToken, onPacket });
//   c.send('42["bridge_interim",{"text":"..."}]');   // a whole, already encoded packet
//   c.cork(); ...sends...; c.uncork();               // the sends in between leave in one write
//   c.close();
//
// `onPacket(text)` gets every Socket.IO packet the server sends after the connection was made (the text
// of an Engine.IO message packet, i.e. starting with its Socket.IO type: '42["transcript_partial",...]').
// Pings are answered with pongs here. With `registerToken`, the connection first emits
// register_client {token} with an acknowledgement and resolves only once it was answered "ok".
//
// WebSocket: the `ws` package, one frame per packet. Long-polling: node:http on a keep-alive agent, one
// GET held at a time, and one POST at a time carrying every packet queued meanwhile (joined by \x1e).
'use strict';

const http = require('node:http');
const path = require('node:path');

const WebSocket = require(path.join(__dirname, '..', 'node_modules', 'ws'));

const RS = '\x1e';
// POST bodies stay well below the payload limits and below the size servers may hand to another thread.
const MAX_POST_BYTES = 60000;

function engineUrl(url, transport) {
  return `${url.replace(/\/$/, '')}/socket.io/?EIO=4&transport=${transport}`;
}

// Runs the Socket.IO connect and the registration over `conn`, resolving when both are done; then hands
// the server's Socket.IO packets to `opts.onPacket`. `conn.sendNow(text)` sends an Engine.IO packet;
// `conn.onMessage(text)` (set here) takes each Engine.IO packet but pings, `conn.onClosed(why)` the end.
function handshake(conn, opts) {
  return new Promise((resolve, reject) => {
    let stage = 'open';
    const fail = (why) => {
      stage = 'failed';
      reject(new Error(why));
    };
    const register = () => {
      if (opts.registerToken === undefined || opts.registerToken === null) return done();
      stage = 'register';
      conn.sendNow(`421${JSON.stringify(['register_client', { token: opts.registerToken }])}`);
    };
    const done = () => {
      stage = 'connected';
      resolve();
    };
    conn.onMessage = (p) => {
      if (stage === 'connected') {
        if (p.charCodeAt(0) === 0x34 && opts.onPacket) opts.onPacket(p.slice(1));
        return;
      }
      if (stage === 'open' && p.startsWith('0')) {
        stage = 'connect';
        conn.sendNow('40');
      } else if (stage === 'connect' && p.startsWith('40')) {
        register();
      } else if (stage === 'connect' && p.startsWith('44')) {
        fail(`connect refused: ${p}`);
      } else if (stage === 'register' && p.startsWith('431')) {
        if (p === '431["ok"]') done();
        else fail(`register_client answered ${p.slice(3)}`);
      }
    };
    conn.onClosed = (why) => {
      if (stage !== 'connected' && stage !== 'failed') fail(`closed while connecting: ${why}`);
    };
  });
}

// ---- WebSocket ----------------------------------------------------------------------------------

function connectWebSocket(opts) {
  const ws = new WebSocket(engineUrl(opts.url, 'websocket'), { perMessageDeflate: false, skipUTF8Validation: true });
  const conn = {
    onMessage: null,
    onClosed: null,
    sendNow: (text) => ws.send(text),
  };
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    // Engine.IO: 2 ping, 4 message; the rest (close, noop) needs nothing from us.
    if (data.length === 1 && data[0] === 0x32) return ws.send('3');
    if (data[0] !== 0x34 && data[0] !== 0x30) return;
    conn.onMessage(data.toString('utf8'));
  });
  ws.on('close', () => conn.onClosed && conn.onClosed('websocket closed'));
  ws.on('error', (e) => conn.onClosed && conn.onClosed(e.message));
  return handshake(conn, opts).then(() => ({
    send: (packet) => ws.send(`4${packet}`),
    // The frames written while corked go out in one write (ws writes each frame on its socket).
    cork: () => ws._socket && ws._socket.cork(),
    uncork: () => ws._socket && ws._socket.uncork(),
    close: () => ws.close(),
  }));
}

// ---- long-polling -------------------------------------------------------------------------------

function connectPolling(opts) {
  const base = new URL(engineUrl(opts.url, 'polling'));
  // One socket for the held GET, one for the POST beside it.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
  let sid = null;
  let closed = false;
  let queue = [];
  let posting = false;
  let corked = 0;

  const request = (method, body) =>
    new Promise((resolve, reject) => {
      const query = `${base.search}${sid ? `&sid=${sid}` : ''}`;
      const req = http.request(
        {
          agent,
          host: base.hostname,
          port: base.port,
          path: `${base.pathname}${query}`,
          method,
          headers: body === undefined ? {} : { 'Content-Type': 'text/plain;charset=UTF-8', 'Content-Length': Buffer.byteLength(body) },
        },
        (res) => {
          res.setEncoding('utf8');
          let text = '';
          res.on('data', (chunk) => (text += chunk));
          res.on('end', () => resolve({ status: res.statusCode, text }));
          res.on('error', reject);
        },
      );
      req.on('error', reject);
      req.end(body);
    });

  const conn = {
    onMessage: null,
    onClosed: null,
    sendNow: (text) => enqueue(text),
  };
  const shut = (why) => {
    if (closed) return;
    closed = true;
    agent.destroy();
    if (conn.onClosed) conn.onClosed(why);
  };

  // One POST at a time; what is queued meanwhile goes in the next one.
  const flush = () => {
    if (posting || closed || corked > 0 || queue.length === 0) return;
    let bytes = 0;
    let n = 0;
    while (n < queue.length && (n === 0 || bytes + queue[n].length < MAX_POST_BYTES)) bytes += queue[n++].length + 1;
    const batch = n === queue.length ? queue : queue.slice(0, n);
    queue = n === queue.length ? [] : queue.slice(n);
    posting = true;
    request('POST', batch.join(RS)).then(
      (r) => {
        posting = false;
        if (r.status !== 200) return shut(`POST answered ${r.status}`);
        flush();
      },
      (e) => shut(e.message),
    );
  };
  const enqueue = (packet) => {
    queue.push(packet);
    flush();
  };

  const handle = (packet) => {
    const type = packet.charCodeAt(0);
    if (type === 0x32) enqueue('3'); // ping
    else if (type === 0x31) shut('closed by the server'); // close
    else if (type === 0x34) conn.onMessage(packet); // message
  };
  const poll = async () => {
    while (!closed) {
      let r;
      try {
        r = await request('GET');
      } catch (e) {
        return shut(e.message);
      }
      if (r.status !== 200) return shut(`GET answered ${r.status}`);
      if (r.text.indexOf(RS) < 0) handle(r.text);
      else for (const packet of r.text.split(RS)) handle(packet);
    }
  };

  const ready = handshake(conn, opts);
  request('GET').then(
    (r) => {
      if (r.status !== 200 || !r.text.startsWith('0')) return shut(`handshake answered ${r.status} ${r.text}`);
      sid = JSON.parse(r.text.slice(1)).sid;
      conn.onMessage(r.text);
      poll();
    },
    (e) => shut(e.message),
  );
  return ready.then(() => ({
    send: (packet) => enqueue(`4${packet}`),
    cork: () => corked++,
    uncork: () => {
      if (corked > 0 && --corked === 0) flush();
    },
    close: () => {
      if (closed) return;
      // The close packet ends the session at once; the held GET is answered and then we stop.
      request('POST', '1').catch(() => {});
      setTimeout(() => shut('closed'), 50).unref();
    },
  }));
}

function connectLean(opts) {
  if (opts.transport === 'polling') return connectPolling(opts);
  if (opts.transport === 'websocket') return connectWebSocket(opts);
  return Promise.reject(new Error(`unknown transport ${opts.transport}`));
}

module.exports = { connectLean };
