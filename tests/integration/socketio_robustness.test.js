// The Engine.IO and Socket.IO protocol edges, driven with raw HTTP requests and raw WebSocket frames (the
// ws package): handshake answers, error codes, overlapping polls, upgrade, heartbeat and connect
// timeouts, and malformed or truncated input. Every offending session closes; the server and every other
// connection go on.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const WebSocket = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));
const { startServer, connect, emitAck } = require('./support/socketio_server');

const CLOSE_MS = 10000;

function eioUrl(server, query) {
  return `${server.url}/socket.io/?${query}`;
}

async function handshake(server) {
  const res = await fetch(eioUrl(server, 'EIO=4&transport=polling'));
  assert.equal(res.status, 200);
  const body = await res.text();
  assert.equal(body[0], '0');
  return JSON.parse(body.slice(1));
}

// A raw WebSocket whose messages (as text, binary as Buffer) queue up for `nextMessage`.
function rawSocket(server, query = 'EIO=4&transport=websocket') {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?${query}`);
  const queue = [];
  const waiters = [];
  ws.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    const m = isBinary ? data : data.toString();
    const w = waiters.shift();
    if (w) w(m);
    else queue.push(m);
  });
  ws.nextMessage = (ms = CLOSE_MS) =>
    queue.length
      ? Promise.resolve(queue.shift())
      : new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('no message')), ms);
          waiters.push((m) => {
            clearTimeout(timer);
            resolve(m);
          });
        });
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (_, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
  });
}

function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

test('Engine.IO over HTTP', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  await t.test('handshake and CORS', async () => {
    const res = await fetch(eioUrl(server, 'EIO=4&transport=polling'), {
      headers: { Origin: 'http://elsewhere.example' },
    });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('access-control-allow-origin'), 'http://elsewhere.example');
    assert.equal(res.headers.get('access-control-allow-credentials'), 'true');
    const open = JSON.parse((await res.text()).slice(1));
    assert.deepEqual(Object.keys(open).sort(), ['maxPayload', 'pingInterval', 'pingTimeout', 'sid', 'upgrades']);
    assert.deepEqual(open.upgrades, ['websocket']);
    assert.equal(open.pingInterval, 25000);
    assert.equal(open.pingTimeout, 20000);
    assert.equal(open.maxPayload, 209715200);

    const pre = await fetch(eioUrl(server, 'EIO=4&transport=polling'), {
      method: 'OPTIONS',
      headers: { Origin: 'http://elsewhere.example', 'Access-Control-Request-Method': 'POST' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), 'http://elsewhere.example');
  });

  await t.test('error answers', async () => {
    const { sid } = await handshake(server);
    const cases = [
      ['EIO=4', 'GET', 0, 'Transport unknown'],
      ['EIO=4&transport=carrier-pigeon', 'GET', 0, 'Transport unknown'],
      ['EIO=3&transport=polling', 'GET', 5, 'Unsupported protocol version'],
      ['transport=polling', 'GET', 5, 'Unsupported protocol version'],
      ['EIO=4&transport=polling', 'POST', 2, 'Bad handshake method'],
      ['EIO=4&transport=websocket', 'GET', 3, 'Bad request'],
      ['EIO=4&transport=polling&sid=nonexistent', 'GET', 1, 'Session ID unknown'],
      ['EIO=4&transport=polling&sid=nonexistent', 'POST', 1, 'Session ID unknown'],
      [`EIO=4&transport=polling&sid=${sid}`, 'PUT', 3, 'Bad request'],
    ];
    for (const [query, method, code, message] of cases) {
      const res = await fetch(eioUrl(server, query), { method, body: method === 'GET' ? undefined : '4x' });
      assert.equal(res.status, 400, `${method} ${query}`);
      assert.deepEqual(await res.json(), { code, message }, `${method} ${query}`);
    }
  });

  await t.test('a second poll while one is held ends the session', async () => {
    const { sid } = await handshake(server);
    const first = fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`)).then((r) => r.text());
    await new Promise((r) => setTimeout(r, 100)); // let the first poll be held
    const second = await fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`));
    assert.equal(second.status, 400);
    assert.equal(await within(first, CLOSE_MS, 'the held poll answered'), '1');
    const after = await fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`));
    assert.deepEqual(await after.json(), { code: 1, message: 'Session ID unknown' });
  });

  await t.test('malformed payloads and a close packet end the session', async () => {
    for (const body of ['abc', '', '4ok\x1e9', 'b!!!', '40\x1e' + '42["x"']) {
      const { sid } = await handshake(server);
      const res = await fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`), { method: 'POST', body });
      if (body.startsWith('40')) {
        // Well-formed Engine.IO, broken Socket.IO: the Socket.IO layer closes the session.
        assert.equal(res.status, 200);
      } else {
        assert.equal(res.status, 400, JSON.stringify(body));
      }
      const poll = await fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`));
      const text = await poll.text();
      // Either the session is already gone, or this poll carries what was queued (and then the close, when
      // the session ended while the poll was held): the next poll finds it gone.
      if (poll.status === 400 || text.endsWith('1')) continue;
      const next = await within(fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`)), CLOSE_MS, 'the next poll');
      assert.equal(next.status, 400, `${JSON.stringify(body)}: ${text}, then ${next.status}`);
    }
    const { sid } = await handshake(server);
    const res = await fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`), { method: 'POST', body: '1' });
    assert.equal(await res.text(), 'ok');
    const poll = await fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`));
    assert.equal(poll.status, 400);
  });

  await t.test('a close packet answers the waiting poll with a noop and ends the session', async () => {
    const { sid } = await handshake(server);
    const url = eioUrl(server, `EIO=4&transport=polling&sid=${sid}`);
    const held = fetch(url).then((r) => r.text());
    await new Promise((r) => setTimeout(r, 100)); // let the poll be held
    assert.equal(await (await fetch(url, { method: 'POST', body: '1' })).text(), 'ok');
    assert.equal(await within(held, CLOSE_MS, 'the held poll answered'), '6');
    assert.deepEqual(await (await fetch(url)).json(), { code: 1, message: 'Session ID unknown' });
  });

  await t.test('a POST is answered before its events are handled; the next one waits its turn, a third overlaps', async () => {
    // Events wait for a slow connect handler, more of them than may wait, so reading is held part-way
    // through the first body.
    const body = (from, n) => Array.from({ length: n }, (_, i) => `42${from + i}["echo",${from + i}]`).join('\x1e');
    const open = async () => {
      const { sid } = await handshake(server);
      const url = eioUrl(server, `EIO=4&transport=polling&sid=${sid}`);
      const post = (text) => fetch(url, { method: 'POST', body: text });
      assert.equal(await (await post('40{"slow_connect_ms":1500}')).text(), 'ok');
      assert.match(await (await fetch(url)).text(), /^40\{"sid":/);
      return { url, post };
    };

    const { url, post } = await open();
    const poll = fetch(url).then((r) => r.text());
    const first = post(body(0, 100)).then((r) => r.text());
    // Nothing can be acknowledged before the connect handler is done, but the body was answered.
    assert.equal(await Promise.race([first, poll.then((t) => `poll first: ${t}`)]), 'ok');
    const second = await within(post(body(100, 1)), CLOSE_MS, 'the second POST answered');
    assert.equal(await second.text(), 'ok');
    const acks = [];
    for (let text = await poll; ; text = await (await fetch(url)).text()) {
      for (const p of text.split('\x1e')) if (p.startsWith('43')) acks.push(p);
      if (acks.length >= 101) break;
    }
    // Every event acknowledged once (echo runs on the worker pool, so in any order).
    const ids = (list) => list.map((p) => Number(/^43(\d+)\[/.exec(p)[1])).sort((a, b) => a - b);
    assert.deepEqual(ids(acks), Array.from({ length: 101 }, (_, i) => i));
    assert.ok(acks.every((p) => /^43(\d+)\[\1\]$/.test(p)), acks.join(' '));

    // A third body while the second still waits for its answer overlaps it: the session ends.
    const other = await open();
    assert.equal(await (await other.post(body(0, 100))).text(), 'ok');
    // A body that arrives while the one before is still being handed on, before reading is held, may be
    // answered there and then: the second is sent once the first is held part-way, so it waits unanswered.
    await new Promise((r) => setTimeout(r, 300));
    const waiting = other.post(body(100, 1));
    await new Promise((r) => setTimeout(r, 100)); // let the second body arrive
    assert.equal((await other.post(body(101, 1))).status, 400);
    await within(waiting, CLOSE_MS, 'the waiting POST answered');
    assert.deepEqual(await (await fetch(other.url)).json(), { code: 1, message: 'Session ID unknown' });
  });

  await t.test('the packets of a POST body keep their order and their attachments', async () => {
    const open = async () => {
      const { sid } = await handshake(server);
      const url = eioUrl(server, `EIO=4&transport=polling&sid=${sid}`);
      const post = async (text) => (await fetch(url, { method: 'POST', body: text })).text();
      assert.equal(await post('40'), 'ok');
      assert.match(await (await fetch(url)).text(), /^40\{"sid":/);
      return { url, post };
    };
    // Collects packets from polls until `done` says there are enough (or the session is gone).
    const collect = async (url, done) => {
      const packets = [];
      while (!done(packets)) {
        const res = await within(fetch(url), CLOSE_MS, 'a poll');
        if (res.status !== 200) break;
        packets.push(...(await res.text()).split('\x1e'));
      }
      return packets;
    };

    // Relayed events (handled where they were read) come back in the order they were sent.
    const relay = await open();
    assert.equal(await relay.post('420["register_client",{"token":"bench"}]'), 'ok');
    assert.deepEqual(await collect(relay.url, (p) => p.includes('430["ok"]')), ['430["ok"]']);
    const n = 300;
    const body = Array.from({ length: n }, (_, i) => `42["bridge_interim",{"text":"${i}"}]`).join('\x1e');
    assert.equal(await relay.post(body), 'ok');
    const partials = await collect(relay.url, (p) => p.length >= n);
    assert.deepEqual(partials, Array.from({ length: n }, (_, i) => `42["transcript_partial",{"text":"${i}"}]`));

    // Bodies sent back to back, each as soon as the one before is answered (a body may be answered while
    // the one before it is still being relayed, and the next then waits beside it): every event comes back
    // once, in order.
    // Other trusted members, which do not poll meanwhile, make each body take longer to relay.
    for (let i = 0; i < 20; i++) {
      const member = await open();
      assert.equal(await member.post('420["register_client",{"token":"bench"}]'), 'ok');
    }
    const bodies = 6;
    const per = 1500;
    const texts = Array.from({ length: bodies * per }, (_, i) => `${i}`);
    const received = collect(relay.url, (p) => p.length >= texts.length);
    for (let b = 0; b < bodies; b++) {
      const chunk = texts.slice(b * per, (b + 1) * per).map((t) => `42["bridge_interim",{"text":"${t}"}]`);
      assert.equal(await within(relay.post(chunk.join('\x1e')), CLOSE_MS, `body ${b} answered`), 'ok');
    }
    assert.deepEqual(await received, texts.map((t) => `42["transcript_partial",{"text":"${t}"}]`));

    // A binary event's attachment follows it in the same body; a text in its place ends the session.
    const binary = await open();
    const event = '451-1["echo",{"_placeholder":true,"num":0}]';
    assert.equal(await binary.post(`${event}\x1ebAQID\x1e422["echo","after"]`), 'ok');
    const acks = await collect(binary.url, (p) => p.length >= 3);
    assert.deepEqual(acks.sort(), ['432["after"]', '461-1[{"_placeholder":true,"num":0}]', 'bAQID'].sort());
    const broken = await open();
    assert.equal(await broken.post(`${event}\x1e422["echo","too early"]`), 'ok');
    const rest = await collect(broken.url, (p) => p.at(-1) === '1');
    assert.ok(!rest.includes('432["too early"]'), rest.join(' '));
    assert.deepEqual(await (await fetch(broken.url)).json(), { code: 1, message: 'Session ID unknown' });
  });

  await t.test('a POST to a WebSocket session is refused and the session goes on', async () => {
    const ws = await rawSocket(server);
    const open = JSON.parse((await ws.nextMessage()).slice(1));
    assert.deepEqual(open.upgrades, []);
    const res = await fetch(eioUrl(server, `EIO=4&transport=polling&sid=${open.sid}`), { method: 'POST', body: '40' });
    assert.deepEqual(await res.json(), { code: 3, message: 'Bad request' });
    ws.send('40');
    assert.match(await ws.nextMessage(), /^40\{"sid":"[^"]+"\}$/);
    ws.close();
  });

  await t.test('upgrade from polling', async () => {
    const { sid } = await handshake(server);
    const held = fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`)).then((r) => r.text());
    const ws = await rawSocket(server, `EIO=4&transport=websocket&sid=${sid}`);
    ws.send('2probe');
    assert.equal(await ws.nextMessage(), '3probe');
    assert.equal(await within(held, CLOSE_MS, 'the held poll answered'), '6');
    ws.send('5');
    ws.send('40');
    assert.match(await ws.nextMessage(), /^40\{"sid":/);
    const poll = await fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`));
    assert.deepEqual(await poll.json(), { code: 3, message: 'Bad request' });
    const again = await rawSocket(server, `EIO=4&transport=websocket&sid=${sid}`);
    await within(again.closed, CLOSE_MS, 'a second WebSocket for the session closed');
    ws.send('42["echo"]');
    ws.send('421["echo","still upgraded"]');
    assert.equal(await ws.nextMessage(), '431["still upgraded"]');
    ws.close();
  });
});

test('a polling POST whose body does not arrive whole ends its session at once', async (t) => {
  const server = await startServer(['--max-payload', '1000', '--ping-interval', '60000', '--ping-timeout', '60000']);
  t.after(() => server.stop());
  const post = (query, head) =>
    `POST /socket.io/?${query} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n${head}\r\n`;
  const cases = [
    // [what, the request's head and body, then whether the client ends its side, the answer it reads (none
    // for a request the client itself cut off)]
    // The HTTP server refuses a body this large from its declared length, before Engine.IO reads any of it.
    ['over the payload limit', (q) => post(q, 'Content-Length: 100000\r\n') + '4x', false, /^HTTP\/1\.1 413/],
    ['cut off before its declared length', (q) => post(q, 'Content-Length: 100\r\n') + '4x', true, /^$/],
    ['a malformed chunk', (q) => post(q, 'Transfer-Encoding: chunked\r\n') + 'zz\r\n4x\r\n', false, /^HTTP\/1\.1 400/],
    ['chunked and cut off', (q) => post(q, 'Transfer-Encoding: chunked\r\n') + '2\r\n4x', true, /^$/],
  ];
  for (const [what, request, endIt, answered] of cases) {
    await t.test(what, async () => {
      const { sid } = await handshake(server);
      const query = `EIO=4&transport=polling&sid=${sid}`;
      const held = fetch(eioUrl(server, query)).then((r) => r.text());
      await new Promise((r) => setTimeout(r, 100)); // let the poll be held
      const answer = await new Promise((resolve, reject) => {
        const conn = net.connect(server.port, '127.0.0.1', () => {
          conn.write(request(query));
          if (endIt) conn.end();
        });
        let text = '';
        conn.on('data', (d) => (text += d));
        conn.on('close', () => resolve(text));
        conn.on('error', reject);
      });
      assert.match(answer, answered);
      // Long before any ping timeout: the waiting poll gets the close, and the session is gone.
      assert.equal(await within(held, CLOSE_MS, 'the held poll answered'), '1');
      assert.deepEqual(await (await fetch(eioUrl(server, query))).json(), { code: 1, message: 'Session ID unknown' });
    });
  }
});

test('a body refused as too large is answered 413, and the client reads that answer while it still sends', async (t) => {
  const server = await startServer(['--max-payload', '1000']);
  t.after(() => server.stop());
  const { sid } = await handshake(server);
  const big = 16 * 1024 * 1024;
  const cases = [
    // [what, path, headers]
    ['a polling POST over the limit, all of it sent', `/socket.io/?EIO=4&transport=polling&sid=${sid}`, { 'Content-Length': big }],
    ['a request over the limit, all of it sent', '/anything', { 'Content-Length': big }],
    ['a chunked request that grows past the limit', '/anything', { 'Transfer-Encoding': 'chunked' }],
  ];
  for (const [what, target, headers] of cases) {
    await t.test(what, async () => {
      // A client that sends its whole body as fast as it can while it listens for the answer, as most do.
      const outcome = await new Promise((resolve) => {
        const req = http.request({ host: '127.0.0.1', port: server.port, method: 'POST', path: target, agent: false,
          headers: { 'Content-Type': 'text/plain', ...headers } });
        req.on('response', (res) => {
          let body = '';
          res.on('data', (d) => (body += d));
          res.on('end', () => resolve({ status: res.statusCode, body }));
          res.on('error', () => resolve({ status: res.statusCode, body, cutOff: true }));
        });
        req.on('error', (e) => resolve({ error: e.code || e.message }));
        const piece = Buffer.alloc(64 * 1024, 0x78);
        let sent = 0;
        const pump = () => {
          while (sent < big) {
            sent += piece.length;
            if (!req.write(piece)) return req.once('drain', pump);
          }
          req.end();
        };
        pump();
      });
      assert.equal(outcome.status, 413, JSON.stringify(outcome));
      assert.deepEqual(JSON.parse(outcome.body), { error: 'Request body too large' });
    });
  }
});

test('malformed WebSocket input closes only the offending connection', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const healthy = await connect(server.url, 'websocket');
  t.after(() => healthy.close());

  const cases = [
    ['unknown Engine.IO type', ['xyz']],
    ['empty text frame', ['']],
    ['unknown Socket.IO type', ['4abc']],
    ['broken JSON', ['40', '42["x"']],
    ['text while an attachment is awaited', ['40', '451-["echo",{"_placeholder":true,"num":0}]', '42["echo"]']],
    ['binary without a binary packet', ['40', Buffer.from([1, 2, 3])]],
    ['ping from the client', ['2']],
    ['invalid UTF-8', [{ text: Buffer.from([0x34, 0x32, 0xff, 0xfe]) }]],
    ['nesting too deep', ['40', '42' + '['.repeat(100000) + ']'.repeat(100000)]],
    ['event for a namespace never joined', ['40', '42/other,["echo"]']],
    ['placeholder out of range', ['40', '451-["echo",{"_placeholder":true,"num":7}]', Buffer.from([1])]],
  ];
  for (const [name, frames] of cases) {
    await t.test(name, async () => {
      const ws = await rawSocket(server);
      await ws.nextMessage(); // open
      for (const f of frames) {
        if (Buffer.isBuffer(f)) ws.send(f, { binary: true });
        else if (typeof f === 'object') ws.send(f.text, { binary: false });
        else ws.send(f);
      }
      await within(ws.closed, CLOSE_MS, 'closed');
      assert.deepEqual((await emitAck(healthy, 10000, 'echo', name)).args, [name]);
    });
  }

  await t.test('a client that vanishes in the middle of a message', async () => {
    const sock = net.connect(server.port, '127.0.0.1');
    await new Promise((r) => sock.once('connect', r));
    sock.write(
      'GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n' +
        'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
    );
    await new Promise((r) => sock.once('data', r)); // 101 and the open packet
    // A masked binary frame that announces 1 MiB, of which only a few bytes ever arrive.
    const header = Buffer.from([0x82, 0xff, 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 2, 3, 4]);
    sock.write(Buffer.concat([header, Buffer.alloc(1000, 9)]));
    await new Promise((r) => setTimeout(r, 50));
    sock.destroy();
    assert.deepEqual((await emitAck(healthy, 10000, 'echo', 'after vanish')).args, ['after vanish']);
  });

  await t.test('a frame announcing more than the limit is refused from its header', async () => {
    const ws = await rawSocket(server);
    await ws.nextMessage();
    // ws sends a genuine 201 MiB frame; the server closes with 1009 before reading it.
    ws.send(Buffer.alloc(201 * 1024 * 1024), { binary: true });
    assert.equal(await within(ws.closed, 60000, 'closed'), 1009);
  });

  assert.ok(server.alive());
});

test('heartbeat and connect timeouts', async (t) => {
  const server = await startServer(['--ping-interval', '200', '--ping-timeout', '300', '--connect-timeout', '500']);
  t.after(() => server.stop());

  await t.test('a connection that never answers pings is closed', async () => {
    const ws = await rawSocket(server);
    await ws.nextMessage();
    ws.send('40');
    assert.match(await ws.nextMessage(), /^40/);
    assert.equal(await ws.nextMessage(), '2');
    await within(ws.closed, CLOSE_MS, 'closed after the missed pong');
  });

  await t.test('a connection that answers pings stays', async () => {
    const ws = await rawSocket(server);
    await ws.nextMessage();
    ws.send('40');
    await ws.nextMessage();
    for (let i = 0; i < 5; i++) {
      assert.equal(await ws.nextMessage(), '2');
      ws.send('3');
    }
    ws.send('421["echo","alive"]');
    let m;
    do m = await ws.nextMessage();
    while (m === '2' && (ws.send('3'), true));
    assert.equal(m, '431["alive"]');
    ws.close();
  });

  await t.test('a session that joins no namespace is closed', async () => {
    const ws = await rawSocket(server);
    await ws.nextMessage();
    const pong = () => ws.send('3');
    ws.on('message', (d) => d.toString() === '2' && pong());
    await within(ws.closed, CLOSE_MS, 'closed after the connect timeout');
  });

  await t.test('a polling session that stops polling is forgotten', async () => {
    const { sid } = await handshake(server);
    let status;
    for (let i = 0; i < 50 && status !== 400; i++) {
      await new Promise((r) => setTimeout(r, 200));
      // Look without polling: a POST of a pong says whether the session still exists.
      const res = await fetch(eioUrl(server, `EIO=4&transport=polling&sid=${sid}`), { method: 'POST', body: '6' });
      status = res.status;
    }
    assert.equal(status, 400);
  });
});
