// Events and acknowledgements through our Socket.IO layer with socket.io-client v4, in every transport
// mode: acknowledgements with values, with an empty list, and none at all; refused payload counts,
// unknown events and failing handlers; the connect handler's place before events; concurrency.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { MODES, startServer, connect, emitAck } = require('./support/socketio_server');
const { WINDOWS_BUILD } = require('./support/kivo_server');

// Under Wine a polling round trip can take longer than the first handlers' 100 ms, so there the other
// connection's answer may follow the first few of the flood; held up behind the flood, it would come last.
const OTHER_WITHIN = WINDOWS_BUILD ? 10 : 1;

// Long enough for any real acknowledgement on a loaded machine; a missing one simply takes this long.
const ACK_MS = 10000;
// How long we wait to be sure an acknowledgement does not come.
const NO_ACK_MS = 600;

test('acknowledgements', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  for (const mode of Object.keys(MODES)) {
    await t.test(mode, async (t) => {
      const socket = await connect(server.url, mode);
      t.after(() => socket.close());

      await t.test('values come back as sent', async () => {
        const payload = [1, 'zwei', { drei: [true, null, 3.5] }, '한국어 ✓', []];
        const { err, args } = await emitAck(socket, ACK_MS, 'echo', ...payload);
        assert.equal(err, null);
        assert.deepEqual(args, payload);
      });

      await t.test('an empty acknowledgement has no arguments', async () => {
        const { err, args } = await emitAck(socket, ACK_MS, 'empty_ack', 'x');
        assert.equal(err, null);
        assert.deepEqual(args, []);
      });

      await t.test('no acknowledgement at all', async () => {
        const { err } = await emitAck(socket, NO_ACK_MS, 'no_ack', 'x');
        assert.ok(err instanceof Error, 'expected the client-side timeout');
      });

      await t.test('a handler taking no payload', async () => {
        assert.deepEqual((await emitAck(socket, ACK_MS, 'no_payload')).args, ['ok']);
      });

      await t.test('refused events leave the connection open', async () => {
        const refused = await Promise.all([
          emitAck(socket, NO_ACK_MS, 'throws', 1),
          emitAck(socket, NO_ACK_MS, 'no_such_event', 1),
          emitAck(socket, NO_ACK_MS, 'sleep'), // too few values
          emitAck(socket, NO_ACK_MS, 'no_payload', 'extra'), // too many
        ]);
        for (const r of refused) assert.ok(r.err instanceof Error);
        assert.ok(socket.connected);
        assert.deepEqual((await emitAck(socket, ACK_MS, 'echo', 'still here')).args, ['still here']);
      });

      await t.test('events of one connection run concurrently', async () => {
        const order = [];
        const slow = emitAck(socket, ACK_MS, 'sleep', 700).then(() => order.push('slow'));
        const fast = emitAck(socket, ACK_MS, 'echo', 'fast').then(() => order.push('fast'));
        await Promise.all([slow, fast]);
        assert.deepEqual(order, ['fast', 'slow']);
      });
    });
  }

  await t.test('refusals are written to standard error', async () => {
    await server.waitStderr(/"throws" failed: test failure/);
    await server.waitStderr(/unhandled event "no_such_event"/);
    await server.waitStderr(/"no_payload" .* 1 payload values not handled/);
  });
});

test('events wait until the connect handler has run', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  for (const mode of Object.keys(MODES)) {
    const socket = await connect(server.url, mode, { auth: { slow_connect_ms: 300 } });
    const { err, args } = await emitAck(socket, ACK_MS, 'connected');
    socket.close();
    assert.equal(err, null);
    assert.deepEqual(args, [true], mode);
  }
});

test("one connection's flood of blocking events does not hold up another connection", async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  for (const mode of Object.keys(MODES)) {
    const flooder = await connect(server.url, mode);
    const other = await connect(server.url, mode);
    const order = [];
    // Sixty handlers that block for 100 ms each: only a few of them take workers at a time, the rest wait
    // in their own connection's turn instead of ahead of the other connection's event.
    const flood = Array.from({ length: 60 }, () =>
      emitAck(flooder, ACK_MS * 3, 'sleep', 100).then(() => order.push('flood')),
    );
    await new Promise((r) => setTimeout(r, 20));
    const quick = emitAck(other, ACK_MS, 'echo', 'quick').then(() => order.push('other'));
    await Promise.all([...flood, quick]);
    flooder.close();
    other.close();
    assert.ok(order.indexOf('other') < OTHER_WITHIN, `${mode}: ${order.indexOf('other')}`);
    assert.equal(order.length, 61);
  }
});

test('namespaces', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  for (const mode of Object.keys(MODES)) {
    const other = await connect(`${server.url}/other`, mode);
    assert.deepEqual((await emitAck(other, ACK_MS, 'echo', 'other ns')).args, ['other ns']);
    other.close();
    await assert.rejects(connect(`${server.url}/nowhere`, mode), /Invalid namespace/);
  }
});
