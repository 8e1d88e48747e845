// Resource limits: what a careless or hostile local client does costs that client its connection, never
// the server its memory, its threads or its other clients. Each case drives the real binary on loopback
// and checks the server's own figures from /proc with wide margins (what they catch is growth by
// gigabytes, not a few percent).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, connect, emitAck } = require('./support/socketio_server');
const { startKivoServer, SANITIZER } = require('./support/kivo_server');
const a = require('./support/abuse');

const { MiB } = a;
// Memory figures hold for release builds: a sanitizer build keeps freed memory in quarantine and adds
// shadow memory, so there only the behaviour is checked.
const checkMemory = SANITIZER === '';

// Resolves once `conn` has registered with `token` on the default namespace.
// Resolves with the Engine.IO id.
async function registerRaw(conn, token) {
  const { sid } = JSON.parse((await conn.next(/^0/)).slice(1));
  conn.text('40');
  await conn.next(/^40/);
  conn.text(`421${JSON.stringify(['register_client', { token }])}`);
  await conn.next(/^431/);
  return sid;
}

test('WebSocket messages hold memory for the bytes that arrived, within one shared budget', async (t) => {
  // Budget: twice the 8 MiB message limit.
  const server = await startServer(['--max-payload', String(8 * MiB), '--partial-timeout', '1500']);
  t.after(() => server.stop());
  const pid = server.child.pid;

  await t.test('frame headers announcing the largest message commit nothing', async () => {
    const big = await startServer();
    try {
      const before = a.status(big.child.pid).rss;
      const conns = [];
      for (let i = 0; i < 5; i++) {
        const c = await a.rawWebSocket(big.port);
        c.send(a.frame(a.OP.binary, Buffer.alloc(0), { length: 200 * MiB }));
        conns.push(c);
      }
      await a.sleep(500);
      if (checkMemory) assert.ok(a.status(big.child.pid).rss - before < 64 * MiB, 'resident memory grew by the announced sizes');
      for (const c of conns) c.socket.destroy();
    } finally {
      await big.stop();
    }
  });

  await t.test('past the budget a large message is refused with 1009; the others and later ones pass', async () => {
    const body = Buffer.alloc(6 * MiB, 7);
    const senders = [];
    for (let i = 0; i < 2; i++) {
      const c = await a.rawWebSocket(server.port);
      await c.next(/^0/);
      c.text('40');
      await c.next(/^40/);
      c.text(`451-${JSON.stringify(['no_ack', { _placeholder: true, num: 0 }])}`);
      c.send(a.frame(a.OP.binary, Buffer.alloc(0), { length: 8 * MiB }));
      senders.push(c);
    }
    // Each sends 6 of its 8 MiB (what the bytes unmask to does not matter).
    for (const c of senders) c.socket.write(body);
    await a.sleep(300);
    const third = await a.rawWebSocket(server.port);
    third.send(a.frame(a.OP.binary, Buffer.alloc(4 * MiB, 1)));
    assert.equal(await within(third.closed, 5000, 'the third connection to close'), 1009);
    // The first two finish their messages and are still served.
    for (const c of senders) c.socket.write(Buffer.alloc(2 * MiB, 7));
    await a.sleep(200);
    for (const c of senders) assert.equal(c.socket.destroyed, false);
    for (const c of senders) c.socket.destroy();
    const client = await connect(server.url, 'websocket');
    const r = await emitAck(client, 10000, 'echo', Buffer.alloc(7 * MiB, 3));
    assert.equal(r.err, null);
    assert.equal(r.args[0].length, 7 * MiB);
    client.close();
  });

  await t.test('a frame that stops arriving half-way is dropped with its connection', async () => {
    const c = await a.rawWebSocket(server.port);
    c.send(a.frame(a.OP.binary, Buffer.alloc(0), { length: 4 * MiB }));
    c.socket.write(Buffer.alloc(1000));
    assert.equal(await within(c.closed, 8000, 'the stalled connection to close'), 1008);
    await server.waitStderr(/message stopped arriving half-way/);
  });

  await t.test('a binary event whose attachments stop arriving is dropped with its connection', async () => {
    const c = await a.rawWebSocket(server.port);
    await c.next(/^0/);
    c.text('40');
    await c.next(/^40/);
    const placeholders = Array.from({ length: 1000 }, (_, num) => ({ _placeholder: true, num }));
    c.text(`451000-${JSON.stringify(['echo', placeholders])}`);
    for (let i = 0; i < 3; i++) c.send(a.frame(a.OP.binary, Buffer.alloc(MiB)));
    assert.notEqual(await a.closedWithin(c.socket, 8000), null, 'the connection stayed open');
    await server.waitStderr(/attachments of a binary event stopped arriving/);
  });

  await t.test('attachments awaiting their event count against the budget', async () => {
    const c = await a.rawWebSocket(server.port);
    await c.next(/^0/);
    c.text('40');
    await c.next(/^40/);
    // Each attachment alone is small; together they pass the 16 MiB budget.
    const placeholders = Array.from({ length: 30 }, (_, num) => ({ _placeholder: true, num }));
    c.text(`4530-${JSON.stringify(['echo', placeholders])}`);
    for (let i = 0; i < 30 && !c.socket.destroyed; i++) c.send(a.frame(a.OP.binary, Buffer.alloc(MiB)));
    assert.notEqual(await a.closedWithin(c.socket, 8000), null, 'the connection stayed open');
    await server.waitStderr(/pass the memory budget/);
  });

  if (checkMemory) assert.ok(a.status(pid).rss < 512 * MiB);
});

function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

test('a client that does not read what it is sent loses its connection, not the server its memory', async (t) => {
  await t.test('pings without reading get one pending pong, not a queue of them', async () => {
    const server = await startServer();
    try {
      const pid = server.child.pid;
      const before = a.status(pid).rss;
      const c = await a.rawWebSocket(server.port, { read: false });
      const batch = Buffer.concat(Array(512).fill(a.frame(a.OP.ping, Buffer.alloc(125, 1))));
      const end = Date.now() + 2000;
      while (Date.now() < end && !c.socket.destroyed) {
        if (!c.socket.write(batch)) await new Promise((r) => { c.socket.once('drain', r); setTimeout(r, 50); });
      }
      if (checkMemory) assert.ok(a.status(pid).rss - before < 256 * MiB, `resident memory grew by ${(a.status(pid).rss - before) / MiB} MiB`);
      c.socket.destroy();
    } finally {
      await server.stop();
    }
  });

  // The backlog must outgrow the bound while the bridge keeps up with its own copies, which takes the
  // relay speed of a release build.
  const slowConsumer = SANITIZER ? { skip: `needs the relay speed of a release build (${SANITIZER} sanitizer)` } : {};
  await t.test('a registered window that stops reading is closed as a slow consumer and can come back', slowConsumer, async () => {
    const server = await startKivoServer({ prefix: 'kivo-limits' });
    try {
      const pid = server.child.pid;
      const before = a.status(pid).rss;
      const stuck = await a.rawWebSocket(server.port);
      const stuckSid = await registerRaw(stuck, server.token);
      stuck.socket.pause();
      stuck.socket.removeAllListeners('data');

      const bridge = await connect(server.url, 'websocket');
      assert.equal((await emitAck(bridge, 5000, 'register_client', { token: server.token })).args[0], 'ok');
      const text = 'x'.repeat(1000);
      // The bridge is a member of the room too: it keeps up with its own copies (at most 2000 behind),
      // so only the stuck window falls behind.
      let received = 0;
      bridge.on('transcript_partial', () => received++);
      let sent = 0;
      const end = Date.now() + 30000;
      while (!/slow consumer/.test(server.stderr) && Date.now() < end) {
        if (sent - received < 2000) {
          for (let i = 0; i < 500; i++) bridge.emit('bridge_interim', { text });
          sent += 500;
        }
        await a.sleep(1);
      }
      // The server drops it without a close handshake; the client sees the connection end.
      stuck.socket.resume();
      assert.notEqual(await a.closedWithin(stuck.socket, 10000), null, 'the stuck window is still connected');
      if (checkMemory) assert.ok(a.status(pid).rss - before < 400 * MiB);
      await a.sleep(200);
      const lines = server.stderr.split('\n').filter((l) => /slow consumer/.test(l));
      assert.deepEqual(lines.map((l) => l.includes(stuckSid)), [true], server.stderr);
      assert.equal(bridge.connected, true);

      const again = await connect(server.url, 'websocket');
      assert.equal((await emitAck(again, 5000, 'register_client', { token: server.token })).args[0], 'ok');
      again.close();
      bridge.close();
    } finally {
      await server.close();
    }
  });
});
