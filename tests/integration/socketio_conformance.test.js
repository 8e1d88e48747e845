// The conformance server: Socket.IO namespaces "/" and "/custom" with their auth echo, message echo and
// acknowledgement, and with --engine-only a bare Engine.IO echo of text and binary messages.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const WebSocket = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));
const { MODES, startServer, next, emitAck, io } = require('./support/socketio_server');

test('Socket.IO conformance server', async (t) => {
  const server = await startServer([], 'socketio-conformance-server');
  t.after(() => server.stop());
  for (const mode of Object.keys(MODES)) {
    await t.test(mode, async () => {
      // The listener is in place before connecting: "auth" follows the CONNECT answer at once.
      const socket = io(server.url, { ...MODES[mode], reconnection: false, forceNew: true, auth: { token: '123' } });
      const [a] = await next(socket, 'auth');
      assert.deepEqual(a, { token: '123' });
      const back = next(socket, 'message-back');
      socket.emit('message', 1, '2', { 3: [true] }, Buffer.from([1, 2, 3]));
      const args = await back;
      assert.deepEqual(args.slice(0, 3), [1, '2', { 3: [true] }]);
      assert.deepEqual([...args[3]], [1, 2, 3]);
      assert.deepEqual((await emitAck(socket, 10000, 'message-with-ack', 'a', Buffer.from([9]))).args, [
        'a',
        Buffer.from([9]),
      ]);
      socket.close();

      const custom = io(`${server.url}/custom`, { ...MODES[mode], reconnection: false, forceNew: true });
      assert.deepEqual(await next(custom, 'auth'), [{}]);
      custom.close();
    });
  }
});

test('Engine.IO echo server', async (t) => {
  const server = await startServer(['--engine-only'], 'socketio-conformance-server');
  t.after(() => server.stop());

  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/engine.io/?EIO=4&transport=websocket`);
  const messages = [];
  const got = (n) =>
    new Promise((resolve) => {
      const check = () => (messages.length >= n ? resolve(messages.slice(0, n)) : setTimeout(check, 10));
      check();
    });
  ws.on('message', (d, isBinary) => {
    const m = isBinary ? d : d.toString();
    if (m === '2') ws.send('3');
    else messages.push(m);
  });
  await new Promise((r) => ws.once('open', r));
  const open = JSON.parse((await got(1))[0].slice(1));
  assert.equal(open.pingInterval, 300);
  assert.equal(open.pingTimeout, 200);
  assert.equal(open.maxPayload, 1000000);
  ws.send('4hello');
  ws.send(Buffer.from([1, 2, 3, 4]));
  const [, text, bin] = await got(3);
  assert.equal(text, '4hello');
  assert.deepEqual([...bin], [1, 2, 3, 4]);
  ws.close();

  const res = await fetch(`${server.url}/engine.io/?EIO=4&transport=polling`);
  const { sid } = JSON.parse((await res.text()).slice(1));
  const url = `${server.url}/engine.io/?EIO=4&transport=polling&sid=${sid}`;
  assert.equal(await (await fetch(url, { method: 'POST', body: '4hello\x1e4€\x1ebAQIDBA==' })).text(), 'ok');
  assert.equal(await (await fetch(url)).text(), '4hello\x1e4€\x1ebAQIDBA==');
});

test('Engine.IO echo server: a polling body over the payload limit is refused and ends its session', async (t) => {
  // Timers long enough that the session cannot end by a missed pong first, however slow the build.
  const server = await startServer(['--engine-only', '--ping-interval', '60000', '--ping-timeout', '60000'], 'socketio-conformance-server');
  t.after(() => server.stop());
  const res = await fetch(`${server.url}/engine.io/?EIO=4&transport=polling`);
  const { sid } = JSON.parse((await res.text()).slice(1));
  const url = `${server.url}/engine.io/?EIO=4&transport=polling&sid=${sid}`;
  const big = await fetch(url, { method: 'POST', body: '4' + 'x'.repeat(1000001) });
  assert.equal(big.status, 413);
  assert.equal((await fetch(url)).status, 400);
});
