// Rooms and many connections through our Socket.IO layer with socket.io-client v4: room delivery to every
// member including the sender, leaving, cleanup when a connection closes, and 100 clients at once.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { MODES, startServer, connect, next, emitAck } = require('./support/socketio_server');

const ACK_MS = 10000;
const QUIET_MS = 500; // how long we listen to be sure a room message does not arrive

// Resolves with the payloads of `event` that `socket` receives within `ms`.
function collect(socket, event, ms) {
  const got = [];
  const on = (v) => got.push(v);
  socket.on(event, on);
  return new Promise((resolve) =>
    setTimeout(() => {
      socket.off(event, on);
      resolve(got);
    }, ms),
  );
}

test('room delivery', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const modes = Object.keys(MODES);
  const members = await Promise.all(modes.map((m) => connect(server.url, m)));
  const outsider = await connect(server.url, 'websocket');
  t.after(() => [...members, outsider].forEach((s) => s.close()));
  for (const s of members) assert.deepEqual((await emitAck(s, ACK_MS, 'join', 'room-1')).args, ['ok']);

  await t.test('every member gets it, the sender included, others not', async () => {
    const outsiderGot = collect(outsider, 'room_message', QUIET_MS);
    const received = members.map((s) => next(s, 'room_message'));
    assert.deepEqual((await emitAck(members[0], ACK_MS, 'to_room', 'room-1', { n: 1 })).args, ['ok']);
    for (const r of await Promise.all(received)) assert.deepEqual(r, [{ n: 1 }]);
    assert.deepEqual(await outsiderGot, []);
  });

  await t.test('a member that left gets nothing', async () => {
    await emitAck(members[1], ACK_MS, 'leave', 'room-1');
    const leftGot = collect(members[1], 'room_message', QUIET_MS);
    const others = [members[0], members[2]].map((s) => next(s, 'room_message'));
    await emitAck(outsider, ACK_MS, 'to_room', 'room-1', 'from outside');
    for (const r of await Promise.all(others)) assert.deepEqual(r, ['from outside']);
    assert.deepEqual(await leftGot, []);
  });

  await t.test('a closed connection leaves its rooms and its disconnect handler runs', async () => {
    const gone = members[2];
    const sid = gone.id;
    gone.close();
    await server.waitStdout(new RegExp(`^disconnect ${sid}$`));
    // A new connection is not in the room until it joins.
    const fresh = await connect(server.url, 'websocket');
    const freshGot = collect(fresh, 'room_message', QUIET_MS);
    const stillThere = next(members[0], 'room_message');
    await emitAck(members[0], ACK_MS, 'to_room', 'room-1', 'after close');
    assert.deepEqual(await stillThere, ['after close']);
    assert.deepEqual(await freshGot, []);
    fresh.close();
  });
});

test('100 clients at once', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const modes = Object.keys(MODES);
  const clients = await Promise.all(
    Array.from({ length: 100 }, (_, i) => connect(server.url, modes[i % modes.length])),
  );
  t.after(() => clients.forEach((c) => c.close()));
  assert.equal(new Set(clients.map((c) => c.id)).size, 100, 'ids are distinct');

  const echoes = await Promise.all(clients.map((c, i) => emitAck(c, ACK_MS, 'echo', i, c.id)));
  echoes.forEach((e, i) => assert.deepEqual(e.args, [i, clients[i].id]));

  await Promise.all(clients.map((c) => emitAck(c, ACK_MS, 'join', 'all')));
  const received = clients.map((c) => next(c, 'room_message'));
  await emitAck(clients[17], ACK_MS, 'to_room', 'all', 'to everyone');
  for (const r of await Promise.all(received)) assert.deepEqual(r, ['to everyone']);
});
