// Binary payloads through our Socket.IO layer with socket.io-client v4: 1 MiB in every transport mode and
// 100 MiB over WebSocket, in both directions, and messages over the payload limit refused without
// reaching a handler while other connections go on.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { MODES, startServer, connect, next, emitAck } = require('./support/socketio_server');

const MiB = 1024 * 1024;
const ACK_MS = 120000; // 100 MiB through a debug or sanitizer build can take a while

// The pattern the server's make_binary writes: byte i is i % 251.
function pattern(n) {
  const b = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i++) b[i] = i % 251;
  return b;
}

function randomBytes(n) {
  const b = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i += 4) b.writeUInt32LE((Math.random() * 0x100000000) >>> 0, Math.min(i, n - 4));
  return b;
}

test('binary payloads', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  const sizes = { polling: [MiB], websocket: [MiB, 100 * MiB], upgrade: [MiB] };
  for (const mode of Object.keys(MODES)) {
    await t.test(mode, async (t) => {
      const socket = await connect(server.url, mode);
      t.after(() => socket.close());

      for (const size of sizes[mode]) {
        await t.test(`${size / MiB} MiB to the server and back`, async () => {
          const data = randomBytes(size);
          const { err, args } = await emitAck(socket, ACK_MS, 'echo', 'label', data, { nested: data.subarray(0, 10) });
          assert.equal(err, null);
          assert.equal(args[0], 'label');
          assert.ok(Buffer.isBuffer(args[1]));
          assert.ok(args[1].equals(data), 'echoed bytes differ');
          assert.ok(args[2].nested.equals(data.subarray(0, 10)));
        });

        await t.test(`${size / MiB} MiB from the server`, async () => {
          const { err, args } = await emitAck(socket, ACK_MS, 'make_binary', size);
          assert.equal(err, null);
          assert.equal(args[0].length, size);
          assert.ok(args[0].equals(pattern(size)), 'bytes from the server differ');
        });
      }

      // Queued frames go out together, small ones copied into one buffer with their headers and large
      // payloads written from where they are. Events whose attachments mix the two, around the size where
      // one turns into the other, must arrive with every attachment whole and in its place.
      await t.test('attachments of mixed sizes arrive whole and in order', async () => {
        const crypto = require('node:crypto');
        const groups = [
          [1, 16383, 16384, 16385, 70000, 3, 0, 200000],
          [16385, 5, 2, 1, 40000, 16384, 7, 1],
        ];
        const sent = groups.map((sizes) => sizes.map((n) => crypto.randomBytes(n)));
        const got = new Map();
        const all = new Promise((resolve) => {
          const on = (label, ...rest) => {
            got.set(label, rest);
            if (got.size === sent.length) {
              socket.off('echoed', on);
              resolve();
            }
          };
          socket.on('echoed', on);
        });
        sent.forEach((values, i) => socket.emit('emit_back', `group ${i}`, 'x'.repeat(16380), ...values, 'y'.repeat(20000)));
        await all;
        sent.forEach((values, i) => {
          const args = got.get(`group ${i}`);
          assert.equal(args.length, values.length + 2);
          assert.equal(args[0], 'x'.repeat(16380));
          values.forEach((v, k) => assert.ok(Buffer.isBuffer(args[k + 1]) && args[k + 1].equals(v), `group ${i} #${k}`));
          assert.equal(args.at(-1), 'y'.repeat(20000));
        });
      });

      await t.test('binary in an emitted event', async () => {
        const got = next(socket, 'echoed');
        socket.emit('emit_back', Buffer.from([0, 1, 2, 255]), 'text');
        const [bytes, text] = await got;
        assert.deepEqual([...bytes], [0, 1, 2, 255]);
        assert.equal(text, 'text');
      });
    });
  }
});

// Attachment counts, placeholder numbers and ack ids of two and three digits, both ways, in the root and in
// another namespace. socket.io-client's decoder refuses a packet of more than ten attachments (or a list
// of more than a hundred values) by default and drops the connection, whichever server sent it: these
// clients raise those limits, so that what is checked is what our server sends.
test('events with many binary arguments', async (t) => {
  const parser = require('socket.io-parser');
  class ManyAttachments extends parser.Decoder {
    constructor() {
      super({ maxAttachments: 1000, maxPayloadElements: 1000 });
    }
  }
  const lenient = { Encoder: parser.Encoder, Decoder: ManyAttachments };
  const server = await startServer();
  t.after(() => server.stop());

  const counts = [1, 10, 11, 12, 100];
  for (const mode of Object.keys(MODES)) {
    for (const nsp of ['', '/other']) {
      await t.test(`${mode} ${nsp || '/'}`, async (t) => {
        const socket = await connect(server.url + nsp, mode, { parser: lenient });
        t.after(() => socket.close());
        // Each argument distinct in length and bytes, so one out of its place shows.
        const args = (n) => Array.from({ length: n }, (_, i) => Buffer.alloc(i + 1, (i * 7 + n) & 0xff));
        const round = async (when) => {
          for (const n of counts) {
            const sent = args(n);
            const { err, args: got } = await emitAck(socket, 20000, 'echo', 'head', ...sent, { last: sent[n - 1] });
            assert.equal(err, null, `${n} binary arguments, ${when}`);
            assert.equal(got.length, n + 2);
            assert.equal(got[0], 'head');
            sent.forEach((b, i) => assert.ok(Buffer.isBuffer(got[i + 1]) && got[i + 1].equals(b), `${n} args, #${i}, ${when}`));
            assert.ok(got[n + 1].last.equals(sent[n - 1]));
          }
        };
        await round('one-digit ack ids');
        // Ack ids past 100.
        for (let i = 0; i < 100; i++) assert.equal((await emitAck(socket, 10000, 'echo', i)).err, null);
        await round('three-digit ack ids');
        assert.ok(socket.connected);
      });
    }
  }
});

test('messages over the payload limit are refused', async (t) => {
  const limit = 1000000;
  const server = await startServer(['--max-payload', String(limit)]);
  t.after(() => server.stop());
  const bystander = await connect(server.url, 'websocket');
  t.after(() => bystander.close());

  for (const mode of Object.keys(MODES)) {
    await t.test(mode, async () => {
      const socket = await connect(server.url, mode);
      const closed = next(socket, 'disconnect', 20000);
      // Within the limit (polling carries binary as base64, a third larger): handled.
      const within = mode === 'polling' ? Math.floor(limit * 0.7) : limit - 1000;
      assert.equal((await emitAck(socket, 10000, 'echo', Buffer.alloc(within))).err, null);
      // Over it: the connection ends, no handler runs, no acknowledgement comes.
      const over = emitAck(socket, 20000, 'echo', Buffer.alloc(limit + 1));
      const [reason] = await closed;
      assert.match(reason, /transport (close|error)/);
      assert.ok((await over).err instanceof Error);
      socket.close();
      // The other connection is unaffected.
      assert.deepEqual((await emitAck(bystander, 10000, 'echo', mode)).args, [mode]);
    });
  }
});
