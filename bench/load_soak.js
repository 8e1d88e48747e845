#!/usr/bin/env node
// Load and soak: the real kivo-server (KIVO_BUILD_DIR, default build/release) under everything at once for
// a bounded time, its resident memory and open descriptors sampled every second.
//
//   - Relay: `relayClients` Socket.IO connections registered with the trust token (one in ten on
//     long-polling); `senders` of them emit bridge_interim, `interimRate` per second between them, and the
//     first (the bridge) also bridge_transcript at `finalRate` per second; every trusted connection must
//     receive every relay once. The senders hold back while more than `window` relays are still on their
//     way to the slowest client.
//   - Churn: `churners` connections at a time that connect, register, listen for a moment and close.
//   - Browsing: `httpClients` callers (half on keep-alive connections, half on a new connection per
//     request) calling /insight/search, /insight/session/<id>, /insight/audio/<id> and /insight/nl-search
//     over their own owner's records (made before the run, and those saved during it), and now and then
//     another owner's record, which must be answered as missing. The token checker and query parser are
//     the scripted fake cloud.
//   - Saving: `savers` trusted connections, each of an owner of its own, in turn hand over a recording with
//     save_audio_blob and save it with save_session (a transcript, a SOAP note, origin metadata). Every
//     fourth save continues one of the saver's records, and once a saver has `recordsPerSaver` records
//     every save continues one of them in turn, so the records browsed stop growing in number (their
//     recordings grow in parts). The recording is pending per process, so one hand-over and its save are
//     never interleaved with another saver's.
//
// Afterwards: every relay delivered to every trusted connection exactly once; every save's row present
// with its owner, transcript, summary, tags (from the transcript and the note), SOAP note, metadata and
// recordings (the files exist under final names and decrypt, with python3-cryptography, to what was
// sent); every browsing answer as expected; nothing on the server's standard error and no failure line on
// its standard output; and the growth rules:
//   memory       the median RSS of the last third of the run is at most the largest RSS of the warm-up
//                (`warmupSec`, by default the first third and at least 3 s) times (1 + memoryFraction)
//                plus memoryMiB, plus threadMiB for each thread the worker pool added after the warm-up
//                (a stack and an allocator heap each: the pool grows when every worker is busy, as on a
//                machine shared with other work), and so is the RSS once every client has closed (a
//                median, since large recordings played back at once make single samples jump);
//   descriptors  the median count of the last third is at most the warm-up's largest plus fdMargin or a
//                quarter of it, whichever is more (connections come and go with the callers' timing); and
//                once every client has closed, the server holds no connection of theirs, no more files
//                than when idle, and at most 24 descriptors more than when idle (the cloud client keeps up
//                to 8 handles, each with its connection and a socket pair); the database file's own
//                descriptors, in every sample and after the run, are at most two for each thread the
//                process has had at once plus one (see openDescriptors), however many saves and reads ran.
//
// Command line:  node bench/load_soak.js [seconds=60] [warm-up seconds] [--relay-clients 100]
//                [--senders 10] [--http-clients 50] [--savers 2] [--churners 4] [--interim-rate 200]
//                [--final-rate 5] [--recording-kib 192] [--owners 5] [--records-per-owner 40]
//                [--records-per-saver 10] [--routes search,session,audio,nl,foreign] [--json]
// Exits 1 when a check fails. Library use (the end-to-end suite):
//   const { runSoak } = require('../../bench/load_soak'); await runSoak({...}).
// Loopback only; every loop stops at the deadline.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const support = path.join(__dirname, '..', 'tests', 'integration', 'support');
const { startKivoServer, sleep, SANITIZER } = require(path.join(support, 'kivo_server'));
const { startFakeCloud } = require(path.join(support, 'fake_cloud'));
const { makeRecords, jwt, rows, checkStore } = require(path.join(support, 'records'));
const { status: processStatus, descriptors } = require(path.join(support, 'abuse'));
const { io } = require(path.join(__dirname, '..', 'node_modules', 'socket.io-client'));

const MiB = 1024 * 1024;
const QUERY_PATH = '/api/corvana/insight-query';

const DEFAULTS = {
  durationSec: 60,
  warmupSec: undefined,
  relayClients: 100,
  senders: 10,
  httpClients: 50,
  savers: 2,
  churners: 4,
  interimRate: 200,
  finalRate: 5,
  window: 2000,
  recordingKiB: 192,
  recordsPerSaver: 10,
  owners: 5,
  recordsPerOwner: 40,
  drainSec: 30,
  // Sanitizer builds keep freed memory in quarantine and add shadow memory: a looser bound.
  memoryFraction: SANITIZER ? 1 : 0.1,
  memoryMiB: SANITIZER ? 64 : 8,
  threadMiB: 0.5,
  fdMargin: 8,
  log: () => {},
};

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const pick = (list, rnd) => list[Math.floor(rnd() * list.length)];

// A small seeded generator, so that a run's choices can be repeated.
function generator(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 4294967296;
  };
}

// The process's descriptors by kind: `accepted` (TCP connections on `serverPort` other than the listener),
// `cloud` (TCP connections to `cloudPort`), `sockets` (every socket), `files` (everything else).
function openDescriptors(pid, serverPort, cloudPort) {
  const tcp = new Map(); // inode -> {local, remote, state}
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const port = (addr) => parseInt(addr.split(':')[1], 16);
      tcp.set(f[9], { local: port(f[1]), remote: port(f[2]), state: f[3] });
    }
  }
  // store: descriptors of the database file. While the server holds the store open, SQLite keeps those of
  // closed connections (closing one would drop the process's lock on the file) and gives them to the next
  // connections opened with the same mode, read-only or read-write. A connection lives within one
  // operation on one thread, so they number at most two per thread at once, plus the held connection's.
  const kinds = { accepted: 0, cloud: 0, sockets: 0, files: 0, store: 0 };
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (!m) {
      if (/\/patient_data\.db$/.test(target)) kinds.store++;
      else kinds.files++;
      continue;
    }
    kinds.sockets++;
    const c = tcp.get(m[1]);
    if (c && c.local === serverPort && c.state !== '0A') kinds.accepted++;
    if (c && c.remote === cloudPort) kinds.cloud++;
  }
  return kinds;
}

// `promise`'s value, or null when it takes longer than `ms`.
function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function percentile(sorted, p) {
  if (!sorted.length) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// One HTTP exchange; answers {status, raw, json}. `agent` false opens a connection for this request alone.
function call(port, agent, method, urlPath, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        let json;
        try {
          json = JSON.parse(raw.toString('utf8'));
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, raw, json });
      });
      res.on('error', reject);
    });
    req.setTimeout(60000, () => req.destroy(new Error(`no answer to ${method} ${urlPath} within 60 s`)));
    req.on('error', reject);
    req.end(body);
  });
}

function connect(url, transport) {
  const socket = io(url, { transports: [transport], upgrade: false, forceNew: true, reconnection: false, timeout: 20000 });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', (e) => {
      socket.close();
      reject(e);
    });
  });
}

async function trusted(url, token, transport = 'websocket') {
  const socket = await connect(url, transport);
  const answer = await socket.timeout(30000).emitWithAck('register_client', { token });
  if (answer !== 'ok') {
    socket.close();
    throw new Error(`register_client answered ${JSON.stringify(answer)}`);
  }
  return socket;
}

// What one trusted connection received of the run's relays: each sequence number once, and nothing else.
class Listener {
  constructor(socket, runId, name) {
    this.socket = socket;
    this.name = name;
    this.got = { transcript_partial: new Map(), transcript_final: new Map() };
    this.count = 0;
    this.duplicates = 0;
    this.foreign = 0;
    this.disconnected = null;
    for (const event of Object.keys(this.got)) {
      socket.on(event, (payload) => {
        const m = payload && typeof payload.text === 'string' ? /^(\w+):(\d+):/.exec(payload.text) : null;
        if (!m || m[1] !== runId) {
          this.foreign++;
          return;
        }
        const seen = this.got[event];
        const seq = Number(m[2]);
        if (seen.has(seq)) this.duplicates++;
        else {
          seen.set(seq, payload.text);
          this.count++;
        }
      });
    }
    socket.on('disconnect', (reason) => {
      this.disconnected = reason;
    });
  }
}

async function runSoak(options = {}) {
  const o = { ...DEFAULTS, ...options };
  const rnd = generator(o.seed || 20261224);
  const runId = `soak${Date.now().toString(36)}`;
  const problems = [];
  const problem = (text) => {
    if (problems.length < 200) problems.push(text);
  };
  const log = o.log;

  const cloud = await startFakeCloud();
  cloud.setDefault(QUERY_PATH, { json: { keywords: ['두통', '기침'] } });
  const server = await startKivoServer({ env: { NEXT_API_URL: cloud.url('/api/corvana/soap') }, prefix: 'kivo-soak' });
  const pid = server.child.pid;
  const sockets = [];
  const agents = [];
  try {
    // ---- records made before the run, per owner -------------------------------------------------------
    const owners = Array.from({ length: o.owners }, (_, i) => 7100 + i);
    const known = new Map(); // id -> {owner, texts, soaps, parts: [sha...] per state, stored}
    const byOwner = new Map(owners.map((w) => [w, []]));
    const words = ['두통', '기침', '무릎 통증', '복통', '피로', '어지러움'];
    const specs = [];
    for (const owner of owners) {
      for (let i = 0; i < o.recordsPerOwner; i++) {
        const audio = i % 3 === 0 ? crypto.randomBytes(4096 + i * 512) : null;
        specs.push({
          owner,
          created_at: `2026-11-${String(1 + (i % 28)).padStart(2, '0')} 09:${String(i % 60).padStart(2, '0')}:00`,
          text: `진료 ${owner}-${i}: ${words[i % words.length]} 호소. `.repeat(1 + (i % 8)),
          tags: i % 2 ? words[i % words.length] : 'General',
          soap: i % 2 ? `S: ${words[(i + 1) % words.length]}` : undefined,
          audio: audio ? [{ ext: '.wav', data_b64: audio.toString('base64') }] : undefined,
          _audio: audio,
        });
      }
    }
    const made = makeRecords(server.dataDir, specs.map(({ _audio, ...s }) => s));
    made.forEach((m, i) => {
      const s = specs[i];
      known.set(m.id, {
        owner: s.owner,
        texts: [s.text],
        soaps: [s.soap ?? null],
        parts: [s._audio ? [sha256(s._audio)] : []],
        stored: 0, // the index of the last state known to be stored
      });
      byOwner.get(s.owner).push(m.id);
    });

    // ---- the idle figures, then the connections -----------------------------------------------------
    await sleep(500);
    const idle = { fds: descriptors(pid), open: openDescriptors(pid, server.port, cloud.port), ...processStatus(pid) };
    log(`idle: RSS ${(idle.rss / MiB).toFixed(1)} MiB, ${idle.fds} descriptors, ${idle.threads} threads`);

    const listeners = [];
    const connectStart = performance.now();
    for (let i = 0; i < o.relayClients; i += 10) {
      const batch = [];
      for (let j = i; j < Math.min(o.relayClients, i + 10); j++) {
        batch.push(trusted(server.url, server.token, j % 10 === 9 ? 'polling' : 'websocket'));
      }
      for (const s of await Promise.all(batch)) {
        sockets.push(s);
        listeners.push(new Listener(s, runId, `relay ${listeners.length}`));
      }
    }
    const bridge = listeners[0];
    const saverSockets = [];
    for (let i = 0; i < o.savers; i++) {
      const s = await trusted(server.url, server.token);
      sockets.push(s);
      saverSockets.push(s);
      listeners.push(new Listener(s, runId, `saver ${i}`));
    }
    const connectMs = performance.now() - connectStart;
    log(`${listeners.length} trusted connections in ${connectMs.toFixed(0)} ms`);

    // ---- sampling ------------------------------------------------------------------------------------
    const samples = [];
    const t0 = performance.now();
    const sample = () => {
      try {
        const store = openDescriptors(pid, server.port, cloud.port).store;
        samples.push({ t: (performance.now() - t0) / 1000, fds: descriptors(pid), store, ...processStatus(pid) });
      } catch (e) {
        problem(`sampling the server failed: ${e.message}`);
      }
    };
    sample();
    const sampler = setInterval(sample, 1000);
    const endAt = Date.now() + o.durationSec * 1000;
    const running = () => Date.now() < endAt && server.process.alive();

    // ---- relay: the senders, the first of them the bridge ---------------------------------------------
    const sent = { transcript_partial: 0, transcript_final: 0 };
    let heldMs = 0;
    let finalAcks = 0;
    const acksPending = new Set();
    const slowest = () => {
      let min = Infinity;
      for (const l of listeners) if (!l.disconnected) min = Math.min(min, l.count);
      return min;
    };
    const bridgeLoop = (async () => {
      const start = Date.now();
      const senders = listeners.slice(0, Math.max(1, Math.min(o.senders, o.relayClients)));
      let turn = 0;
      while (running()) {
        const elapsed = (Date.now() - start) / 1000;
        if (sent.transcript_partial + sent.transcript_final - slowest() > o.window) {
          heldMs += 10;
          await sleep(10);
          continue;
        }
        while (sent.transcript_partial < elapsed * o.interimRate) {
          const sender = senders[turn++ % senders.length];
          sender.socket.emit('bridge_interim', { text: `${runId}:${sent.transcript_partial++}: 혈압은 120에 80입니다` });
        }
        while (sent.transcript_final < elapsed * o.finalRate) {
          const seq = sent.transcript_final++;
          const p = bridge.socket.timeout(60000).emitWithAck('bridge_transcript', { text: `${runId}:${seq}:최종 문장 ${seq}` })
            .then((a) => {
              if (a === 'ok') finalAcks++;
              else problem(`bridge_transcript ${seq} acknowledged ${JSON.stringify(a)}`);
            }, (e) => problem(`bridge_transcript ${seq}: ${e.message}`))
            .finally(() => acksPending.delete(p));
          acksPending.add(p);
        }
        await sleep(10);
      }
    })();

    // ---- churn ----------------------------------------------------------------------------------------
    let churned = 0;
    const churnLoops = Array.from({ length: o.churners }, (_, i) => (async () => {
      while (running()) {
        let s;
        try {
          s = await trusted(server.url, server.token, i % 2 ? 'polling' : 'websocket');
          const l = new Listener(s, runId, 'churn');
          await sleep(300 + Math.floor(rnd() * 1200));
          if (l.duplicates) problem(`a churning connection received ${l.duplicates} relays twice`);
          churned++;
        } catch (e) {
          problem(`churning connection: ${e.message}`);
          await sleep(200);
        } finally {
          if (s) s.close();
        }
      }
    })());

    // ---- saving ---------------------------------------------------------------------------------------
    const saves = []; // {id, owner, text, soap, meta, audioSha, continued}
    const handedOver = new Map(); // sha -> bytes length
    let saveTurn = Promise.resolve();
    const saveLatency = [];
    // A continuation's new state is known before its save is emitted: a caller may see it before the saver
    // hears back.
    const saveOne = async (socket, owner, n, continueId) => {
      const bytes = crypto.randomBytes(Math.floor(o.recordingKiB * 1024 * (0.5 + rnd())));
      const audioSha = sha256(bytes);
      handedOver.set(audioSha, bytes.length);
      const text = `${runId} 저장 ${owner}-${n}: 두통과 기침, 초음파 검사`;
      const soap = `S: 두통 ${n}\nP: 경과 관찰`;
      const meta = { device: 'soak', n };
      const start = performance.now();
      const ack = await socket.timeout(60000).emitWithAck('save_audio_blob', bytes);
      if (ack !== 'ok') throw new Error(`save_audio_blob acknowledged ${JSON.stringify(ack)}`);
      const statusP = new Promise((resolve) => socket.once('save_status', resolve));
      const savedP = new Promise((resolve) => socket.once('session_saved', resolve));
      const payload = { text, soap_note: soap, meta, audio_mime: 'audio/wav', source: { app: 'soak' }, owner_token: jwt(owner) };
      if (continueId) payload.continued_from_session_id = continueId;
      if (continueId) {
        const k = known.get(continueId);
        k.texts.push(text);
        k.soaps.push(soap);
        k.parts.push([...k.parts[k.parts.length - 1], audioSha]);
      }
      socket.emit('save_session', payload);
      const st = await within(statusP, 60000);
      if (!st || st.status !== 'success') throw new Error(`save_status ${JSON.stringify(st)}`);
      const saved = await within(savedP, 60000);
      if (!saved || !Number.isInteger(saved.session_id)) throw new Error(`session_saved ${JSON.stringify(saved)}`);
      saveLatency.push(performance.now() - start);
      return { id: saved.session_id, owner, text, soap, meta, audioSha, continued: continueId || null, path: st.path };
    };
    const saverLoops = saverSockets.map((socket, i) => (async () => {
      const owner = owners[i % owners.length];
      let n = 0;
      const mine = []; // the ids of this saver's records
      while (running()) {
        let release;
        const turn = new Promise((r) => (release = r));
        const previous = saveTurn;
        saveTurn = previous.then(() => turn);
        await previous;
        try {
          if (!running()) break;
          const full = mine.length >= o.recordsPerSaver;
          const continueId = full || (mine.length && n % 4 === 3) ? mine[n % mine.length] : null;
          const s = await saveOne(socket, owner, n++, continueId);
          saves.push(s);
          if (continueId) {
            if (s.id !== continueId) problem(`a continuation of ${continueId} saved as ${s.id}`);
            known.get(continueId).stored = known.get(continueId).parts.length - 1;
          } else {
            known.set(s.id, { owner, texts: [s.text], soaps: [s.soap], parts: [[s.audioSha]], stored: 0 });
            byOwner.get(owner).push(s.id);
            mine.push(s.id);
          }
        } catch (e) {
          problem(`save ${owner}-${n}: ${e.message}`);
        } finally {
          release();
        }
        await sleep(100 + Math.floor(rnd() * 200));
      }
    })());

    // ---- browsing -------------------------------------------------------------------------------------
    const httpCounts = { search: 0, session: 0, audio: 0, nl: 0, foreign: 0 };
    const httpLatency = [];
    const ownerOf = (id) => (known.has(id) ? known.get(id).owner : undefined);
    const checkResults = (kind, owner, reply) => {
      if (reply.status !== 200 || !reply.json || !Array.isArray(reply.json.results)) {
        problem(`${kind} for ${owner}: ${reply.status} ${reply.raw.toString('utf8').slice(0, 200)}`);
        return;
      }
      for (const item of reply.json.results) {
        const o2 = ownerOf(item.id);
        if (o2 !== undefined && o2 !== owner) problem(`${kind} for ${owner} showed record ${item.id} of ${o2}`);
      }
    };
    // The callers' mix of routes, out of 20: search 6, session 6, audio 4, nl-search 3, another owner's 1.
    const weights = { search: 6, session: 6, audio: 4, nl: 3, foreign: 1 };
    const mix = Object.entries(weights).filter(([k]) => !o.routes || o.routes.includes(k)).flatMap(([k, n]) => Array(n).fill(k));
    const browse = async (agent, owner) => {
      const headers = { Authorization: `Bearer ${jwt(owner)}` };
      const ids = byOwner.get(owner).slice(); // those saved from here on may or may not be in an answer
      const kind = mix[Math.floor(rnd() * mix.length)];
      const start = performance.now();
      if (kind === 'search') {
        httpCounts.search++;
        const q = rnd() < 0.2 ? '' : pick(words, rnd);
        const reply = await call(server.port, agent, 'GET', `/insight/search?q=${encodeURIComponent(q)}`, headers);
        checkResults('search', owner, reply);
        if (reply.status === 200) {
          const got = new Set(reply.json.results.map((i) => i.id));
          for (const id of ids) {
            const k = known.get(id);
            const latest = k.texts.length === 1 ? k.texts[0] : null; // a continued record may change meanwhile
            if (latest !== null && (q === '' || latest.includes(q)) && !got.has(id)) {
              problem(`search ${JSON.stringify(q)} for ${owner} missed record ${id}`);
            }
          }
        }
      } else if (kind === 'session') {
        httpCounts.session++;
        const id = pick(ids, rnd);
        const k = known.get(id);
        const reply = await call(server.port, agent, 'GET', `/insight/session/${id}`, headers);
        if (reply.status !== 200 || !reply.json) problem(`session ${id}: ${reply.status} ${reply.raw.toString('utf8').slice(0, 200)}`);
        else {
          const at = k.texts.indexOf(reply.json.text);
          if (at < 0) problem(`session ${id} showed a transcript it never had: ${JSON.stringify(reply.json.text).slice(0, 120)}`);
          else if (reply.json.soap_note !== k.soaps[at]) {
            problem(`session ${id} showed a SOAP note it never had: ${JSON.stringify(reply.json.soap_note)}`);
          }
          const parts = k.parts.map((p) => p.length);
          if (!parts.includes(reply.json.audio_parts)) problem(`session ${id}: audio_parts ${reply.json.audio_parts}, expected one of ${parts}`);
        }
      } else if (kind === 'audio') {
        httpCounts.audio++;
        const withAudio = ids.filter((id) => known.get(id).parts[0].length);
        if (!withAudio.length) return;
        const id = pick(withAudio, rnd);
        const k = known.get(id);
        const latestParts = k.parts[k.stored]; // a continuation under way may not have its part yet
        const part = Math.floor(rnd() * latestParts.length);
        const reply = await call(server.port, agent, 'GET', `/insight/audio/${id}?part=${part}`, headers);
        // Part `part` is the same in every state of the record that has it.
        const expected = k.parts.filter((p) => p.length > part).map((p) => p[part]);
        if (reply.status !== 200) problem(`audio ${id} part ${part}: ${reply.status} ${reply.raw.toString('utf8').slice(0, 200)}`);
        else if (!expected.includes(sha256(reply.raw))) problem(`audio ${id} part ${part}: other bytes (${reply.raw.length})`);
      } else if (kind === 'nl') {
        httpCounts.nl++;
        const reply = await call(server.port, agent, 'POST', '/insight/nl-search',
          { ...headers, 'Content-Type': 'application/json' }, JSON.stringify({ query: `${pick(words, rnd)} 있었던 환자` }));
        checkResults('nl-search', owner, reply);
      } else {
        httpCounts.foreign++;
        const others = owners.filter((w) => w !== owner);
        const id = pick(byOwner.get(pick(others, rnd)), rnd);
        const kind = rnd() < 0.5 ? 'session' : 'audio';
        const reply = await call(server.port, agent, 'GET', `/insight/${kind}/${id}`, headers);
        if (reply.status !== 404) problem(`${kind} ${id} of another owner answered ${reply.status} to ${owner}`);
      }
      httpLatency.push(performance.now() - start);
    };
    const httpLoops = Array.from({ length: o.httpClients }, (_, i) => (async () => {
      const agent = i % 2 ? false : new http.Agent({ keepAlive: true, maxSockets: 1 });
      if (agent) agents.push(agent);
      const owner = owners[i % owners.length];
      while (running()) {
        try {
          await browse(agent, owner);
        } catch (e) {
          problem(`browsing for ${owner}: ${e.message}`);
          await sleep(100);
        }
        await sleep(Math.floor(rnd() * 20));
      }
    })());

    // ---- the end of the run ----------------------------------------------------------------------------
    await Promise.all([bridgeLoop, ...churnLoops, ...saverLoops, ...httpLoops]);
    const loadSec = (performance.now() - t0) / 1000;
    if (!server.process.alive()) problem(`the server ended during the run: ${server.stderr.slice(-2000)}`);
    await Promise.all([...acksPending]);
    const expected = sent.transcript_partial + sent.transcript_final;
    const drainEnd = Date.now() + o.drainSec * 1000;
    while (Date.now() < drainEnd && listeners.some((l) => l.count < expected && !l.disconnected)) await sleep(50);
    const drainedSec = (performance.now() - t0) / 1000 - loadSec;
    clearInterval(sampler);

    let delivered = 0;
    let complete = 0;
    for (const l of listeners) {
      delivered += l.count;
      if (l.count === expected) complete++;
      else {
        const missing = [];
        for (const [event, n] of Object.entries(sent)) {
          for (let seq = 0; seq < n && missing.length < 5; seq++) if (!l.got[event].has(seq)) missing.push(`${event} ${seq}`);
        }
        problem(`${l.name} received ${l.count} of ${expected} relays (${l.disconnected ? `disconnected: ${l.disconnected}; ` : ''}missing e.g. ${missing.join(', ')})`);
      }
      if (l.duplicates) problem(`${l.name} received ${l.duplicates} relays twice`);
      if (l.foreign) problem(`${l.name} received ${l.foreign} relays that were not sent`);
    }
    for (const l of listeners) {
      for (let seq = 0; seq < sent.transcript_final; seq++) {
        const text = l.got.transcript_final.get(seq);
        if (text !== undefined && text !== `${runId}:${seq}:최종 문장 ${seq}`) {
          problem(`${l.name}: transcript_final ${seq} arrived as ${JSON.stringify(text)}`);
          break;
        }
      }
    }

    // ---- descriptors back at idle once every client is gone --------------------------------------------
    for (const s of sockets) s.close();
    for (const a of agents) a.destroy();
    // Once every client has closed, the server holds no connection of theirs and no more files than when
    // idle. The cloud client keeps up to 8 handles, each with its connection and a socket pair.
    const open = () => openDescriptors(pid, server.port, cloud.port);
    let after = open();
    const settleEnd = Date.now() + 15000;
    while ((after.accepted > 0 || after.files > idle.open.files) && Date.now() < settleEnd) {
      await sleep(200);
      after = open();
    }
    const settled = { fds: descriptors(pid), open: after, ...processStatus(pid) };

    // ---- the growth rules --------------------------------------------------------------------------------
    const warmSec = o.warmupSec || Math.max(3, loadSec / 3);
    const warm = samples.filter((s) => s.t <= warmSec);
    const lastThird = samples.filter((s) => s.t >= (loadSec * 2) / 3 && s.t <= loadSec);
    const maxOf = (list, key) => Math.max(...list.map((s) => s[key]));
    const median = (list, key) => list.map((x) => x[key]).sort((x, y) => x - y)[Math.floor(list.length / 2)];
    const memory = {
      warm: maxOf(warm, 'rss'),
      lastMedian: median(lastThird, 'rss'),
      last: maxOf(lastThird, 'rss'),
      peak: maxOf(samples, 'rss'),
    };
    const addedThreads = Math.max(0, maxOf(samples.filter((x) => x.t >= warmSec), 'threads') - maxOf(warm, 'threads'));
    memory.addedThreads = addedThreads;
    memory.limit = memory.warm * (1 + o.memoryFraction) + (o.memoryMiB + o.threadMiB * addedThreads) * MiB;
    memory.after = settled.rss;
    memory.pass = memory.lastMedian <= memory.limit && memory.after <= memory.limit;
    if (!memory.pass) {
      problem(`memory grew: warm-up max ${(memory.warm / MiB).toFixed(1)} MiB, last third median ${(memory.lastMedian / MiB).toFixed(1)} ` +
        `MiB, after the run ${(memory.after / MiB).toFixed(1)} MiB (limit ${(memory.limit / MiB).toFixed(1)} MiB)`);
    }
    const fds = {
      idle: idle.fds,
      warm: maxOf(warm, 'fds'),
      lastMedian: median(lastThird, 'fds'),
      last: maxOf(lastThird, 'fds'),
      peak: maxOf(samples, 'fds'),
      settled: settled.fds,
      open: settled.open,
    };
    fds.limit = fds.warm + Math.max(o.fdMargin, Math.ceil(fds.warm / 4));
    fds.settledLimit = idle.fds + 3 * 8;
    const grew = fds.lastMedian > fds.limit;
    const leftOpen = settled.open.accepted > 0 || settled.open.files > idle.open.files ||
      settled.fds - settled.open.store > fds.settledLimit;
    // The database's kept descriptors follow the most threads there have been, never the work done.
    let threadsSoFar = idle.threads;
    let storeOver = null;
    for (const x of [...samples, { t: Infinity, store: settled.open.store, threads: settled.threads }]) {
      threadsSoFar = Math.max(threadsSoFar, x.threads);
      if (!storeOver && x.store > 2 * threadsSoFar + 1) storeOver = { ...x, limit: 2 * threadsSoFar + 1 };
    }
    fds.storePeak = maxOf(samples, 'store');
    fds.storeLimit = 2 * threadsSoFar + 1;
    fds.pass = !grew && !leftOpen && !storeOver;
    if (storeOver) {
      problem(`database descriptors grew: ${storeOver.store} ${storeOver.t === Infinity ? 'after the run' : `at ${storeOver.t.toFixed(0)} s`} ` +
        `(limit ${storeOver.limit}, two per thread the process has had at once plus one)`);
    }
    if (grew) problem(`descriptors grew: warm-up max ${fds.warm}, last third median ${fds.lastMedian} (limit ${fds.limit})`);
    if (leftOpen) {
      problem(`descriptors left open after the clients closed: ${settled.fds} (idle ${idle.fds}, limit ${fds.settledLimit}), ` +
        `${settled.open.accepted} client connections, ${settled.open.files} files (idle ${idle.open.files})`);
    }

    // ---- every save stored -------------------------------------------------------------------------------
    const table = new Map(rows(server.dataDir).map((r) => [r.id, r]));
    const expectedRows = made.length + saves.filter((s) => !s.continued).length;
    if (table.size !== expectedRows) problem(`${table.size} rows in the store, expected ${expectedRows}`);
    const finalSaves = new Map(); // id -> the last save of that record
    for (const s of saves) finalSaves.set(s.id, s);
    for (const id of finalSaves.keys()) if (!table.has(id)) problem(`saved record ${id} has no row`);
    const store = checkStore(server.dataDir);
    for (const p of store.problems.slice(0, 20)) problem(`store: ${p}`);
    const plainDigest = (id) => (store.plain[id] === undefined ? undefined : sha256(store.plain[id]));
    let stored = 0;
    for (const [id, s] of finalSaves) {
      const r = table.get(id);
      if (!r) continue;
      const bad = [];
      if (r.owner_user_id !== s.owner) bad.push(`owner ${r.owner_user_id}`);
      if (plainDigest(id) !== sha256(s.text)) bad.push('transcript token');
      if (r.summary !== s.text) bad.push(`summary ${JSON.stringify(r.summary)}`);
      const tags = (r.tags || '').split(',');
      if (!['두통', '기침', '초음파', '경과'].every((t) => tags.includes(t))) bad.push(`tags ${r.tags}`);
      const first = saves.find((x) => x.id === id);
      if (r.file_path !== first.path) bad.push(`file_path ${r.file_path}, saved as ${first.path}`);
      const want = {
        file_path: sha256(first.text),
        soap_path: sha256(s.soap),
        meta_path: sha256(JSON.stringify(s.meta).replace(/,/g, ', ').replace(/":/g, '": ')),
        audio_path: s.audioSha,
      };
      for (const [col, digest] of Object.entries(want)) {
        const d = r[col] ? store.digests[r[col]] : undefined;
        if (!r[col]) bad.push(`no ${col}`);
        else if (!d) bad.push(`${col} ${r[col]} does not decrypt`);
        else if (d !== digest) bad.push(`${col} holds other content`);
      }
      const k = known.get(id);
      const wantParts = k.parts[k.parts.length - 1];
      const prev = JSON.parse(r.prev_audio_paths || '[]');
      const gotParts = [...prev, r.audio_path].map((p) => store.digests[p]);
      if (JSON.stringify(gotParts) !== JSON.stringify(wantParts)) bad.push(`audio parts ${gotParts.length}, expected ${wantParts.length} in order`);
      if (bad.length) problem(`record ${id}: ${bad.join('; ')}`);
      else stored++;
    }
    const storedAudio = new Set(Object.values(store.digests));
    const lostRecordings = saves.filter((s) => !storedAudio.has(s.audioSha)).length;
    if (lostRecordings) problem(`${lostRecordings} recordings handed over and saved are in no record file`);

    // ---- the server's own word ---------------------------------------------------------------------------
    const failureLine = /^(Error |Audio stream error|Audio merge failed|\[nl-search\] API parse failed|\[socket\.io\]|\[http\]|\[crypto\]|\[update-soap\])/;
    const failures = server.lines.filter((l) => failureLine.test(l));
    for (const l of failures.slice(0, 10)) problem(`server: ${l}`);
    const errLines = server.process.errLines.filter((l) => l.trim() !== '');
    for (const l of errLines.slice(0, 10)) problem(`server standard error: ${l}`);

    httpLatency.sort((a, b) => a - b);
    saveLatency.sort((a, b) => a - b);
    const report = {
      build: path.basename(path.dirname(server.child.spawnfile || '')) || undefined,
      options: Object.fromEntries(Object.entries(o).filter(([k]) => k !== 'log')),
      loadSec,
      drainedSec,
      connectMs,
      relay: {
        trustedClients: listeners.length,
        interim: sent.transcript_partial,
        final: sent.transcript_final,
        finalAcks,
        expectedPerClient: expected,
        delivered,
        expectedTotal: expected * listeners.length,
        completeClients: complete,
        heldMs,
        churned,
      },
      http: {
        requests: httpLatency.length,
        counts: httpCounts,
        p50: percentile(httpLatency, 50),
        p99: percentile(httpLatency, 99),
        max: httpLatency[httpLatency.length - 1] || 0,
      },
      saves: {
        saved: saves.length,
        continued: saves.filter((s) => s.continued).length,
        records: finalSaves.size,
        stored,
        recordingBytes: [...handedOver.values()].reduce((a, b) => a + b, 0),
        p50: percentile(saveLatency, 50),
        p99: percentile(saveLatency, 99),
      },
      idle,
      settled,
      memory,
      fds,
      samples,
      problems,
    };
    return report;
  } finally {
    for (const s of sockets) s.close();
    for (const a of agents) a.destroy();
    await server.close().catch(async (e) => {
      problems.push(`stopping the server: ${e.message}`);
      await server.kill();
    });
    await cloud.close();
  }
}

function format(report) {
  const mb = (b) => `${(b / MiB).toFixed(1)} MiB`;
  const r = report.relay;
  const h = report.http;
  const s = report.saves;
  const m = report.memory;
  const f = report.fds;
  const out = [];
  out.push(`load held ${report.loadSec.toFixed(1)} s (+${report.drainedSec.toFixed(1)} s for the last deliveries)`);
  out.push(`relay: ${r.trustedClients} trusted connections, ${r.interim} interim + ${r.final} final sent ` +
    `(${((r.interim + r.final) / report.loadSec).toFixed(0)}/s, ${(r.delivered / report.loadSec).toFixed(0)} deliveries/s), ` +
    `delivered ${r.delivered} of ${r.expectedTotal}, ${r.completeClients}/${r.trustedClients} connections complete, ` +
    `${r.finalAcks}/${r.final} finals acknowledged, bridge held back ${(r.heldMs / 1000).toFixed(1)} s; ${r.churned} connections churned`);
  out.push(`browsing: ${h.requests} requests (${Object.entries(h.counts).map(([k, v]) => `${k} ${v}`).join(', ')}), ` +
    `${(h.requests / report.loadSec).toFixed(0)}/s, p50 ${h.p50.toFixed(1)} ms, p99 ${h.p99.toFixed(1)} ms, max ${h.max.toFixed(0)} ms`);
  out.push(`saves: ${s.saved} saved (${s.continued} continuations) into ${s.records} records, ${s.stored}/${s.records} stored ` +
    `and verified, ${mb(s.recordingBytes)} of recordings; hand-over + save p50 ${s.p50.toFixed(0)} ms, p99 ${s.p99.toFixed(0)} ms`);
  out.push(`memory (RSS): idle ${mb(report.idle.rss)}, warm-up max ${mb(m.warm)}, last third median ${mb(m.lastMedian)} ` +
    `and max ${mb(m.last)}, peak ${mb(m.peak)}, after the run ${mb(m.after)} (limit ${mb(m.limit)}` +
    `${m.addedThreads ? `, ${m.addedThreads} threads added after the warm-up` : ''}: ${m.pass ? 'held' : 'GREW'})`);
  out.push(`descriptors: idle ${f.idle}, warm-up max ${f.warm}, last third median ${f.lastMedian} (limit ${f.limit}), ` +
    `max ${f.last}, peak ${f.peak}; after the clients closed ${f.settled} (${f.open.accepted} client connections, ` +
    `${f.open.cloud} kept cloud connections, ${f.open.files} non-sockets, ${f.open.store} of the database kept for ` +
    `reuse; the database's at most ${f.storePeak}, limit ${f.storeLimit}): ${f.pass ? 'held' : 'GREW'}`);
  const every = Math.max(1, Math.ceil(report.samples.length / 12));
  out.push('samples (s: RSS MiB / descriptors / the database\'s / threads): ' + report.samples.filter((_, i) => i % every === 0)
    .map((x) => `${x.t.toFixed(0)}: ${(x.rss / MiB).toFixed(0)}/${x.fds}/${x.store}/${x.threads}`).join(', '));
  out.push(report.problems.length ? `PROBLEMS (${report.problems.length}):\n  ${report.problems.join('\n  ')}` : 'no problems');
  return out.join('\n');
}

module.exports = { runSoak, format, DEFAULTS };

if (require.main === module) {
  const args = process.argv.slice(2);
  const flag = (name, fallback) => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? Number(args[i + 1]) : fallback;
  };
  const positional = args.filter((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--') && args[i - 1] !== '--json'));
  const list = (name) => (args.includes(`--${name}`) ? args[args.indexOf(`--${name}`) + 1].split(',') : undefined);
  const options = {
    durationSec: Number(positional[0] || DEFAULTS.durationSec),
    warmupSec: positional[1] ? Number(positional[1]) : undefined,
    relayClients: flag('relay-clients', DEFAULTS.relayClients),
    senders: flag('senders', DEFAULTS.senders),
    httpClients: flag('http-clients', DEFAULTS.httpClients),
    savers: flag('savers', DEFAULTS.savers),
    churners: flag('churners', DEFAULTS.churners),
    interimRate: flag('interim-rate', DEFAULTS.interimRate),
    finalRate: flag('final-rate', DEFAULTS.finalRate),
    recordingKiB: flag('recording-kib', DEFAULTS.recordingKiB),
    owners: flag('owners', DEFAULTS.owners),
    recordsPerOwner: flag('records-per-owner', DEFAULTS.recordsPerOwner),
    recordsPerSaver: flag('records-per-saver', DEFAULTS.recordsPerSaver),
    seed: flag('seed', undefined),
    routes: list('routes'),
    log: (line) => console.error(line),
  };
  runSoak(options).then((report) => {
    if (args.includes('--json')) console.log(JSON.stringify(report, null, 1));
    else console.log(format(report));
    const ok = !report.problems.length && report.memory.pass && report.fds.pass;
    process.exit(ok ? 0 : 1);
  }, (e) => {
    console.error(e);
    process.exit(1);
  });
}
