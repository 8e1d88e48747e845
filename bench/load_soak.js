// Load and soak: 100 trusted Socket.IO clients in the relay (10 of them sending), 50 HTTP clients browsing
// and searching the record views, and a stream of saves with recordings, all at once against one
// kivo-server of the build in KIVO_BUILD_DIR (default build/release) for a bounded time. The server's
// resident memory and open descriptors are sampled; after the run every relay must have reached every
// client, no request may have failed, and every save told success must be stored whole.
//
//   node bench/load_soak.js [seconds=90] [warm-up seconds=20]
//
// Loopback only; every loop stops at the deadline. Exits 1 when a check fails.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const support = path.join(__dirname, '..', 'tests', 'integration', 'support');
const { KivoServer } = require(path.join(support, 'kivo_server'));
const { startFakeCloud } = require(path.join(support, 'fake_cloud'));
const { makeRecords, rows, checkStore, jwt } = require(path.join(support, 'records'));
const { io } = require(path.join(__dirname, '..', 'node_modules', 'socket.io-client'));

const SECONDS = Number(process.argv[2] || 90);
const WARMUP = Number(process.argv[3] || 20);
const RELAY_CLIENTS = 100;
const SENDERS = 10;
const SEND_RATE = 20; // events per second per sender
const HTTP_CLIENTS = 50;
const OWNER = 7;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]);
  return {
    t: Date.now(),
    rssMiB: kb('VmRSS') / 1024,
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    threads: Number(/Threads:\s+(\d+)/.exec(status)[1]),
  };
}

function connect(url) {
  const socket = io(url, { transports: ['websocket'], forceNew: true, reconnection: false, timeout: 20000 });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
}

const ack = (socket, event, ...payload) =>
  new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 30000);
    socket.emit(event, ...payload, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });

function percentile(values, p) {
  if (!values.length) return 0;
  const s = [...values].sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

async function main() {
  const cloud = await startFakeCloud();
  cloud.setDefault('/api/auth/me', { status: 200, json: { id: OWNER } });
  cloud.setDefault('/api/corvana/insight-query', { status: 404, body: 'no parser' });
  const server = new KivoServer({ env: { NEXT_API_URL: cloud.url('/api/corvana/soap') }, prefix: 'kivo-soak' });
  await server.start();
  const pid = server.child.pid;
  const failures = [];
  try {
    const words = ['발목', '두통', '허리', '기침', '어깨'];
    const made = makeRecords(server.dataDir, Array.from({ length: 200 }, (_, i) => ({
      owner: OWNER,
      text: `${words[i % words.length]} 진료 기록 ${i} `.repeat(20),
      soap: `S: ${words[(i + 1) % words.length]} ${i}`,
      audio: [{ ext: '.wav', data_b64: Buffer.alloc(32 * 1024, i % 251).toString('base64') }],
    })));
    const ids = made.map((r) => r.id);
    const rowsAtStart = rows(server.dataDir).length;

    // The relay: every client registers; senders emit numbered interim texts.
    const clients = [];
    for (let i = 0; i < RELAY_CLIENTS; i++) {
      const s = await connect(server.url);
      const answer = await ack(s, 'register_client', { token: server.token });
      if (!answer || answer[0] !== 'ok') throw new Error(`register_client answered ${JSON.stringify(answer)}`);
      const seen = new Map(); // sender -> count
      s.on('transcript_partial', ({ text }) => {
        const from = text.slice(0, text.indexOf(':'));
        seen.set(from, (seen.get(from) || 0) + 1);
      });
      clients.push({ socket: s, seen });
    }

    const deadline = Date.now() + SECONDS * 1000;
    const samples = [];
    const sampler = (async () => {
      while (Date.now() < deadline) {
        samples.push(sample(pid));
        await sleep(2000);
      }
      samples.push(sample(pid));
    })();

    const sent = new Array(SENDERS).fill(0);
    const senders = clients.slice(0, SENDERS).map(async ({ socket }, k) => {
      const interval = 1000 / SEND_RATE;
      let next = Date.now();
      while (Date.now() < deadline) {
        socket.emit('bridge_interim', { text: `s${k}:${sent[k]} 혈압은 120에 80입니다` });
        sent[k]++;
        next += interval;
        await sleep(Math.max(0, next - Date.now()));
      }
    });

    // HTTP: browsing and searching, on keep-alive connections.
    const agent = new http.Agent({ keepAlive: true, maxSockets: HTTP_CLIENTS });
    const auth = { Authorization: `Bearer ${jwt(OWNER)}` };
    const latencies = [];
    let requests = 0;
    const call = (method, url, body) =>
      new Promise((resolve) => {
        const t0 = process.hrtime.bigint();
        const req = http.request({ host: '127.0.0.1', port: server.port, method, path: url, agent,
          headers: { ...auth, ...(body ? { 'Content-Type': 'application/json' } : {}) } }, (res) => {
          res.resume();
          res.on('end', () => {
            latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
            requests++;
            if (res.statusCode !== 200) failures.push(`${method} ${url}: ${res.statusCode}`);
            resolve();
          });
        });
        req.setTimeout(30000, () => req.destroy(new Error('timeout')));
        req.on('error', (e) => {
          failures.push(`${method} ${url}: ${e.message}`);
          resolve();
        });
        req.end(body);
      });
    const browsers = Array.from({ length: HTTP_CLIENTS }, async (_, c) => {
      for (let n = 0; Date.now() < deadline; n++) {
        const id = ids[(c * 7 + n) % ids.length];
        const word = encodeURIComponent(words[(c + n) % words.length]);
        switch (n % 4) {
          case 0: await call('GET', `/insight/search?q=${word}`); break;
          case 1: await call('GET', `/insight/session/${id}`); break;
          case 2: await call('POST', '/insight/nl-search', JSON.stringify({ query: `2월 ${words[n % words.length]}` })); break;
          default: await call('GET', `/insight/audio/${id}`); break;
        }
      }
    });

    // Saves with recordings, from one window, one after the other.
    const saver = await connect(server.url);
    await ack(saver, 'register_client', { token: server.token });
    const told = [];
    let saveFailures = 0;
    const statuses = [];
    saver.on('save_status', (s) => statuses.push(s));
    const saves = (async () => {
      for (let n = 0; Date.now() < deadline; n++) {
        const handed = await ack(saver, 'save_audio_blob', Buffer.alloc(512 * 1024, n % 251));
        if (!handed || handed[0] !== 'ok') failures.push(`save_audio_blob answered ${JSON.stringify(handed)}`);
        const before = statuses.length;
        // Another clinician's: the searched records stay the same set, so the browsing load stays the same.
        const answer = await ack(saver, 'save_session', { text: `부하 시험 저장 ${n} 발목`, owner_token: jwt(OWNER + 1), soap_note: `S ${n}` });
        const status = statuses[before];
        if (!answer || !status || status.status !== 'success') {
          saveFailures++;
          failures.push(`save ${n}: ${JSON.stringify(status)}`);
        } else {
          told.push(status.path);
        }
      }
    })();

    await Promise.all([...senders, ...browsers, saves, sampler]);
    await sleep(2000); // the last relays in flight
    agent.destroy();

    // Every relay reached every client.
    let missing = 0;
    for (const { seen } of clients) {
      for (let k = 0; k < SENDERS; k++) missing += sent[k] - (seen.get(`s${k}`) || 0);
    }
    const delivered = clients.length * sent.reduce((x, y) => x + y, 0) - missing;
    if (missing) failures.push(`${missing} relays did not arrive`);

    // Every save told success is stored, whole.
    const store = checkStore(server.dataDir);
    const stored = new Set(rows(server.dataDir).map((r) => r.file_path));
    const lost = told.filter((p) => !stored.has(p));
    if (lost.length) failures.push(`${lost.length} saves told success are not stored`);
    if (store.problems.length) failures.push(...store.problems.slice(0, 10));
    if (store.rows !== rowsAtStart + told.length) failures.push(`rows ${store.rows}, expected ${rowsAtStart + told.length}`);

    // No growth after warm-up: memory and descriptors at the end against the first sample after it.
    const warm = samples.find((s) => s.t >= samples[0].t + WARMUP * 1000) || samples[0];
    const last = samples.at(-1);
    const peak = Math.max(...samples.map((s) => s.rssMiB));
    const rssGrowth = last.rssMiB - warm.rssMiB;
    const fdGrowth = last.fds - warm.fds;
    if (rssGrowth > Math.max(32, warm.rssMiB * 0.15)) failures.push(`resident memory grew by ${rssGrowth.toFixed(1)} MiB after warm-up`);
    if (fdGrowth > 10) failures.push(`open descriptors grew by ${fdGrowth} after warm-up`);

    const secs = SECONDS;
    console.log(`duration ${secs} s (warm-up ${WARMUP} s), build ${process.env.KIVO_BUILD_DIR || 'build/release'}`);
    console.log(`relay: ${RELAY_CLIENTS} clients, ${SENDERS} sending ${SEND_RATE}/s each: ${sent.reduce((x, y) => x + y, 0)} events sent, ${delivered} deliveries (${(delivered / secs).toFixed(0)}/s), ${missing} missing`);
    console.log(`http: ${HTTP_CLIENTS} clients: ${requests} requests (${(requests / secs).toFixed(0)}/s), median ${percentile(latencies, 50).toFixed(1)} ms, p99 ${percentile(latencies, 99).toFixed(1)} ms, max ${latencies.reduce((m, x) => Math.max(m, x), 0).toFixed(1)} ms`);
    console.log(`saves: ${told.length} stored with 512 KiB recordings, ${saveFailures} failed; store check: ${store.rows} rows, ${store.problems.length} problems`);
    console.log(`server: RSS ${samples[0].rssMiB.toFixed(1)} MiB at start, ${warm.rssMiB.toFixed(1)} after warm-up, ${last.rssMiB.toFixed(1)} at the end (peak ${peak.toFixed(1)}); descriptors ${samples[0].fds} / ${warm.fds} / ${last.fds}; threads ${warm.threads} / ${last.threads}`);
    console.log(failures.length ? `FAILED:\n  ${failures.slice(0, 20).join('\n  ')}` : 'all checks passed');

    for (const { socket } of clients) socket.close();
    saver.close();
  } finally {
    await server.close().catch(() => {});
    await cloud.close();
  }
  process.exitCode = failures.length ? 1 : 0;
}

main().catch((e) => {
  console.error(String(e.stack || e).slice(0, 2000));
  process.exitCode = 1;
});
