'use strict';
// A stand-in for the cloud service on 127.0.0.1, scripted per test.
//
// Every request outside /__control/ is a call to the cloud: it is recorded (method, path, raw header lines
// in the order and letter case received, body bytes, which connection carried it) and answered with the
// next answer scripted for its path, or with the path's default, or with 200 "{}".
//
// An answer is {status, body, json, bodyBytes, headers, delayMs, hang, destroy, cutBody, barrier}:
//   json     -> body is JSON.stringify(json) with Content-Type application/json
//   bodyBytes-> body is that many bytes of "x", sent in chunks (without a Content-Length unless headers has one)
//   delayMs  -> answer after that many milliseconds
//   hang     -> never answer (the connection is closed when the fake is reset or closed)
//   destroy  -> close the connection without answering
//   cutBody  -> send the status, the headers with the whole body's Content-Length and the first half of
//               the body, then close the connection
//   barrier  -> hold the answer until that many calls are in flight at once (at most 10 s)
//
// In-process use (node tests): const cloud = await startFakeCloud(); cloud.script('/api/auth/me', {status: 401});
// Out-of-process use (other languages): `node fake_cloud.js` prints {"port": N} on its first line and runs
// until its standard input closes; control it over HTTP:
//   POST /__control/script  {"path": "/x", "answers": [...], "default": {...}}
//   GET  /__control/calls?path=/x   -> {"calls": [...], "maxInFlight": n}
//   POST /__control/reset

const http = require('node:http');

const BARRIER_CAP_MS = 10000;

function createFakeCloud() {
  const queues = new Map(); // path -> answers still to give
  const defaults = new Map(); // path -> answer once the queue is empty
  let calls = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const waiting = []; // barrier answers: {count, release}
  const sockets = new Set();
  const held = new Set(); // responses of hanging answers
  let nextConnection = 1;

  function nextAnswer(path) {
    const queue = queues.get(path);
    if (queue && queue.length) return queue.shift();
    return defaults.get(path) || { status: 200, body: '{}' };
  }

  function releaseBarriers() {
    for (let i = waiting.length - 1; i >= 0; i--) {
      if (inFlight >= waiting[i].count) waiting.splice(i, 1)[0].release();
    }
  }

  function send(res, answer) {
    const headers = { ...(answer.headers || {}) };
    let body = answer.body === undefined ? '' : String(answer.body);
    if (answer.json !== undefined) {
      body = JSON.stringify(answer.json);
      headers['Content-Type'] = 'application/json';
    }
    if (answer.bodyBytes !== undefined) {
      res.writeHead(answer.status || 200, headers);
      const chunk = Buffer.alloc(1024 * 1024, 'x');
      let left = answer.bodyBytes;
      const more = () => {
        while (left > 0) {
          const piece = chunk.subarray(0, Math.min(left, chunk.length));
          left -= piece.length;
          if (!res.write(piece)) return res.once('drain', more);
        }
        res.end();
      };
      res.on('close', () => (left = 0));
      return more();
    }
    if (answer.cutBody) {
      const bytes = Buffer.from(body);
      headers['Content-Length'] = bytes.length;
      res.writeHead(answer.status || 200, headers);
      res.write(bytes.subarray(0, Math.floor(bytes.length / 2)), () => res.socket && res.socket.destroy());
      return;
    }
    res.writeHead(answer.status || 200, headers);
    res.end(body);
  }

  function answerCall(req, res, answer) {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    let finished = false;
    const finish = () => {
      if (!finished) {
        finished = true;
        inFlight--;
      }
    };
    res.on('close', finish);
    releaseBarriers();

    const go = () => {
      if (answer.hang) {
        held.add(res);
        return;
      }
      if (answer.destroy) {
        finish();
        req.socket.destroy();
        return;
      }
      setTimeout(() => {
        finish();
        send(res, answer);
      }, answer.delayMs || 0);
    };
    if (answer.barrier && inFlight < answer.barrier) {
      const entry = { count: answer.barrier, release: () => { clearTimeout(timer); go(); } };
      const timer = setTimeout(() => {
        const at = waiting.indexOf(entry);
        if (at >= 0) waiting.splice(at, 1);
        go();
      }, BARRIER_CAP_MS);
      waiting.push(entry);
    } else {
      go();
    }
  }

  function control(req, res, url, body) {
    const reply = (status, value) => send(res, { status, json: value });
    if (req.method === 'POST' && url.pathname === '/__control/script') {
      let command;
      try {
        command = JSON.parse(body.toString('utf8'));
      } catch (e) {
        return reply(400, { error: 'bad JSON' });
      }
      api.script(command.path, ...(command.answers || []));
      if (command.default) api.setDefault(command.path, command.default);
      return reply(200, { ok: true });
    }
    if (req.method === 'GET' && url.pathname === '/__control/calls') {
      return reply(200, { calls: api.calls(url.searchParams.get('path') || undefined), maxInFlight });
    }
    if (req.method === 'POST' && url.pathname === '/__control/reset') {
      api.reset();
      return reply(200, { ok: true });
    }
    return reply(404, { error: 'unknown control request' });
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname.startsWith('/__control/')) return control(req, res, url, body);
      const rawHeaders = [];
      for (let i = 0; i < req.rawHeaders.length; i += 2) rawHeaders.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      calls.push({
        method: req.method,
        path: req.url,
        httpVersion: req.httpVersion,
        rawHeaders,
        headers: req.headers,
        body: body.toString('utf8'),
        bodyBase64: body.toString('base64'),
        connection: req.socket.fakeCloudId,
      });
      answerCall(req, res, nextAnswer(url.pathname));
    });
  });
  server.keepAliveTimeout = 30000;
  server.on('connection', (socket) => {
    socket.fakeCloudId = nextConnection++;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });

  const api = {
    port: 0,
    url(path = '') {
      return `http://127.0.0.1:${api.port}${path}`;
    },
    start() {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
          api.port = server.address().port;
          resolve(api);
        });
      });
    },
    // Queues answers for `path`, given after those already queued.
    script(path, ...answers) {
      if (!queues.has(path)) queues.set(path, []);
      queues.get(path).push(...answers);
    },
    setDefault(path, answer) {
      defaults.set(path, answer);
    },
    calls(path) {
      return path === undefined ? calls.slice() : calls.filter((c) => new URL(c.path, 'http://x').pathname === path);
    },
    maxInFlight() {
      return maxInFlight;
    },
    reset() {
      queues.clear();
      defaults.clear();
      calls = [];
      maxInFlight = inFlight;
      for (const res of held) res.destroy();
      held.clear();
    },
    close() {
      for (const res of held) res.destroy();
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
  return api;
}

async function startFakeCloud() {
  return createFakeCloud().start();
}

// The header value of the call's first raw header line named `name` (any letter case), or undefined.
function rawHeader(call, name) {
  const line = call.rawHeaders.find(([k]) => k.toLowerCase() === name.toLowerCase());
  return line ? line[1] : undefined;
}

module.exports = { createFakeCloud, startFakeCloud, rawHeader };

if (require.main === module) {
  startFakeCloud().then((cloud) => {
    process.stdout.write(JSON.stringify({ port: cloud.port }) + '\n');
    const stop = () => cloud.close().then(() => process.exit(0));
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
    process.on('SIGTERM', stop);
  });
}
