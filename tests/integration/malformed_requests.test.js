// Malformed HTTP: a request that cannot be read as HTTP is answered with its status (400, 414 for a
// request line past the header limit, 431 for a head past it) before the connection closes, instead of
// the connection just closing; the server goes on serving. Driven over raw sockets, since the clients of
// the platform refuse to send such requests at all.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startKivoServer, request } = require('./support/kivo_server');

const HEAD = 'Host: 127.0.0.1\r\n';

// Sends `raw` and resolves with everything the server wrote before it closed the connection.
function exchange(port, raw) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`the connection stayed open; received ${JSON.stringify(Buffer.concat(chunks).toString('latin1'))}`));
    }, 10000);
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`${e.code} after ${JSON.stringify(Buffer.concat(chunks).toString('latin1'))}`));
    });
    socket.on('end', () => socket.end());
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks).toString('latin1'));
    });
    socket.write(Buffer.from(raw, 'latin1'));
  });
}

test('a malformed request is answered with its status before the connection closes', async (t) => {
  const server = await startKivoServer({ prefix: 'kivo-malformed' });
  t.after(() => server.close());
  const post = (path, headers, body = '') => `POST ${path} HTTP/1.1\r\n${HEAD}${headers}\r\n${body}`;
  const get = (headers) => `GET / HTTP/1.1\r\n${HEAD}${headers}\r\n`;
  const cases = [
    // [what, raw request, status]
    ['conflicting Content-Length', post('/generate_soap', 'Content-Length: 5\r\nContent-Length: 6\r\n', '{}   !'), 400],
    ['Content-Length not a number', post('/generate_soap', 'Content-Length: abc\r\n'), 400],
    ['negative Content-Length', post('/generate_soap', 'Content-Length: -1\r\n'), 400],
    ['Content-Length past 64 bits', post('/generate_soap', 'Content-Length: 99999999999999999999999\r\n'), 400],
    ['Content-Length beside chunked', post('/generate_soap', 'Content-Length: 5\r\nTransfer-Encoding: chunked\r\n', '0\r\n\r\n'), 400],
    ['a broken chunked body', post('/generate_soap', 'Transfer-Encoding: chunked\r\n', 'zz\r\n'), 400],
    ['a broken chunked body below the Socket.IO path', post('/socket.io/?EIO=4&transport=polling', 'Transfer-Encoding: chunked\r\n', 'zz\r\n'), 400],
    ['NUL in a header value', get('X-Note: a\0b\r\n'), 400],
    ['a control character in a header value', get('X-Note: a\x01b\r\n'), 400],
    ['DEL in a header value', get('X-Note: a\x7fb\r\n'), 400],
    ['a bare CR in a header value', get('X-Note: a\rb\r\n'), 400],
    ['NUL in a header name', get('X\0Note: ab\r\n'), 400],
    ['a space before the colon', get('X-Note : ab\r\n'), 400],
    ['a control character in the target', `GET /\x01 HTTP/1.1\r\n${HEAD}\r\n`, 400],
    ['an unknown HTTP version', `GET / HTTP/9.x\r\n${HEAD}\r\n`, 400],
    ['not HTTP at all', 'hello\r\n\r\n', 400],
    ['a 70 KB request line', `GET /${'a'.repeat(70 * 1024)} HTTP/1.1\r\n${HEAD}\r\n`, 414],
    ['a 70 KB request line, still arriving', `GET /${'a'.repeat(300 * 1024)}`, 414],
    ['a 70 KB header', get(`X-Note: ${'a'.repeat(70 * 1024)}\r\n`), 431],
    ['a head of many headers past 64 KB', get('X-Note: aaaaaaaaaaaaaaaaaaaaaaaa\r\n'.repeat(3000)), 431],
  ];
  for (const [what, raw, status] of cases) {
    const answer = await exchange(server.port, raw).catch((e) => assert.fail(`${what}: ${e.message}`));
    const [head, body] = answer.split('\r\n\r\n');
    assert.equal(head.split('\r\n')[0].split(' ')[1], String(status), `${what}: ${JSON.stringify(answer.slice(0, 200))}`);
    assert.match(head, /\r\nConnection: close/i, what);
    assert.equal(typeof JSON.parse(body).error, 'string', what);
  }
  // Well-formed requests are served as before, tabs and non-ASCII bytes in header values included.
  const ok = await exchange(server.port, `GET / HTTP/1.1\r\n${HEAD}X-Note: a\tb \xc3\xa9\r\nConnection: close\r\n\r\n`);
  assert.match(ok, /^HTTP\/1\.1 200 /);
  assert.equal((await request(server.port, 'GET', '/')).status, 200);
});
