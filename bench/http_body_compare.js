#!/usr/bin/env node
// Reading a large HTTP request body into memory: kivo-server (fresh port and data directory) beside a Node
// http server in a process of its own that gathers the body into one buffer, each sent the same body (Content-Length, one connection per request, bytes as
// fast as the loopback takes them) to a path that answers 404 once the whole body has been read. Rounds
// alternate between the two; reports each one's median time from the first byte sent to the answer, and
// the ratio (Node's time over ours: above 1, ours reads faster).
//
//   node bench/http_body_compare.js [--mib 150] [--rounds 5]
// Env: KIVO_BUILD_DIR (default build/release). Builds nothing.
'use strict';

const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

process.env.KIVO_BUILD_DIR = path.resolve(process.env.KIVO_BUILD_DIR || path.join(__dirname, '..', 'build', 'release'));
const { startKivoServer } = require('../tests/integration/support/kivo_server');

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const MiB = 1024 * 1024;
const bytes = arg('mib', 150) * MiB;
const rounds = arg('rounds', 5);

const PEER = `
  const http = require('node:http');
  const server = http.createServer({ maxRequestSize: 0 }, (req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const body = Buffer.concat(chunks); // held whole, as a route reads it
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: 'Not found', bytes: body.length }));
    });
  });
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));`;

async function startPeer() {
  const child = spawn(process.execPath, ['-e', PEER], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => resolve(Number(String(d).trim())));
    child.once('exit', (code) => reject(new Error(`the Node peer exited (${code})`)));
  });
  return { port, close: () => child.kill() };
}

// One request with the whole body; resolves with the milliseconds to the answer's status line.
function send(port, body) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      const t0 = performance.now();
      socket.write(`POST /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n` +
        `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n`);
      socket.write(body);
      let head = '';
      socket.on('data', (d) => {
        head += d.toString('latin1');
        const m = /^HTTP\/1\.1 (\d+)/.exec(head);
        if (!m) return;
        const ms = performance.now() - t0;
        socket.destroy();
        if (m[1] !== '404') reject(new Error(`answered ${m[1]}`));
        else resolve(ms);
      });
    });
    socket.on('error', reject);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const body = Buffer.alloc(bytes, 0x61);
  const ours = await startKivoServer({ prefix: 'kivo-bench-body' });
  const peer = await startPeer();
  try {
    await send(ours.port, body.subarray(0, MiB)); // warm both
    await send(peer.port, body.subarray(0, MiB));
    const times = { ours: [], peer: [] };
    for (let i = 0; i < rounds; i++) {
      times.ours.push(await send(ours.port, body));
      times.peer.push(await send(peer.port, body));
    }
    const o = median(times.ours);
    const p = median(times.peer);
    const rate = (ms) => `${((bytes / MiB) / (ms / 1000)).toFixed(0)} MiB/s`;
    console.log(`${bytes / MiB} MiB bodies, ${rounds} rounds, medians: kivo-server ${o.toFixed(0)} ms (${rate(o)}), ` +
      `Node http ${p.toFixed(0)} ms (${rate(p)}); Node's time / ours: ${(p / o).toFixed(2)}x`);
  } finally {
    peer.close();
    await ours.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
