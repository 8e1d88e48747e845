#!/usr/bin/env node
// Relay load driver: one sender emits events, N receivers (each on its own thread) count the relayed
// events and measure their latency from a timestamp carried in the payload's text.
//
// The sender emits `sendEvent` with {text: "<seq>:<time ms>:<padding>"}; the server is expected to relay
// it to every receiver as `recvEvent` with a map whose `text` is the same text (the real server relays
// bridge_interim as transcript_partial {text}). With `registerToken`, every client first emits
// "register_client" with {token} and waits for the acknowledgement "ok" (that is how clients join the
// relay room of the real server).
//
// The run is bounded in count (`count` events) and in time (`duration` seconds of sending, then at most
// `drainTimeout` seconds waiting for the last deliveries). The sender keeps at most `window` events in
// flight (sent but not yet seen by the slowest receiver), or paces itself at `rate` events/s when given.
//
// `client` picks the clients' library: 'socket.io' (the default), the reference socket.io-client, whose
// latency is what the app sees; or 'lean' (bench/relay_lean_client.js), a raw protocol client that spends
// a small fraction of socket.io-client's time per event, for saturated runs, where the reference client
// on one thread per connection would set the pace instead of the server. The recording client is always
// the reference.
//
// Library use:   const { runRelay } = require('./relay_driver'); const r = await runRelay({ url: ... });
// Command line:  node bench/relay_driver.js --url http://127.0.0.1:5001 [--send-event E] [--recv-event E]
//                [--register-token T] [--receivers 10] [--count 20000] [--duration 20] [--window 256]
//                [--rate N] [--payload-bytes 64] [--transport websocket|polling] [--client socket.io|lean]
//                [--server-pid PID] [--json]
//
// With `serverPid` (a server on this machine), the server's CPU time (user + system, from /proc/PID/stat,
// all its threads) and context switches (voluntary + involuntary, summed over /proc/PID/task/*/status) are
// sampled when sending starts and after the last delivery, and reported per relayed event (an event sent
// once and relayed to every receiver).
//
// With `duringRecording` (MiB; `--during-recording 200`), one more trusted client in its own process hands
// over a recording of that size with save_audio_blob and saves it with save_session (kivo-server only),
// again and again from the start of sending to its end, so the whole measured relay runs beside it (the
// recordings it handed over and saved are reported, and the relay's latency split by what the recorder
// was doing when each event was sent: handing a recording over, saving it, or between the two). With `recordingUrl` (and `recordingToken`), the
// recorder hands its recordings to that server instead and saves nothing: the same client work and
// traffic beside the relay, without the relaying server taking any part in it (the sink row of
// bench/relay_compare.sh).
'use strict';

// Set in the recorder's process: its options, as JSON.
const RECORDER_ENV = 'KIVO_RELAY_DRIVER_RECORDER';

const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { performance } = require('node:perf_hooks');
const path = require('node:path');

function clientLib() {
  // Resolved from the repository's node_modules, wherever the driver is started from.
  return require(path.join(__dirname, '..', 'node_modules', 'socket.io-client'));
}

function nowMs() {
  // Comparable across threads of one process (both parts are high-resolution), and across processes to
  // about a millisecond (each process's origin is read from the system clock): enough to place an event
  // within the recorder's hand-overs and saves, which last hundreds of milliseconds.
  return performance.timeOrigin + performance.now();
}

function connectReference(opts) {
  const { io } = clientLib();
  const socket = io(opts.url, {
    transports: [opts.transport],
    upgrade: false,
    reconnection: false,
    forceNew: true,
    timeout: 10000,
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('connect timed out')), 15000);
    socket.once('connect', async () => {
      try {
        if (opts.registerToken !== undefined && opts.registerToken !== null) {
          const ack = await socket.timeout(10000).emitWithAck('register_client', { token: opts.registerToken });
          if (ack !== 'ok') throw new Error(`register_client answered ${JSON.stringify(ack)}`);
        }
        clearTimeout(timer);
        resolve(socket);
      } catch (e) {
        clearTimeout(timer);
        socket.close();
        reject(e);
      }
    });
    socket.once('connect_error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

// A connected client: the reference (socket.io-client) or, with `client: 'lean'`, bench/relay_lean_client.js.
// Both are used through the same few calls: onEvent(text handler), emitText(text), cork(), uncork(), close().
async function connectClient(opts, onText) {
  if (opts.client === 'lean') {
    const { connectLean } = require('./relay_lean_client');
    const head = `2${JSON.stringify([opts.sendEvent || 'bridge_interim', { text: '' }]).slice(0, -3)}`;
    const recv = `2${JSON.stringify([opts.recvEvent]).slice(0, -1)},`;
    const key = '"text":"';
    // The relayed packet is 2["<recvEvent>",{"text":"<text>"}]; the driver's texts need no JSON escapes.
    const onPacket = onText
      ? (p) => {
          if (!p.startsWith(recv)) return;
          const i = p.indexOf(key, recv.length);
          if (i < 0) return onText(null);
          const end = p.indexOf('"', i + key.length);
          onText(end < 0 ? null : p.slice(i + key.length, end));
        }
      : undefined;
    const c = await connectLean({ ...opts, onPacket });
    return {
      emitText: (text) => c.send(`${head}${text}"}]`),
      cork: c.cork,
      uncork: c.uncork,
      close: c.close,
    };
  }
  const socket = await connectReference(opts);
  if (onText) {
    socket.on(opts.recvEvent, (payload) => onText(payload && typeof payload.text === 'string' ? payload.text : null));
  }
  return {
    socket,
    emitText: (text) => socket.emit(opts.sendEvent, { text }),
    cork: () => {},
    uncork: () => {},
    close: () => socket.close(),
  };
}

// ---- receiver thread ----------------------------------------------------------------------------

async function receiverMain() {
  const opts = workerData;
  const latencies = new Float64Array(opts.count);
  // When each delivered event was sent, to tell which of the recorder's phases it ran beside.
  const sentAt = new Float64Array(opts.count);
  let received = 0;
  let foreign = 0;
  let last = 0;
  const onText = (text) => {
    const t = nowMs();
    const sep1 = text ? text.indexOf(':') : -1;
    const sep2 = sep1 >= 0 ? text.indexOf(':', sep1 + 1) : -1;
    if (sep2 < 0 || text.slice(0, sep1) !== opts.runId) {
      foreign++;
      return;
    }
    if (received < latencies.length) {
      sentAt[received] = Number(text.slice(sep1 + 1, sep2));
      latencies[received] = t - sentAt[received];
    }
    received++;
    last = t;
    if (received % opts.reportEvery === 0) parentPort.postMessage({ type: 'progress', received });
  };
  let socket;
  try {
    socket = await connectClient(opts, onText);
  } catch (e) {
    parentPort.postMessage({ type: 'error', message: String(e && e.message ? e.message : e) });
    return;
  }
  parentPort.on('message', (msg) => {
    if (msg.type === 'finish') {
      socket.close();
      const n = Math.min(received, latencies.length);
      parentPort.postMessage({ type: 'done', received, foreign, last, latencies: latencies.slice(0, n), sentAt: sentAt.slice(0, n) });
      parentPort.close();
    }
  });
  parentPort.postMessage({ type: 'ready' });
}

// ---- recording thread: hands over a large recording while the relay runs -----------------------

// Runs in a process of its own, as the app's recording window is: sending 200 MiB messages (the client
// copies and masks them) and freeing them would otherwise hold up the receivers' threads in this
// process and colour the relay's latency with the driver's own pauses.
async function recorderMain(opts) {
  const parentPort = {
    on: (event, f) => process.on(event, f),
    postMessage: (msg) => process.send(msg),
    close: () => process.disconnect(),
  };
  let socket;
  try {
    socket = await connectReference(opts.recordingUrl ? { ...opts, url: opts.recordingUrl, registerToken: opts.recordingToken } : opts);
  } catch (e) {
    parentPort.postMessage({ type: 'error', message: String(e && e.message ? e.message : e) });
    return;
  }
  const recording = Buffer.alloc(opts.duringRecording * 1024 * 1024, 0x5a);
  let stop = false;
  let handedOver = 0;
  let saved = 0;
  let failed = 0;
  // [start, end] of each hand-over (save_audio_blob until its acknowledgement) and each save
  // (save_session until save_status), in the clock the receivers use.
  const phases = { handOver: [], save: [] };
  parentPort.on('message', async (msg) => {
    if (msg.type === 'go') {
      // The owner token of a caller with user_id 1 (the save reads it locally; no cloud call).
      const owner = `e30.${Buffer.from('{"user_id": 1}').toString('base64url')}.c2ln`;
      while (!stop) {
        try {
          const handOverStart = nowMs();
          const ack = await socket.timeout(60000).emitWithAck('save_audio_blob', recording);
          phases.handOver.push([handOverStart, nowMs()]);
          if (ack !== 'ok') {
            failed++;
            continue;
          }
          handedOver++;
          if (opts.recordingUrl) continue;  // a sink keeps nothing to save
          const status = new Promise((resolve) => socket.once('save_status', resolve));
          const saveStart = nowMs();
          await socket.timeout(120000).emitWithAck('save_session', { text: `relay bench ${handedOver}`, owner_token: owner });
          const outcome = await status;
          phases.save.push([saveStart, nowMs()]);
          if (outcome.status === 'success') saved++;
          else failed++;
        } catch {
          failed++;
          break;
        }
      }
      socket.close();
      parentPort.postMessage({ type: 'done', handedOver, saved, failed, phases });
      parentPort.close();
    } else if (msg.type === 'finish') {
      stop = true;
    }
  });
  parentPort.postMessage({ type: 'ready' });
}

// ---- main thread --------------------------------------------------------------------------------

// CPU seconds and context switches of process `pid` so far; null when it cannot be read.
function serverUsage(pid) {
  const fs = require('node:fs');
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // Fields after the command name, which is in parentheses and may hold spaces.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ticks = Number(fields[11]) + Number(fields[12]); // utime, stime
    let switches = 0;
    let threads = 0;
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      let status;
      try {
        status = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      } catch {
        continue; // the thread ended meanwhile
      }
      threads++;
      for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) switches += Number(m[1]);
    }
    return { cpuSeconds: ticks / clockTicksPerSecond(), switches, threads };
  } catch {
    return null;
  }
}

let ticksPerSecond = null;
function clockTicksPerSecond() {
  if (ticksPerSecond === null) {
    try {
      ticksPerSecond = Number(require('node:child_process').execFileSync('getconf', ['CLK_TCK']).toString()) || 100;
    } catch {
      ticksPerSecond = 100;
    }
  }
  return ticksPerSecond;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

// Deliveries' latencies by what the recorder was doing when their event was sent.
function splitByPhase(results, phases) {
  const spans = [];
  for (const [kind, list] of Object.entries(phases)) for (const [a, b] of list) spans.push([a, b, kind]);
  spans.sort((x, y) => x[0] - y[0]);
  const kindAt = (t) => {
    let lo = 0;
    let hi = spans.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (spans[mid][0] <= t) {
        found = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    return found >= 0 && t <= spans[found][1] ? spans[found][2] : 'between';
  };
  const groups = {};
  for (const r of results) {
    if (!r) continue;
    for (let i = 0; i < r.latencies.length; i++) (groups[kindAt(r.sentAt[i])] ??= []).push(r.latencies[i]);
  }
  const out = {};
  for (const [kind, list] of Object.entries(groups)) {
    const sorted = Float64Array.from(list).sort();
    out[kind] = { deliveries: sorted.length, median: percentile(sorted, 50), p99: percentile(sorted, 99) };
  }
  return out;
}

async function runRelay(userOpts = {}) {
  const opts = {
    url: 'http://127.0.0.1:5001',
    sendEvent: 'bridge_interim',
    recvEvent: 'transcript_partial',
    registerToken: undefined,
    receivers: 10,
    count: 20000,
    duration: 20,
    drainTimeout: 5,
    window: 256,
    rate: 0,
    payloadBytes: 64,
    transport: 'websocket',
    client: 'socket.io',
    duringRecording: 0,
    ...userOpts,
  };
  const runId = `r${process.pid}x${Math.floor(Math.random() * 1e9)}`;
  const reportEvery = Math.max(1, Math.floor(opts.window / 8));
  const workerOpts = {
    url: opts.url,
    recvEvent: opts.recvEvent,
    registerToken: opts.registerToken,
    transport: opts.transport,
    client: opts.client,
    count: opts.count,
    runId,
    reportEvery,
  };

  const workers = [];
  const progress = new Array(opts.receivers).fill(0);
  const results = new Array(opts.receivers).fill(null);
  let wakeSender = null;
  const wake = () => {
    if (wakeSender) {
      const w = wakeSender;
      wakeSender = null;
      w();
    }
  };

  const ready = [];
  for (let i = 0; i < opts.receivers; i++) {
    const w = new Worker(__filename, { workerData: workerOpts });
    workers.push(w);
    ready.push(
      new Promise((resolve, reject) => {
        w.on('message', (msg) => {
          if (msg.type === 'ready') resolve();
          else if (msg.type === 'error') reject(new Error(`receiver ${i}: ${msg.message}`));
          else if (msg.type === 'progress') {
            progress[i] = msg.received;
            wake();
          } else if (msg.type === 'done') {
            progress[i] = msg.received;
            results[i] = msg;
            wake();
          }
        });
        w.on('error', reject);
      }),
    );
  }

  let recorder = null;
  let recorderDone = null;
  if (opts.duringRecording > 0) {
    recorder = require('node:child_process').fork(__filename, [], {
      env: {
        ...process.env,
        [RECORDER_ENV]: JSON.stringify({
          ...workerOpts,
          duringRecording: opts.duringRecording,
          recordingUrl: opts.recordingUrl,
          recordingToken: opts.recordingToken,
        }),
      },
    });
    ready.push(
      new Promise((resolve, reject) => {
        recorderDone = new Promise((done) => {
          recorder.on('message', (msg) => {
            if (msg.type === 'ready') resolve();
            else if (msg.type === 'error') reject(new Error(`recorder: ${msg.message}`));
            else if (msg.type === 'done') done(msg);
          });
          recorder.on('exit', () => done({ handedOver: 0, failed: 1 }));
        });
        recorder.on('error', reject);
      }),
    );
  }

  let sender;
  try {
    await Promise.all(ready);
    sender = await connectClient(opts);
  } catch (e) {
    for (const w of workers) w.terminate();
    if (recorder) recorder.kill();
    throw e;
  }

  const padding = 'x'.repeat(Math.max(0, opts.payloadBytes - 40));
  const minProgress = () => Math.min(...progress);
  const waitWake = (ms) =>
    new Promise((resolve) => {
      const timer = setTimeout(() => {
        wakeSender = null;
        resolve();
      }, ms);
      wakeSender = () => {
        clearTimeout(timer);
        resolve();
      };
    });

  if (recorder) {
    recorder.send({ type: 'go' });
    // Let the first hand-over get under way before the measured relay starts.
    await new Promise((r) => setTimeout(r, 200));
  }
  const usageBefore = opts.serverPid ? serverUsage(opts.serverPid) : null;
  const start = nowMs();
  const sendDeadline = start + opts.duration * 1000;
  let sent = 0;
  // The events emitted between two waits leave in one write where the client can do that.
  const pause = async (p) => {
    sender.uncork();
    await p;
    sender.cork();
  };
  sender.cork();
  while (sent < opts.count && nowMs() < sendDeadline) {
    if (opts.rate > 0) {
      const due = start + (sent * 1000) / opts.rate;
      const wait = due - nowMs();
      if (wait > 1) await pause(new Promise((r) => setTimeout(r, wait)));
    } else if (sent - minProgress() >= opts.window) {
      await pause(waitWake(50));
      continue;
    }
    sender.emitText(`${runId}:${nowMs()}:${sent}:${padding}`);
    sent++;
    // Let the socket write and the progress messages arrive now and then.
    if (sent % 32 === 0) await pause(new Promise((r) => setImmediate(r)));
  }
  sender.uncork();
  const sendEnd = nowMs();

  const drainDeadline = nowMs() + opts.drainTimeout * 1000;
  while (minProgress() < sent && nowMs() < drainDeadline) await waitWake(20);
  const usageAfter = opts.serverPid ? serverUsage(opts.serverPid) : null;
  let recordings = null;
  if (recorder) {
    recorder.send({ type: 'finish' });
    recordings = await recorderDone;
  }
  // Progress is reported in steps; give the receivers a moment to report their exact totals.
  const finished = Promise.all(
    workers.map(
      (w, i) =>
        new Promise((resolve) => {
          if (results[i]) return resolve();
          w.once('exit', resolve);
          w.postMessage({ type: 'finish' });
        }),
    ),
  );
  await finished;
  sender.close();

  let delivered = 0;
  let total = 0;
  for (const r of results) if (r) total += r.latencies.length;
  const all = new Float64Array(total);
  let off = 0;
  let lastDelivery = start;
  for (const r of results) {
    if (!r) continue;
    delivered += r.received;
    lastDelivery = Math.max(lastDelivery, r.last);
    all.set(r.latencies, off);
    off += r.latencies.length;
  }
  all.sort();
  const latencyByPhase = recordings && recordings.phases ? splitByPhase(results, recordings.phases) : null;
  // Throughput: deliveries over the time from the first send to the last delivery seen.
  const elapsed = (Math.max(lastDelivery, start + 1) - start) / 1000;
  let server = null;
  if (usageBefore && usageAfter && sent > 0) {
    const cpu = usageAfter.cpuSeconds - usageBefore.cpuSeconds;
    const switches = usageAfter.switches - usageBefore.switches;
    server = {
      cpuSeconds: cpu,
      cpuUsPerEvent: (cpu * 1e6) / sent,
      contextSwitches: switches,
      contextSwitchesPerEvent: switches / sent,
      threads: usageAfter.threads,
    };
  }
  return {
    url: opts.url,
    transport: opts.transport,
    receivers: opts.receivers,
    sent,
    delivered,
    expected: sent * opts.receivers,
    lost: sent * opts.receivers - delivered,
    sendSeconds: (sendEnd - start) / 1000,
    seconds: elapsed,
    eventsPerSecond: delivered / elapsed,
    latencyMs: {
      median: percentile(all, 50),
      p99: percentile(all, 99),
      max: all.length ? all[all.length - 1] : NaN,
    },
    server,
    recordings: recordings
      ? {
          mib: opts.duringRecording,
          sink: Boolean(opts.recordingUrl),
          handedOver: recordings.handedOver,
          saved: recordings.saved,
          failed: recordings.failed,
          // The relay's latency for events sent during hand-overs, during saves, and between them.
          latencyByPhase,
        }
      : null,
  };
}

function parseArgs(argv) {
  const o = {};
  const num = (v) => {
    const n = Number(v);
    if (!Number.isFinite(n)) throw new Error(`not a number: ${v}`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--url': o.url = v(); break;
      case '--send-event': o.sendEvent = v(); break;
      case '--recv-event': o.recvEvent = v(); break;
      case '--register-token': o.registerToken = v(); break;
      case '--receivers': o.receivers = num(v()); break;
      case '--count': o.count = num(v()); break;
      case '--duration': o.duration = num(v()); break;
      case '--drain-timeout': o.drainTimeout = num(v()); break;
      case '--window': o.window = num(v()); break;
      case '--rate': o.rate = num(v()); break;
      case '--payload-bytes': o.payloadBytes = num(v()); break;
      case '--transport': o.transport = v(); break;
      case '--client': o.client = v(); break;
      case '--server-pid': o.serverPid = num(v()); break;
      case '--during-recording': o.duringRecording = num(v()); break;
      case '--recording-url': o.recordingUrl = v(); break;
      case '--recording-token': o.recordingToken = v(); break;
      case '--json': o.json = true; break;
      case '--help':
        console.log(require('node:fs').readFileSync(__filename, 'utf8').split("'use strict'")[0].split('\n').slice(1).join('\n'));
        process.exit(0);
        break;
      default:
        throw new Error(`unknown option ${a}`);
    }
  }
  return o;
}

function format(r) {
  return (
    `${r.url} ${r.transport}: ${r.sent} sent to ${r.receivers} receivers, ${r.delivered}/${r.expected} delivered ` +
    `in ${r.seconds.toFixed(2)} s: ${Math.round(r.eventsPerSecond)} events/s, ` +
    `latency median ${r.latencyMs.median.toFixed(2)} ms, p99 ${r.latencyMs.p99.toFixed(2)} ms` +
    (r.server
      ? `; server ${r.server.cpuUsPerEvent.toFixed(1)} us CPU and ` +
        `${r.server.contextSwitchesPerEvent.toFixed(2)} context switches per event`
      : '')
  );
}

module.exports = { runRelay, format };

if (process.env[RECORDER_ENV]) {
  recorderMain(JSON.parse(process.env[RECORDER_ENV]));
} else if (!isMainThread) {
  receiverMain();
} else if (require.main === module) {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(e.message);
    process.exit(2);
  }
  const json = args.json;
  delete args.json;
  runRelay(args).then(
    (r) => {
      console.log(json ? JSON.stringify(r) : format(r));
      process.exit(r.lost === 0 ? 0 : 1);
    },
    (e) => {
      console.error(`relay driver: ${e.message}`);
      process.exit(2);
    },
  );
}
