// What a careless or hostile local client does to the server, for the resource-limit suite and the limits
// benchmark: raw WebSocket connections written frame by frame (a header alone, pings without reading),
// raw HTTP requests, idle connections, and the server process's own figures from /proc (resident and
// virtual memory, its peak, threads, descriptors, CPU time). Loopback only; every loop is bounded.
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const { track } = require('./kivo_server');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the server process --------------------------------------------------------------------------------

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => {
    const m = text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'));
    return m ? Number(m[1]) : 0;
  };
  return {
    rss: field('VmRSS') * 1024,
    hwm: field('VmHWM') * 1024,
    vsize: field('VmSize') * 1024,
    threads: field('Threads'),
  };
}

function descriptors(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

// Whether every byte written on `socket` (a loopback IPv4 connection to the server) has been read by the
// server: nothing left in this process's buffer or send queue, nothing in the server's receive queue (the
// kernel's own counts in /proc/net/tcp). Unlike the server's memory, this does not depend on how fast it
// reads or what else it allocates.
function allRead(socket) {
  if (socket.writableLength > 0) return false;
  const hex = (port) => `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const local = hex(socket.localPort);
  const remote = hex(socket.remotePort);
  let sent;
  let unread;
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 5) continue;
    const [tx, rx] = f[4].split(':').map((q) => parseInt(q, 16));
    if (f[1] === local && f[2] === remote) sent = tx;
    if (f[1] === remote && f[2] === local) unread = rx;
  }
  return sent === 0 && unread === 0;
}

// User plus system CPU time of the process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Sets the peak resident size back to the current one, so VmHWM measures what comes next.
function resetPeak(pid) {
  try {
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}

const MiB = 1024 * 1024;

// ---- raw WebSocket -------------------------------------------------------------------------------------

// A frame as a client sends it (masked). `length` overrides the announced payload length, so a header can
// promise more than follows.
function frame(opcode, payload = Buffer.alloc(0), { fin = true, length } = {}) {
  const data = Buffer.from(payload);
  const announced = length === undefined ? data.length : length;
  let head;
  if (announced < 126) {
    head = Buffer.alloc(2);
    head[1] = 0x80 | announced;
  } else if (announced < 65536) {
    head = Buffer.alloc(4);
    head[1] = 0x80 | 126;
    head.writeUInt16BE(announced, 2);
  } else {
    head = Buffer.alloc(10);
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(announced), 2);
  }
  head[0] = (fin ? 0x80 : 0) | opcode;
  const mask = crypto.randomBytes(4);
  const body = Buffer.alloc(data.length);
  for (let i = 0; i < data.length; i++) body[i] = data[i] ^ mask[i & 3];
  return Buffer.concat([head, mask, body]);
}

const OP = { continuation: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 };

// Reads server frames (unmasked) from `socket`; calls onFrame({opcode, fin, payload}).
function frameParser(onFrame) {
  let buf = Buffer.alloc(0);
  return (chunk) => {
    buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        off = 10;
      }
      if (buf.length < off + len) return;
      onFrame({ opcode: buf[0] & 0x0f, fin: (buf[0] & 0x80) !== 0, payload: buf.subarray(off, off + len) });
      buf = buf.subarray(off + len);
    }
  };
}

// Opens an Engine.IO WebSocket by hand. Resolves with {socket, messages, closed, closeCode, send(frame),
// text(str), next(re)} once the 101 answer arrived; the server's frames are collected in `messages` (text
// frames as strings; Engine.IO pings are answered) unless `read` is false, in which case nothing is read
// after the handshake.
function rawWebSocket(port, { query = 'EIO=4&transport=websocket', read = true } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const key = crypto.randomBytes(16).toString('base64');
    const conn = { socket, messages: [], closeCode: undefined, waiters: [] };
    conn.closed = new Promise((r) => socket.once('close', () => r(conn.closeCode)));
    conn.send = (f) => socket.write(f);
    conn.text = (s) => socket.write(frame(OP.text, Buffer.from(s)));
    conn.next = (re, ms = 10000) =>
      new Promise((res, rej) => {
        const check = () => {
          const i = conn.messages.findIndex((m) => typeof m === 'string' && re.test(m));
          if (i >= 0) {
            clearInterval(timer);
            clearTimeout(limit);
            res(conn.messages.splice(i, 1)[0]);
          }
        };
        const timer = setInterval(check, 5);
        const limit = setTimeout(() => {
          clearInterval(timer);
          rej(new Error(`no message matching ${re} within ${ms} ms`));
        }, ms);
        check();
      });
    socket.on('error', () => {});
    let head = Buffer.alloc(0);
    let upgraded = false;
    const parse = frameParser((f) => {
      if (f.opcode === OP.close) {
        conn.closeCode = f.payload.length >= 2 ? f.payload.readUInt16BE(0) : 1005;
        socket.end(frame(OP.close, f.payload.subarray(0, 2)));
      }
      else if (f.opcode === OP.text && f.payload.toString() === '2') socket.write(frame(OP.text, Buffer.from('3')));
      else if (f.opcode === OP.text) conn.messages.push(f.payload.toString('utf8'));
      else if (f.opcode === OP.binary) conn.messages.push(Buffer.from(f.payload));
    });
    const onData = (chunk) => {
      if (upgraded) return parse(chunk);
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      const statusLine = head.subarray(0, head.indexOf('\r\n')).toString();
      if (!/^HTTP\/1\.1 101/.test(statusLine)) {
        socket.destroy();
        return reject(new Error(`upgrade refused: ${statusLine}`));
      }
      upgraded = true;
      const rest = head.subarray(end + 4);
      if (!read) {
        socket.off('data', onData);
        socket.pause();
      } else if (rest.length) {
        parse(rest);
      }
      resolve(conn);
    };
    socket.on('data', onData);
    socket.once('close', () => {
      if (!upgraded) reject(new Error('closed before the upgrade'));
    });
    socket.write(
      `GET /socket.io/?${query} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
    );
  });
}

// ---- raw TCP and HTTP ----------------------------------------------------------------------------------

// Resolves with a connected socket, or rejects after `ms`.
function tcp(port, ms = 5000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error('connect timed out'));
    }, ms);
    socket.once('connect', () => {
      clearTimeout(timer);
      resolve(socket);
    });
    socket.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

// Resolves with the time (ms) until the server closes `socket`, or null when it stays open for `ms`.
function closedWithin(socket, ms) {
  const start = Date.now();
  return new Promise((resolve) => {
    if (socket.destroyed) return resolve(0);
    const timer = setTimeout(() => resolve(null), ms);
    socket.resume();
    socket.once('close', () => {
      clearTimeout(timer);
      resolve(Date.now() - start);
    });
  });
}

// GET `path` on a fresh connection; resolves with {status, ms}, or {status: 0, ms, error} after `ms`.
function timedGet(port, path = '/', ms = 5000) {
  const start = process.hrtime.bigint();
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = '';
    const done = (status, error) => {
      clearTimeout(timer);
      socket.destroy();
      resolve({ status, ms: Number(process.hrtime.bigint() - start) / 1e6, error });
    };
    const timer = setTimeout(() => done(0, 'timeout'), ms);
    socket.on('error', (e) => done(0, e.code || e.message));
    socket.on('connect', () => socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`));
    socket.on('data', (c) => {
      data += c.toString('latin1');
      const m = data.match(/^HTTP\/1\.1 (\d+)/);
      if (m && data.includes('\r\n\r\n')) done(Number(m[1]));
    });
    socket.on('close', () => done(0, 'closed'));
  });
}

// Engine.IO polling handshake; resolves with the session id.
async function pollingHandshake(port) {
  const res = await fetch(`http://127.0.0.1:${port}/socket.io/?EIO=4&transport=polling`);
  const body = await res.text();
  return JSON.parse(body.slice(1)).sid;
}

// A polling POST of `body`; resolves with {status, text}.
async function pollingPost(port, sid, body) {
  const res = await fetch(`http://127.0.0.1:${port}/socket.io/?EIO=4&transport=polling&sid=${sid}`, {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
    body,
  });
  return { status: res.status, text: await res.text() };
}

// A process of its own that opens a polling session on `port` and, on go(), POSTs one event carrying a
// text of `bytes` characters; resolves with {go}, and go() once the POST is answered. Making and sending
// the body in another process keeps the caller's event loop free to measure the server.
async function pollingUploader(port, bytes) {
  return uploader(port, bytes, POLLING_UPLOAD);
}

// The same over a socket.io-client WebSocket connection (one text frame) to kivo-server.
async function webSocketUploader(port, bytes) {
  return uploader(port, bytes, WEBSOCKET_UPLOAD);
}

const WEBSOCKET_UPLOAD = `
    const { io } = require(${JSON.stringify(require.resolve('socket.io-client', { paths: [__dirname + '/../../..'] }))});
    const s = io('http://127.0.0.1:' + process.argv[1], { transports: ['websocket'], reconnection: false });
    s.on('connect', () => {
      const text = 'y'.repeat(Number(process.argv[2]));
      console.log('ready');
      process.stdin.once('data', () => {
        s.emit('upload', text);
        // Answered once the upload before it has been read and parsed: a connection's packets keep
        // their order.
        s.timeout(60000).emit('register_client', { token: 'not the token' }, () => {
          console.log('done');
          process.exit(0);
        });
      });
    });`;

async function uploader(port, bytes, code) {
  const kid = track(spawn(process.execPath, ['-e', code, String(port), String(bytes)], { stdio: ['pipe', 'pipe', 'inherit'] }),
    { what: 'an uploading client' });
  let out = '';
  const waiters = [];
  kid.stdout.on('data', (c) => {
    out += c;
    for (const w of waiters.slice()) w();
  });
  const line = (want) => new Promise((resolve, reject) => {
    const check = () => {
      if (out.includes(want)) resolve();
    };
    waiters.push(check);
    kid.once('exit', () => (out.includes(want) ? resolve() : reject(new Error('the uploader ended'))));
    check();
  });
  await line('ready');
  return {
    go() {
      kid.stdin.write('go');
      return line('done');
    },
  };
}

const POLLING_UPLOAD = `
    const base = 'http://127.0.0.1:' + process.argv[1] + '/socket.io/?EIO=4&transport=polling';
    (async () => {
      const sid = JSON.parse((await (await fetch(base)).text()).slice(1)).sid;
      const post = (body) => fetch(base + '&sid=' + sid, { method: 'POST', body, headers: { 'Content-Type': 'text/plain' } });
      await (await post('40')).text();
      const body = Buffer.from('42["upload","' + 'y'.repeat(Number(process.argv[2])) + '"]');
      console.log('ready');
      await new Promise((r) => process.stdin.once('data', r));
      await (await post(body)).text();
      console.log('done');
      process.exit(0);
    })();`;

// `count` GETs of `path`, one after the other every `everyMs`, for at most `ms`; resolves with the sorted
// latencies of the answered ones and the number that failed.
async function probeLatency(port, { path = '/', everyMs = 10, ms = 5000, until } = {}) {
  const latencies = [];
  let failed = 0;
  const end = Date.now() + ms;
  while (Date.now() < end && !(until && until())) {
    const r = await timedGet(port, path, 5000);
    if (r.status === 200) latencies.push(r.ms);
    else failed++;
    await sleep(everyMs);
  }
  latencies.sort((a, b) => a - b);
  const pct = (p) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] : NaN);
  return { count: latencies.length, failed, p50: pct(0.5), p99: pct(0.99), max: latencies[latencies.length - 1] };
}

module.exports = {
  MiB,
  OP,
  sleep,
  status,
  descriptors,
  allRead,
  cpuSeconds,
  resetPeak,
  frame,
  rawWebSocket,
  tcp,
  closedWithin,
  timedGet,
  pollingHandshake,
  pollingPost,
  pollingUploader,
  webSocketUploader,
  probeLatency,
};
