// Resource limits under a careless or hostile local client: each scenario runs against a fresh kivo-server
// of the build in KIVO_BUILD_DIR (default build/release) and prints one figure beside its target. Run it
// on two builds (e.g. before and after a change) to compare them.
//
//   node bench/limits_bench.js [scenario ...]     scenarios: headers pings stuck noops content_length
//                                                 descriptors uploads ws_uploads attachments gated
//                                                 soap_body nl_body text_save soap_waiting
//                                                 playback_unread nl_gone
// (the parser's and the keyword match's growth with their input: bench/search_work_bench.cpp)
//                                                 (default: all)
'use strict';

const path = require('node:path');
const fs = require('node:fs');
const support = path.join(__dirname, '..', 'tests', 'integration', 'support');
const {
  KivoServer, ServerProcess, KIVO_SERVER, freePort, tempDir, waitFor,
} = require(path.join(support, 'kivo_server'));
const { startFakeCloud } = require(path.join(support, 'fake_cloud'));
const a = require(path.join(support, 'abuse'));
const { io } = require(path.join(__dirname, '..', 'node_modules', 'socket.io-client'));
const { makeRecords, jwt } = require(path.join(support, 'records'));

const MiB = a.MiB;
const mb = (bytes) => `${(bytes / MiB).toFixed(1)} MiB`;

async function withServer(env, fn) {
  const server = new KivoServer({ env, prefix: 'kivo-limits-bench' });
  await server.start();
  try {
    return await fn(server, server.child.pid);
  } finally {
    await server.kill();
    await server.close().catch(() => {});
  }
}

// kivo-server under `ulimit -n nofile`.
async function withLimitedServer(nofile, fn) {
  const dataDir = tempDir('kivo-limits-bench');
  const port = await freePort();
  const proc = new ServerProcess('/bin/sh', ['-c', `ulimit -n ${nofile} && exec "$0" "$@"`, KIVO_SERVER,
    '--port', String(port), '--data-dir', dataDir], { env: { ...process.env, NEXT_API_URL: 'http://127.0.0.1:9/x' } });
  try {
    await proc.waitStdout(/^\[Config\]/, 30000);
    await waitFor(async () => (await a.timedGet(port, '/', 1000)).status === 200, 'server', 10000);
    return await fn(port, proc.child.pid);
  } finally {
    await proc.kill();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

// Two 100 MB uploads made by `uploader`, each from a process of its own, while another client GETs / every
// 10 ms: the slowest answer is the figure.
function uploadsBy(uploader) {
  return withServer({}, async (server) => {
    const kids = await Promise.all([0, 1].map(() => uploader(server.port, 100 * 1000 * 1000)));
    let done = 0;
    const finished = kids.map((k) => k.go().then(() => done++));
    const lat = await a.probeLatency(server.port, { everyMs: 10, ms: 30000, until: () => done === 2 });
    await Promise.all(finished);
    return {
      figure: `GET / p99 ${lat.p99.toFixed(1)} ms, max ${lat.max.toFixed(1)} ms (${lat.count} requests)`,
      target: 'every one under 50 ms', pass: lat.max < 50,
    };
  });
}

const scenarios = {
  // Five WebSocket connections each send only the 14-byte header of a 200 MiB binary frame.
  async headers() {
    return withServer({}, async (server, pid) => {
      const before = a.status(pid).rss;
      const conns = [];
      for (let i = 0; i < 5; i++) {
        const c = await a.rawWebSocket(server.port);
        c.send(a.frame(a.OP.binary, Buffer.alloc(0), { length: 200 * MiB }));
        conns.push(c);
      }
      await a.sleep(3000);
      const growth = a.status(pid).rss - before;
      for (const c of conns) c.socket.destroy();
      return { figure: `RSS +${mb(growth)}`, target: 'under 64 MiB', pass: growth < 64 * MiB };
    });
  },

  // One connection sends 125-byte pings for 5 s and never reads.
  async pings() {
    return withServer({}, async (server, pid) => {
      const before = a.status(pid).rss;
      const c = await a.rawWebSocket(server.port, { read: false });
      const ping = a.frame(a.OP.ping, Buffer.alloc(125, 1));
      const batch = Buffer.concat(Array(512).fill(ping));
      const end = Date.now() + 5000;
      let peak = 0;
      while (Date.now() < end && !c.socket.destroyed) {
        if (!c.socket.write(batch)) await new Promise((r) => { c.socket.once('drain', r); setTimeout(r, 50); });
        peak = Math.max(peak, a.status(pid).rss - before);
      }
      peak = Math.max(peak, a.status(pid).rss - before);
      c.socket.destroy();
      return { figure: `RSS +${mb(peak)}`, target: 'under 256 MiB', pass: peak < 256 * MiB };
    });
  },

  // A registered window stops reading (it pongs blindly every 10 s) while the bridge relays 1 KB texts
  // for 15 s.
  async stuck() {
    return withServer({}, async (server, pid) => {
      const before = a.status(pid).rss;
      const stuck = await a.rawWebSocket(server.port);
      await stuck.next(/^0/);
      stuck.text('40');
      await stuck.next(/^40/);
      stuck.text(`42${JSON.stringify(['register_client', { token: server.token }])}`);
      await a.sleep(300);
      stuck.socket.pause();
      stuck.socket.removeAllListeners('data');
      const pong = setInterval(() => stuck.text('3'), 10000);
      const bridge = io(server.url, { transports: ['websocket'], reconnection: false, forceNew: true });
      await new Promise((r) => bridge.once('connect', r));
      await new Promise((r) => bridge.emit('register_client', { token: server.token }, r));
      const text = 'x'.repeat(1000);
      const end = Date.now() + 15000;
      let peak = 0;
      let sent = 0;
      while (Date.now() < end) {
        for (let i = 0; i < 200; i++) bridge.emit('bridge_interim', { text });
        sent += 200;
        await new Promise((r) => setImmediate(r));
        if (sent % 10000 === 0) peak = Math.max(peak, a.status(pid).rss - before);
      }
      peak = Math.max(peak, a.status(pid).rss - before);
      clearInterval(pong);
      const closed = /slow consumer/.test(server.stderr);
      stuck.socket.destroy();
      bridge.close();
      return {
        figure: `RSS +${mb(peak)} after ${sent} relays; stuck window ${closed ? 'closed as a slow consumer' : 'still open'}`,
        target: 'under 400 MiB', pass: peak < 400 * MiB,
      };
    });
  },

  // One long-polling POST of 20 MB made of noop packets.
  async noops() {
    return withServer({}, async (server, pid) => {
      const sid = await a.pollingHandshake(server.port);
      const body = '6\x1e'.repeat(10 * 1000 * 1000 - 1) + '6';
      const before = a.status(pid).rss;
      a.resetPeak(pid);
      const r = await a.pollingPost(server.port, sid, body);
      const ratio = (a.status(pid).hwm - before) / body.length;
      return { figure: `peak RSS +${ratio.toFixed(2)}x the body (answer ${r.status})`, target: 'at most 5x', pass: ratio <= 5 };
    });
  },

  // 1000 connections each announce a 200 MiB body and send 10 bytes.
  async content_length() {
    return withServer({}, async (server, pid) => {
      const before = a.status(pid).vsize;
      const socks = [];
      for (let i = 0; i < 1000; i++) {
        const s = await a.tcp(server.port);
        s.on('error', () => {});
        s.write(`POST /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 209715200\r\n\r\n0123456789`);
        socks.push(s);
      }
      await a.sleep(1000);
      const growth = a.status(pid).vsize - before;
      for (const s of socks) s.destroy();
      return { figure: `address space +${mb(growth)}`, target: 'follows the bytes received (10 KB)', pass: growth < 256 * MiB };
    });
  },

  // 1,100 idle connections against a descriptor limit of 1024.
  async descriptors() {
    return withLimitedServer(1024, async (port, pid) => {
      const socks = [];
      for (let i = 0; i < 1100; i++) {
        try {
          const s = await a.tcp(port, 500);
          s.on('error', () => {});
          socks.push(s);
        } catch {
          break;
        }
      }
      await a.sleep(500);
      const cpu0 = a.cpuSeconds(pid);
      const t0 = Date.now();
      await a.sleep(5000);
      const cores = (a.cpuSeconds(pid) - cpu0) / ((Date.now() - t0) / 1000);
      const start = Date.now();
      let served = null;
      while (Date.now() - start < 20000) {
        const r = await a.timedGet(port, '/', 2000);
        if (r.status === 200) {
          served = Date.now() - start;
          break;
        }
      }
      for (const s of socks) s.destroy();
      return {
        figure: `${cores.toFixed(2)} cores while held; a new client served ${served === null ? 'not within 20 s' : `after ${(served / 1000).toFixed(1)} s`}`,
        target: 'under 0.3 of a core', pass: cores < 0.3,
      };
    });
  },

  // Two 100 MB long-polling POSTs of one event each, while another client GETs / every 10 ms. The uploads
  // run in processes of their own, so that making and sending their bodies never stalls the prober.
  uploads() {
    return uploadsBy(a.pollingUploader);
  },

  // The same over WebSocket: two 100 MB text frames.
  ws_uploads() {
    return uploadsBy(a.webSocketUploader);
  },

  // An event announcing 1000 attachments, then three large frames, then nothing.
  async attachments() {
    return withServer({}, async (server) => {
      const c = await a.rawWebSocket(server.port);
      await c.next(/^0/);
      c.text('40');
      await c.next(/^40/);
      const placeholders = Array.from({ length: 1000 }, (_, num) => ({ _placeholder: true, num }));
      c.text(`451000-${JSON.stringify(['bench_parts', placeholders])}`);
      for (let i = 0; i < 3; i++) c.send(a.frame(a.OP.binary, Buffer.alloc(4 * MiB)));
      const ms = await a.closedWithin(c.socket, 90000);
      c.socket.destroy();
      return { figure: ms === null ? 'still open after 90 s' : `dropped after ${(ms / 1000).toFixed(1)} s`, target: 'dropped after a deadline', pass: ms !== null };
    });
  },

  // 400 gated requests while the cloud accepts connections and never answers.
  async gated() {
    const cloud = await startFakeCloud();
    cloud.setDefault('/api/auth/me', { hang: true });
    try {
      return await withServer({ NEXT_API_URL: cloud.url('/api/corvana/soap'), AUTH_ME_URL: cloud.url('/api/auth/me') },
        async (server, pid) => {
          const socks = [];
          for (let i = 0; i < 400; i++) {
            const s = await a.tcp(server.port);
            s.on('error', () => {});
            s.write(`GET /history HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t${i}\r\n\r\n`);
            socks.push(s);
          }
          await a.sleep(3000);
          const st = a.status(pid);
          const fds = a.descriptors(pid);
          const probe = await a.timedGet(server.port, '/', 5000);
          for (const s of socks) s.destroy();
          return {
            figure: `${st.threads} threads, ${fds} descriptors; GET / ${probe.status ? `${probe.ms.toFixed(1)} ms` : 'failed'}`,
            target: 'bounded threads', pass: st.threads < 100,
          };
        });
    } finally {
      await cloud.close();
    }
  },
};

const SOAP_PATH = '/api/corvana/soap';
const OWNER = 7;
const authorized = { Authorization: `Bearer ${jwt(OWNER)}`, 'Content-Type': 'application/json' };

// A clinic's text of about `bytes` bytes: Hangul and ASCII, so that JSON with every non-ASCII character
// escaped is about twice its size.
function clinicText(bytes) {
  const unit = '환자 두통 호소, BP 120/80. ';
  return unit.repeat(Math.ceil(bytes / Buffer.byteLength(unit)));
}

// kivo-server beside a fake cloud that writes a short note (after `delayMs`) and accepts every token.
async function withCloud(delayMs, fn) {
  const cloud = await startFakeCloud();
  cloud.setDefault(SOAP_PATH, { json: { soap_note: 'S: 두통' }, delayMs });
  try {
    return await withServer({ NEXT_API_URL: cloud.url(SOAP_PATH) }, (server, pid) => fn(server, pid, cloud));
  } finally {
    await cloud.close();
  }
}

// The peak resident growth while `run` sends a body of `bytes`, as a multiple of it.
async function peakRatio(pid, bytes, run) {
  const before = a.status(pid).rss;
  a.resetPeak(pid);
  const answer = await run();
  return { ratio: (a.status(pid).hwm - before) / bytes, answer };
}

// A request whose body is the JSON of {field: a text of `bytes`}: the peak beside its body.
function bodyScenario(route, field, bytes, extra = {}) {
  return withCloud(0, async (server, pid) => {
    const body = JSON.stringify({ ...extra, [field]: clinicText(bytes) });
    const size = Buffer.byteLength(body);
    const { ratio, answer } = await peakRatio(pid, size, () => server.send('POST', route, authorized, body));
    return { figure: `peak RSS +${ratio.toFixed(2)}x the ${mb(size)} body (answer ${answer.status})`, target: 'about 2x', pass: ratio <= 2.5 };
  });
}

Object.assign(scenarios, {
  // /generate_soap with a 100 MiB context.
  soap_body() {
    return bodyScenario('/generate_soap', 'context', 100 * MiB, { transcript: '머리가 아파요' });
  },

  // A natural-language search with a 100 MiB query.
  nl_body() {
    return bodyScenario('/insight/nl-search', 'query', 100 * MiB);
  },

  // A 100 MiB transcript saved over Socket.IO.
  async text_save() {
    return withServer({}, async (server, pid) => {
      const c = io(server.url, { transports: ['websocket'], reconnection: false, forceNew: true });
      await new Promise((r) => c.once('connect', r));
      await new Promise((r) => c.emit('register_client', { token: server.token }, r));
      const payload = { owner_token: jwt(OWNER), text: clinicText(100 * MiB) };
      const size = Buffer.byteLength(JSON.stringify(payload));
      const saved = new Promise((r) => c.once('save_status', r));
      const { ratio, answer } = await peakRatio(pid, size, async () => {
        await new Promise((r) => c.emit('save_session', payload, r));
        return saved;
      });
      c.close();
      return { figure: `peak RSS +${ratio.toFixed(2)}x the ${mb(size)} message (${answer.status})`, target: 'about 2x', pass: ratio <= 2.5 };
    });
  },

  // Twelve /generate_soap calls of 50 MiB each while the cloud takes 20 s to answer: what the server holds
  // while they wait, beside the incoming budget (twice the 200 MiB body limit).
  async soap_waiting() {
    return withCloud(20000, async (server, pid, cloud) => {
      const body = JSON.stringify({ transcript: clinicText(50 * MiB), context: '' });
      const before = a.status(pid).rss;
      const answers = Array.from({ length: 12 }, () => server.send('POST', '/generate_soap', authorized, body));
      await a.sleep(12000);
      const held = a.status(pid).rss - before;
      const statuses = (await Promise.all(answers)).map((r) => r.status);
      const count = (s) => statuses.filter((x) => x === s).length;
      return {
        figure: `RSS +${mb(held)} while waiting; answers ${[...new Set(statuses)].map((x) => `${count(x)}x ${x}`).join(', ')}`,
        target: 'within the 400 MiB budget', pass: held < 450 * MiB,
      };
    });
  },

  // Sixteen playbacks of a 150 MiB recording whose clients read nothing.
  async playback_unread() {
    return withCloud(0, async (server, pid) => {
      const [rec] = makeRecords(server.dataDir, [{ owner: OWNER, text: 'x', audio: [{ ext: '.wav', data_b64: Buffer.alloc(150 * MiB, 7).toString('base64') }] }]);
      const before = a.status(pid).rss;
      const socks = [];
      for (let i = 0; i < 16; i++) {
        const s = await a.tcp(server.port);
        s.on('error', () => {});
        s.pause();
        s.write(`GET /insight/audio/${rec.id} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${authorized.Authorization}\r\n\r\n`);
        socks.push(s);
      }
      await a.sleep(8000);
      const held = a.status(pid).rss - before;
      const probe = await a.timedGet(server.port, '/', 5000);
      for (const s of socks) s.destroy();
      return {
        figure: `RSS +${mb(held)} held; GET / ${probe.status ? `${probe.ms.toFixed(1)} ms` : 'failed'}`,
        target: 'the send windows, under 64 MiB', pass: held < 64 * MiB,
      };
    });
  },

  // A natural-language search for a 1.4 MB query of distinct words over 200 records, whose client leaves
  // after 2 s: the CPU burnt in the next 10 s.
  async nl_gone() {
    const cloud = await startFakeCloud();
    cloud.setDefault('/api/corvana/insight-query', { status: 404, body: '' });
    try {
      return await withServer({ NEXT_API_URL: cloud.url(SOAP_PATH) }, async (server, pid) => {
        makeRecords(server.dataDir, Array.from({ length: 200 }, () => ({ owner: OWNER, text: clinicText(20000) })));
        let query = '';
        for (let i = 0; query.length < 1400 * 1000; i++) query += `word${i} `;
        const body = JSON.stringify({ query });
        const s = await a.tcp(server.port);
        s.on('error', () => {});
        s.write(`POST /insight/nl-search HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${authorized.Authorization}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
        await a.sleep(2000);
        s.destroy();
        const cpu0 = a.cpuSeconds(pid);
        await a.sleep(10000);
        const burnt = a.cpuSeconds(pid) - cpu0;
        return { figure: `${burnt.toFixed(2)} CPU-seconds after the client left`, target: 'under 1', pass: burnt < 1 };
      });
    } finally {
      await cloud.close();
    }
  },
});

async function main() {
  const names = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(scenarios);
  console.log(`kivo-server: ${KIVO_SERVER}`);
  for (const name of names) {
    if (!scenarios[name]) throw new Error(`unknown scenario ${name}`);
    try {
      const r = await scenarios[name]();
      console.log(`${name.padEnd(15)} ${r.pass ? 'ok  ' : 'OVER'} ${r.figure}  (target: ${r.target})`);
    } catch (e) {
      console.log(`${name.padEnd(15)} FAIL ${e.message}`);
    }
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
