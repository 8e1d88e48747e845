// Resource limits: what a careless or hostile local client does costs that client its connection, never
// the server its memory, its threads or its other clients. Each case drives the real binary on loopback
// and checks the server's own figures from /proc with wide margins (what they catch is growth by
// gigabytes, not a few percent).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, connect, emitAck } = require('./support/socketio_server');
const {
  BUILD_DIR, KIVO_SERVER, SANITIZER, WINDOWS_BUILD, ServerProcess, freePort, startKivoServer, tempDir, waitFor,
} = require('./support/kivo_server');
const { startFakeCloud } = require('./support/fake_cloud');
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

  await t.test('a half-sent message gives its budget back as soon as its client disconnects', async () => {
    // Its own server: the partial timeout must not be what frees the budget.
    const slow = await startServer(['--max-payload', String(8 * MiB), '--partial-timeout', '30000']);
    try {
      // Two clients each send 7 of 8 MiB, which is the whole budget, and go away.
      for (let k = 0; k < 2; k++) {
        const c = await a.rawWebSocket(slow.port);
        c.send(a.frame(a.OP.binary, Buffer.alloc(0), { length: 8 * MiB }));
        c.socket.write(Buffer.alloc(7 * MiB));
        await a.sleep(200);
        c.socket.destroy();
      }
      await a.sleep(300);
      const c = await a.rawWebSocket(slow.port);
      await c.next(/^0/);
      c.text('40');
      await c.next(/^40/);
      c.text(`451-${JSON.stringify(['no_ack', { _placeholder: true, num: 0 }])}`);
      c.send(a.frame(a.OP.binary, Buffer.alloc(6 * MiB, 1)));
      c.text(`421${JSON.stringify(['echo', 'after'])}`);
      assert.equal(await c.next(/^431/), '431["after"]');
      c.socket.destroy();
    } finally {
      await slow.stop();
    }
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

// Windows has no limit on a process's open descriptors (ulimit -n) for the server to keep within: its
// connection bound is not taken from one, and under Wine such a limit binds Wine, not the program.
const descriptorLimit = WINDOWS_BUILD ? { skip: 'Windows has no form of a limit on open descriptors (ulimit -n)' } : {};

// A program of the build under `ulimit` settings (e.g. "-n 200"); resolves with {proc, port}.
async function startLimited(limits, exe, args, readyLine) {
  const proc = new ServerProcess('/bin/sh', ['-c', `ulimit ${limits} && exec "$0" "$@"`, exe, ...args], {
    env: { ...process.env, NEXT_API_URL: 'http://127.0.0.1:9/x' },
  });
  const line = await proc.waitStdout(readyLine, 30000).catch(async (e) => {
    await proc.kill();
    throw e;
  });
  return { proc, line };
}

test('HTTP requests hold memory for the bytes that arrived', async (t) => {
  const server = await startKivoServer({ prefix: 'kivo-limits' });
  t.after(() => server.close());
  const pid = server.child.pid;

  await t.test('a Content-Length of 200 MiB with 10 bytes sent reserves nothing', async () => {
    const before = a.status(pid).vsize;
    const socks = [];
    for (let i = 0; i < 200; i++) {
      const s = await a.tcp(server.port);
      s.on('error', () => {});
      s.write('POST /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\n' +
        'Content-Length: 209715200\r\n\r\n0123456789');
      socks.push(s);
    }
    await a.sleep(300);
    const growth = a.status(pid).vsize - before;
    for (const s of socks) s.destroy();
    if (checkMemory) assert.ok(growth < 1024 * MiB, `address space grew by ${growth / MiB} MiB`);
  });

  await t.test('a polling body of noop packets costs about its size, not 55 times it', async () => {
    const sid = await a.pollingHandshake(server.port);
    const body = '6\x1e'.repeat(10 * 1000 * 1000 - 1) + '6';
    const before = a.status(pid).rss;
    assert.ok(a.resetPeak(pid));
    const r = await a.pollingPost(server.port, sid, body);
    assert.equal(r.status, 200);
    const ratio = (a.status(pid).hwm - before) / body.length;
    if (checkMemory) assert.ok(ratio < 5, `peak memory grew by ${ratio.toFixed(1)}x the body`);
  });
});

test('connections cannot be held open to starve the server', async (t) => {
  await t.test('idle connections are closed and new clients get in, without the accept loop spinning', descriptorLimit, async () => {
    // 250 idle connections against 200 descriptors: the connection limit keeps descriptors free, heads
    // not sent within 10 s close the idle ones, and the waiting client is served after them.
    const port = await freePort();
    const dataDir = tempDir('kivo-limits');
    const { proc } = await startLimited('-n 200', KIVO_SERVER, ['--port', String(port), '--data-dir', dataDir],
      /^\[Config\]/);
    try {
      await waitFor(async () => (await a.timedGet(port, '/', 1000)).status === 200, 'the server', 10000);
      const idle = [];
      for (let i = 0; i < 250; i++) {
        const s = await a.tcp(port);
        s.on('error', () => {});
        idle.push(s);
      }
      // A keep-alive connection that goes quiet after its answer is closed as well.
      const keepAlive = await a.tcp(port);
      const pid = proc.child.pid;
      const cpu = a.cpuSeconds(pid);
      const t0 = Date.now();
      await a.sleep(2000);
      const cores = (a.cpuSeconds(pid) - cpu) / ((Date.now() - t0) / 1000);
      assert.ok(cores < 0.3, `${cores.toFixed(2)} cores while the connections are held`);
      const partial = idle[0];
      partial.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n'); // a head that never ends
      assert.notEqual(await a.closedWithin(partial, 15000), null, 'a head that never ends kept its connection');
      const served = await waitFor(async () => {
        const r = await a.timedGet(port, '/', 3000);
        return r.status === 200 && r;
      }, 'a new client to be served', 20000);
      assert.equal(served.status, 200);
      assert.notEqual(await a.closedWithin(keepAlive, 15000), null, 'an idle connection was held');
      for (const s of idle) s.destroy();
      assert.ok(proc.errLines.filter((l) => /connections open, the most allowed/.test(l)).length >= 1);
    } finally {
      await proc.kill();
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });

  // UBSan's vptr check makes a pipe to test that a vtable is readable, and takes a virtual call for a
  // fault when no descriptor is left: out of descriptors, the ASan+UBSan build reports what is none.
  const noDescriptors = SANITIZER === 'address' ? { skip: 'UBSan needs a free descriptor for its vptr check' } : descriptorLimit;
  await t.test('out of descriptors, waiting connections are refused without spinning, logged once', noDescriptors, async () => {
    const exe = path.join(BUILD_DIR, 'socketio-test-server');
    const { proc, line } = await startLimited('-n 64', exe, ['--port', '0', '--max-connections', '100000'],
      /^listening on \d+$/);
    try {
      const port = Number(line.split(' ')[2]);
      const socks = [];
      for (let i = 0; i < 100; i++) {
        const s = await a.tcp(port).catch(() => null);
        if (s) {
          s.on('error', () => {});
          socks.push(s);
        }
      }
      const pid = proc.child.pid;
      const cpu = a.cpuSeconds(pid);
      const t0 = Date.now();
      await a.sleep(2000);
      const cores = (a.cpuSeconds(pid) - cpu) / ((Date.now() - t0) / 1000);
      assert.ok(cores < 0.3, `${cores.toFixed(2)} cores while out of descriptors`);
      assert.equal(proc.errLines.filter((l) => /out of file descriptors/.test(l)).length, 1, proc.stderr);
      for (const s of socks) s.destroy();
      await waitFor(async () => (await a.timedGet(port, '/socket.io/?EIO=4&transport=polling', 2000)).status === 200,
        'a client to be served once descriptors are free', 10000);
    } finally {
      await proc.kill();
    }
  });

  await t.test('a body that stops arriving is dropped with its connection', async () => {
    const server = await startServer(['--body-idle-timeout', '1000']);
    try {
      const s = await a.tcp(server.port);
      s.write('POST /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n42');
      assert.notEqual(await a.closedWithin(s, 8000), null, 'the stalled body kept its connection');
    } finally {
      await server.stop();
    }
  });
});

// Sanitizers reserve terabytes of address space for their shadow memory and cannot start under a limit.
const addressLimit = SANITIZER ? { skip: `a ${SANITIZER} sanitizer build cannot run under an address-space limit` }
  // Windows has no per-process limit on address space, and Wine itself cannot start under one.
  : WINDOWS_BUILD ? { skip: 'Windows has no form of an address-space limit (ulimit -v); Wine cannot start under one' } : {};
test('a message whose memory cannot be had closes its connection; the process goes on', addressLimit, async () => {
  const exe = path.join(BUILD_DIR, 'socketio-test-server');
  // 1 GiB of address space; two 600 MiB messages cannot both be held, one can (whatever the allocator
  // reserves besides: glibc's heaps take 64 MiB of address space each, jemalloc's far less).
  const each = 600 * MiB;
  const { proc, line } = await startLimited('-v 1048576', exe, ['--port', '0', '--max-payload', String(2 * each)],
    /^listening on \d+$/);
  try {
    const port = Number(line.split(' ')[2]);
    const conns = [];
    for (let k = 0; k < 2; k++) {
      const c = await a.rawWebSocket(port);
      await c.next(/^0/);
      c.text('40');
      await c.next(/^40/);
      c.text(`451-${JSON.stringify(['no_ack', { _placeholder: true, num: 0 }])}`);
      c.send(a.frame(a.OP.binary, Buffer.alloc(0), { length: each }));
      conns.push(c);
    }
    const chunk = Buffer.alloc(2 * MiB);
    for (let i = 0; i < each / chunk.length && !conns.every((c) => c.socket.destroyed); i++) {
      for (const c of conns) {
        if (!c.socket.destroyed && !c.socket.write(chunk)) {
          await new Promise((r) => { c.socket.once('drain', r); setTimeout(r, 200); });
        }
      }
    }
    const codes = await Promise.all(conns.map((c) => within(c.closed, 10000, 'a close').catch(() => null)));
    assert.ok(codes.includes(1011), `close codes ${codes}`);
    assert.ok(proc.alive());
    const client = await connect(`http://127.0.0.1:${port}`, 'websocket');
    assert.deepEqual((await emitAck(client, 5000, 'echo', 'still here')).args, ['still here']);
    client.close();
  } finally {
    await proc.kill();
  }
});

test('requests waiting on a cloud that never answers hold a bounded number of threads', async () => {
  const cloud = await startFakeCloud();
  cloud.setDefault('/api/auth/me', { hang: true });
  const server = await startKivoServer({
    prefix: 'kivo-limits',
    env: { NEXT_API_URL: cloud.url('/api/corvana/soap'), AUTH_ME_URL: cloud.url('/api/auth/me') },
  });
  try {
    const pid = server.child.pid;
    const answers = [];
    for (let i = 0; i < 100; i++) {
      answers.push(server.get('/history', { Authorization: `Bearer limits-${i}` }).catch((e) => ({ status: 0, error: e })));
    }
    await waitFor(() => cloud.calls('/api/auth/me').length >= 16, 'the cloud calls', 10000);
    await a.sleep(1000);
    const { threads } = a.status(pid);
    assert.ok(threads < 70, `${threads} threads`);
    assert.equal((await a.timedGet(server.port, '/', 5000)).status, 200);
    cloud.reset(); // the held calls fail now
    const statuses = (await Promise.all(answers)).map((r) => r.status);
    const busy = statuses.filter((s) => s === 503).length;
    assert.ok(busy >= 50, `statuses ${statuses}`);
    // The held calls fail (401); the waiting ones reach the cloud, which answers again after the reset.
    assert.ok(statuses.every((s) => [503, 401, 200].includes(s)), `statuses ${statuses}`);
    assert.ok(cloud.calls('/api/auth/me').length <= 32);
  } finally {
    await server.close();
    await cloud.close();
  }
});

test('two 100 MB uploads are decoded off the I/O threads: other clients are still answered', async () => {
  const server = await startKivoServer({ prefix: 'kivo-limits' });
  try {
    const uploads = await Promise.all([0, 1].map(() => a.pollingUploader(server.port, 100 * 1000 * 1000)));
    let done = 0;
    const finished = uploads.map((u) => u.go().then(() => done++));
    const lat = await a.probeLatency(server.port, { everyMs: 10, ms: 60000, until: () => done === 2 });
    await Promise.all(finished);
    assert.equal(lat.failed, 0);
    // Decoding on an I/O thread held other requests for 650 ms and more; the margin is for a loaded machine.
    // Timings hold for release builds; a sanitizer build runs several times slower.
    if (!SANITIZER) assert.ok(lat.max < 400, `GET / took up to ${lat.max.toFixed(1)} ms`);
  } finally {
    await server.close();
  }
});

test("a flood of events whose handlers block is read at their pace: memory stays bounded, others are served", async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const pid = server.child.pid;
  const pad = 'p'.repeat(8000);
  // Each event is handled in 1 ms, four at a time; the client sends them many times faster.
  const sleepEvent = (id) => `42${id}${JSON.stringify(['sleep', 1, pad])}`;

  // Another client, its event and a GET / answered throughout (generous bounds: what they catch is a
  // server that stopped answering, not a slow one).
  async function others(until) {
    const client = await connect(server.url, 'websocket');
    try {
      for (let i = 0; !until(); i++) {
        assert.deepEqual((await emitAck(client, 10000, 'echo', `ping ${i}`)).args, [`ping ${i}`]);
        assert.notEqual((await a.timedGet(server.port, '/', 10000)).status, 0);
        await a.sleep(100);
      }
    } finally {
      client.close();
    }
  }

  async function flood(send, ms) {
    const before = a.status(pid).rss;
    let peak = before;
    const end = Date.now() + ms;
    const sampler = setInterval(() => { peak = Math.max(peak, a.status(pid).rss); }, 50);
    try {
      await Promise.all([send(() => Date.now() > end), others(() => Date.now() > end)]);
    } finally {
      clearInterval(sampler);
    }
    return peak - before;
  }

  await t.test('over WebSocket', async () => {
    const c = await a.rawWebSocket(server.port);
    await c.next(/^0/);
    c.text('40');
    await c.next(/^40/);
    let sent = 0;
    const growth = await flood(async (done) => {
      while (!done()) {
        const batch = Buffer.concat(Array.from({ length: 50 }, () => a.frame(a.OP.text, Buffer.from(sleepEvent(sent++)))));
        if (!c.socket.write(batch)) {
          await new Promise((r) => { c.socket.once('drain', r); setTimeout(r, 200); });
        }
      }
    }, 3000);
    if (checkMemory) assert.ok(growth < 64 * MiB, `resident memory grew by ${(growth / MiB).toFixed(0)} MiB`);
    // Every event was read and handled, none dropped, and the connection is still served.
    const slept = () => c.messages.filter((m) => typeof m === 'string' && /^43\d+\["slept"\]$/.test(m)).length;
    await waitFor(() => slept() === sent, `${sent} acknowledgements`, 60000);
    c.text(`42${sent}${JSON.stringify(['echo', 'last'])}`);
    await c.next(new RegExp(`^43${sent}\\["last"\\]`));
    c.socket.destroy();
  });

  await t.test('over long-polling', async () => {
    const sid = await a.pollingHandshake(server.port);
    await a.pollingPost(server.port, sid, '40');
    const body = Array.from({ length: 200 }, (_, i) => sleepEvent(i)).join('\x1e');
    let posts = 0;
    const growth = await flood(async (done) => {
      while (!done()) {
        const r = await a.pollingPost(server.port, sid, body);
        assert.equal(r.status, 200);
        posts++;
      }
    }, 3000);
    if (checkMemory) assert.ok(growth < 64 * MiB, `resident memory grew by ${(growth / MiB).toFixed(0)} MiB`);
    assert.ok(posts >= 1);
  });
});
