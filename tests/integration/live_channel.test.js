// The live channel end to end: client trust, the bridge relay and dictation ownership on the real server,
// driven by the reference socket.io-client.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startServer, sleep, SERVER_BIN } = require('./live_support');

const skip = fs.existsSync(SERVER_BIN) ? false : `no server binary at ${SERVER_BIN}`;
const DENIED_LINE = '[register_client] denied: invalid token';
const RELEASE_LINE = 'KIVO Voice 자격 반환 — 다른 창이 이어받습니다';

describe('live channel', { skip }, () => {
  let server;
  const open = [];
  const track = (c) => (open.push(c), c);
  // Each waits for the connection's own connect line, so later log checks see only their own lines.
  const connected = async (c) => (await server.waitForLine(`[SOCKET] Client connected: ${c.id}`), track(c));
  const connect = async () => connected(await server.connect());
  const trusted = async () => connected(await server.trustedClient());

  // Closes `clients` and waits until the server has handled each disconnect, so the process-wide
  // dictation record is settled before the next case.
  async function closeAll(clients) {
    const ids = clients.map((c) => c.id);
    clients.forEach((c) => c.close());
    for (const id of ids) await server.waitForLine(`Client disconnected: ${id}`);
  }

  // Every log line written before this call's fence handler ran is in `server.lines` when it returns:
  // the fence's own line comes after them on standard output.
  let fenceNo = 0;
  async function logFence(client) {
    const text = `fence-${++fenceNo}`;
    await client.ack('save_transcript_chunk', { text });
    await server.waitForLine(`Received chunk: ${text}`);
  }

  before(async () => {
    server = await startServer();
  });
  after(async () => {
    open.forEach((c) => c.close());
    await server.close();
  });

  test('connect is logged; a client presenting the right token is trusted, twice without harm', async () => {
    const c = await connect();
    await server.waitForLine(`[SOCKET] Client connected: ${c.id}`);
    const deniedBefore = server.count(DENIED_LINE);
    assert.deepEqual((await c.ack('register_client', { token: server.token })).args, ['ok']);
    assert.deepEqual((await c.ack('register_client', { token: server.token, extra: 1 })).args, ['ok']);
    const other = await trusted();
    assert.deepEqual((await c.ack('bridge_transcript', { text: 'twice' })).args, ['ok']);
    await other.waitForEvent('transcript_final');
    // Joined once: one relay per member, even after two registrations.
    await logFence(c);
    assert.deepEqual(c.received('transcript_final'), [[{ text: 'twice' }]]);
    assert.equal(server.count(DENIED_LINE), deniedBefore);
  });

  test('wrong tokens are denied with a log line and give no trust', async () => {
    const cases = [
      ['a wrong token', (t) => [{ token: t.replace(/./, (ch) => (ch === 'a' ? 'b' : 'a')) }]],
      ['the token in upper case', (t) => [{ token: t.toUpperCase() }]],
      ['the token with a suffix', (t) => [{ token: `${t}0` }]],
      ['an empty token', () => [{ token: '' }]],
      ['a number', () => [{ token: 12345 }]],
      ['the token inside a list', (t) => [{ token: [t] }]],
      ['no token field', () => [{}]],
      ['a text payload', (t) => [t]],
      ['a null payload', () => [null]],
    ];
    for (const [name, payload] of cases) {
      const c = await connect();
      const before = server.count(DENIED_LINE);
      assert.deepEqual((await c.ack('register_client', ...payload(server.token))).args, ['denied'], name);
      await server.waitForLine(DENIED_LINE, before + 1);
      assert.deepEqual((await c.ack('bridge_transcript', { text: 'x' })).args, ['denied'], name);
      c.close();
    }
  });

  test('a trusted connection stays trusted after presenting a wrong token', async () => {
    const c = await trusted();
    assert.deepEqual((await c.ack('register_client', { token: 'nope' })).args, ['denied']);
    assert.deepEqual((await c.ack('bridge_transcript', { text: 'still trusted' })).args, ['ok']);
    await c.waitForEvent('transcript_final');
  });

  test('untrusted senders are refused silently and nothing reaches the room', async () => {
    const member = await trusted();
    const stranger = await connect();
    const marker = 'from-a-stranger';
    for (const [event, payload] of [
      ['bridge_transcript', [{ text: marker }]],
      ['bridge_interim', [{ text: marker }]],
      ['bridge_error', [{ stage: marker, message: marker }]],
      ['stop_bridge', []],
      ['claim_kivovoice', [{ cv: true }]],
    ]) {
      const expected = event === 'claim_kivovoice' ? [{ granted: false }] : ['denied'];
      assert.deepEqual((await stranger.ack(event, ...payload)).args, expected, event);
    }
    await logFence(member);
    assert.equal(server.lines.filter((l) => l.includes(marker) || l === 'Stopping Bridge...').length, 0);
    assert.deepEqual(member.events, []);
    assert.deepEqual(stranger.events, []);
  });

  test('relays reach every trusted member, the sender included, and no other connection', async () => {
    const sender = await trusted();
    const members = [sender, await trusted(), await trusted()];
    const stranger = await connect();

    const final = await sender.ack('bridge_transcript', { text: '환자 혈압 120', confidence: 0.9 });
    assert.deepEqual(final.args, ['ok']);
    await server.waitForLine('[SOCKET] bridge_transcript event received: {"text": "환자 혈압 120", "confidence": 0.9}');
    await server.waitForLine('[SOCKET] Bridge Transcript: 환자 혈압 120');

    assert.deepEqual((await sender.ack('bridge_interim', { text: '환자' })).args, []);
    assert.deepEqual((await sender.ack('bridge_error', { stage: 'microphone', message: 'denied by user' })).args, ['ok']);
    await server.waitForLine('[SOCKET] bridge_error: stage=microphone message=denied by user');
    assert.deepEqual((await members[1].ack('stop_bridge')).args, []);
    await server.waitForLine('Stopping Bridge...');

    for (const m of members) {
      assert.deepEqual(await m.waitForEvent('transcript_final'), [[{ text: '환자 혈압 120' }]]);
      assert.deepEqual(await m.waitForEvent('transcript_partial'), [[{ text: '환자' }]]);
      assert.deepEqual(await m.waitForEvent('bridge_error'), [[{ stage: 'microphone', message: 'denied by user' }]]);
      assert.deepEqual(await m.waitForEvent('stop_command'), [[]]);
    }
    await logFence(sender);
    assert.deepEqual(stranger.events, []);
  });

  test('payload edge cases', async () => {
    const c = await trusted();
    const stranger = await connect();
    const cases = [
      // [name, client, event, payload, acknowledgement ('none' for none), relays expected, log lines expected]
      ['final text empty', c, 'bridge_transcript', [{ text: '' }], [], [],
        ['[SOCKET] bridge_transcript event received: {"text": ""}']],
      ['final text missing', c, 'bridge_transcript', [{ other: 1 }], [], [],
        ['[SOCKET] bridge_transcript event received: {"other": 1}']],
      ['final payload not a map', c, 'bridge_transcript', ['just text'], 'none', [],
        ['[SOCKET] bridge_transcript event received: "just text"']],
      ['final without payload', c, 'bridge_transcript', [], 'none', [], []],
      ['interim text empty', c, 'bridge_interim', [{ text: '' }], [], [], []],
      ['interim payload not a map', c, 'bridge_interim', [7], 'none', [], []],
      ['error with a null payload', c, 'bridge_error', [null], ['ok'],
        [['bridge_error', { stage: 'unknown', message: '' }]], ['[SOCKET] bridge_error: stage=unknown message=']],
      ['error with stage only', c, 'bridge_error', [{ stage: 'recognition' }], ['ok'],
        [['bridge_error', { stage: 'recognition', message: '' }]], ['[SOCKET] bridge_error: stage=recognition message=']],
      ['error with a text payload', c, 'bridge_error', ['oops'], 'none', [], []],
      ['error without payload', c, 'bridge_error', [], 'none', [], []],
      ['stop with a payload', c, 'stop_bridge', [{}], 'none', [], []],
      ['register without payload', stranger, 'register_client', [], 'none', [], []],
      ['chunk from an untrusted sender', stranger, 'save_transcript_chunk', [{ text: 'chunk text' }], [], [],
        ['Received chunk: chunk text']],
      ['chunk with an empty text', stranger, 'save_transcript_chunk', [{ text: '' }], [], [], []],
      ['chunk payload not a map', stranger, 'save_transcript_chunk', ['x'], 'none', [], []],
    ];
    for (const [name, client, event, payload, expectedAck, relays, lines] of cases) {
      const logStart = server.lines.length;
      c.events = [];
      const answer = expectedAck === 'none' ? await client.noAck(event, ...payload) : await client.ack(event, ...payload);
      if (expectedAck === 'none') assert.equal(answer.none, true, name);
      else assert.deepEqual(answer.args, expectedAck, name);
      await logFence(c);
      const logged = server.lines.slice(logStart).filter((l) => !l.startsWith('Received chunk: fence-'));
      assert.deepEqual(logged, lines, name);
      assert.deepEqual(c.events.map((e) => [e.event, ...e.args]), relays, name);
    }
  });

  test('client values cannot add lines to the log and are cut to a bounded length', async () => {
    const c = await trusted();
    const stranger = await connect();
    const big = 'x'.repeat(20 * 1024 * 1024);
    const long = 'x'.repeat(2 * 1024 * 1024);
    const kept = 'x'.repeat(1000);
    const cases = [
      // [name, client, event, payload, log lines expected]
      ['chunk forging a line', stranger, 'save_transcript_chunk', { text: 'a\n[SOCKET] Client connected: forged' },
        ['Received chunk: a\\n[SOCKET] Client connected: forged']],
      ['chunk with CR, ESC and a line separator', stranger, 'save_transcript_chunk', { text: 'a\r\x1b[2K\u2028b' },
        ['Received chunk: a\\r\\x1b[2K\\u2028b']],
      ['chunk of 20 MB', stranger, 'save_transcript_chunk', { text: big },
        [`Received chunk: ${kept}… [20971520 characters]`]],
      ['final text with a line end', c, 'bridge_transcript', { text: 'one\ntwo' },
        ['[SOCKET] bridge_transcript event received: {"text": "one\\ntwo"}', '[SOCKET] Bridge Transcript: one\\ntwo']],
      ['final text of 2 MB', c, 'bridge_transcript', { text: long },
        [`[SOCKET] bridge_transcript event received: {"text": "${kept.slice(10)}… [2097164 characters]`,
          `[SOCKET] Bridge Transcript: ${kept}… [2097152 characters]`]],
      ['error texts with line ends', c, 'bridge_error', { stage: 's\nforged', message: 'm\u0085forged' },
        ['[SOCKET] bridge_error: stage=s\\nforged message=m\\u0085forged']],
    ];
    for (const [name, client, event, payload, lines] of cases) {
      const logStart = server.lines.length;
      // 20 MB through a sanitizer build takes a while.
      assert.equal((await client.ackWithin(120000, event, payload)).none, undefined, name);
      await logFence(c);
      const logged = server.lines.slice(logStart).filter((l) => !l.startsWith('Received chunk: fence-'));
      assert.deepEqual(logged, lines, name);
    }
  });

  test('a closed trusted connection leaves the trusted set; reconnecting starts untrusted', async () => {
    const c = await trusted();
    const id = c.id;
    c.close();
    await server.waitForLine(`Client disconnected: ${id}`);
    const again = await connect();
    assert.notEqual(again.id, id);
    assert.deepEqual((await again.ack('bridge_transcript', { text: 'x' })).args, ['denied']);
  });

  describe('dictation ownership', () => {
    const G = { granted: true };
    const R = { granted: false };
    // Each scenario runs on fresh connections A and B (trusted) and U (untrusted), from free dictation.
    // A step is [actor, event, payload list, expected acknowledgement]; `revoked` gives how many
    // kivovoice_revoked notices each actor has at the end.
    const scenarios = [
      {
        name: 'a flagged claim displaces a plain holder, who is told and cannot take it back',
        steps: [
          ['A', 'claim_kivovoice', [], G],
          ['A', 'claim_kivovoice', [{ cv: false }], G],
          ['B', 'claim_kivovoice', [{ cv: true }], G],
          ['A', 'claim_kivovoice', [], R],
          ['A', 'claim_kivovoice', [{ cv: true }], R],
          ['U', 'release_kivovoice', [], 'ok'],
          ['A', 'release_kivovoice', [], 'ok'],
          ['A', 'claim_kivovoice', [{ cv: true }], R],
          ['B', 'release_kivovoice', ['ignored'], 'ok'],
          ['A', 'claim_kivovoice', [], G],
        ],
        revoked: { A: 1, B: 0, U: 0 },
      },
      {
        name: 'a flagged holder keeps dictation against every claim',
        steps: [
          ['A', 'claim_kivovoice', [{ cv: 'yes' }], G],
          ['B', 'claim_kivovoice', [{ cv: true }], R],
          ['B', 'claim_kivovoice', [], R],
          ['U', 'claim_kivovoice', [{ cv: true }], R],
          ['A', 'claim_kivovoice', [{ cv: 2 }], G],
          ['B', 'claim_kivovoice', [{ cv: 1 }], R],
        ],
        revoked: { A: 0, B: 0, U: 0 },
      },
      {
        name: 'a holder claiming again without the flag becomes displaceable',
        steps: [
          ['A', 'claim_kivovoice', [{ cv: true }], G],
          ['A', 'claim_kivovoice', [null], G],
          ['B', 'claim_kivovoice', [{ cv: true }], G],
          ['B', 'claim_kivovoice', [{ cv: true }], G],
        ],
        revoked: { A: 1, B: 0, U: 0 },
      },
      ...[false, 0, null, ''].map((cv) => ({
        name: `cv ${JSON.stringify(cv)} is no flag`,
        steps: [
          ['A', 'claim_kivovoice', [{ cv }], G],
          ['B', 'claim_kivovoice', [{ cv }], R],
          ['B', 'claim_kivovoice', [{ cv: 'x' }], G],
        ],
        revoked: { A: 1, B: 0, U: 0 },
      })),
      {
        name: 'untrusted connections are never granted; payloads that are not maps go unanswered',
        steps: [
          ['U', 'claim_kivovoice', [], R],
          ['A', 'claim_kivovoice', ['text'], 'none'],
          ['A', 'claim_kivovoice', [[1]], 'none'],
          ['A', 'claim_kivovoice', [{}, {}], 'none'],
          ['A', 'release_kivovoice', [1, 2], 'none'],
          ['B', 'claim_kivovoice', [{ cv: 0 }], G],
          ['A', 'claim_kivovoice', [''], R],
        ],
        revoked: { A: 0, B: 0, U: 0 },
      },
    ];

    for (const s of scenarios) {
      test(s.name, async () => {
        const actors = { A: await trusted(), B: await trusted(), U: await connect() };
        for (const [who, event, payload, expected] of s.steps) {
          const label = `${who} ${event} ${JSON.stringify(payload)}`;
          if (expected === 'none') {
            assert.equal((await actors[who].noAck(event, ...payload)).none, true, label);
          } else {
            assert.deepEqual((await actors[who].ack(event, ...payload)).args, [expected], label);
          }
        }
        for (const [who, n] of Object.entries(s.revoked)) {
          if (n > 0) await actors[who].waitForEvent('kivovoice_revoked', n);
          else await sleep(100);
          assert.deepEqual(actors[who].received('kivovoice_revoked'), Array(n).fill([{}]), `${who} notices`);
        }
        await closeAll(Object.values(actors));
      });
    }

    test("the holder's disconnect frees dictation, logged before its disconnect line", async () => {
      const a = await trusted();
      const b = await trusted();
      const bystander = await trusted();
      assert.deepEqual((await a.ack('claim_kivovoice', { cv: true })).args, [G]);
      assert.deepEqual((await b.ack('claim_kivovoice', { cv: true })).args, [R]);
      const releasesBefore = server.count(RELEASE_LINE);
      const id = a.id;
      a.close();
      const disconnectAt = await server.waitForLine(`Client disconnected: ${id}`);
      assert.equal(server.count(RELEASE_LINE), releasesBefore + 1);
      assert.equal(server.lines[disconnectAt - 1], RELEASE_LINE);
      assert.deepEqual((await b.ack('claim_kivovoice')).args, [G]);

      // A connection that held nothing closes without the release line.
      const bystanderId = bystander.id;
      bystander.close();
      await server.waitForLine(`Client disconnected: ${bystanderId}`);
      assert.equal(server.count(RELEASE_LINE), releasesBefore + 1);
      assert.deepEqual(b.events, []);
      await closeAll([b]);
    });

    test('two flagged claims at the same moment: exactly one is granted', async () => {
      const clients = [];
      for (let i = 0; i < 8; i++) clients.push(await trusted());
      const answers = await Promise.all(clients.map((c) => c.ack('claim_kivovoice', { cv: true })));
      assert.equal(answers.filter((a) => a.args[0].granted).length, 1);
      await closeAll(clients);
    });
  });

  test('GET /bridge carries the current token; the Socket.IO client is served beside it', async () => {
    const res = await fetch(`${server.url}/bridge`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^text\/html; charset=utf-8/);
    const html = await res.text();
    assert.ok(html.includes(`content="${server.token}"`));
    assert.ok(!html.includes('{{'));
    const js = await fetch(`${server.url}/bridge/socket.io.min.js`);
    assert.equal(js.status, 200);
    assert.match(js.headers.get('content-type'), /^application\/javascript/);
    assert.ok((await js.text()).length > 1000);
  });
});

describe('trust across a restart', { skip }, () => {
  test("the previous start's token is refused; the page carries the new one", async () => {
    const server = await startServer();
    try {
      const old = server.token;
      const c = await server.trustedClient();
      c.close();
      await server.stop();
      await server.start();
      assert.notEqual(server.token, old);
      const stale = await server.connect();
      assert.deepEqual((await stale.ack('register_client', { token: old })).args, ['denied']);
      assert.deepEqual((await stale.ack('bridge_interim', { text: 'x' })).args, ['denied']);
      assert.deepEqual((await stale.ack('register_client', { token: server.token })).args, ['ok']);
      stale.close();
      const html = await (await fetch(`${server.url}/bridge`)).text();
      assert.ok(html.includes(server.token) && !html.includes(old));
    } finally {
      await server.close();
    }
  });
});
