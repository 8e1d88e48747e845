// Another OS user of the same computer (a shared clinic PC) who has come by the trust token: a real second
// account, made for the test, runs the reference client (support/other_user_client.js) against the real
// server. It must not get the bridge page, be trusted by register_client, hear the live transcript,
// rewrite a record's text or note with a forged owner token, or ride on a session that this server's own
// user made trusted. The same steps from this user's own process work, so the refusals come from the user
// alone.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const path = require('node:path');
const { startServer, sleep } = require('./live_support');
const { track, waitFor } = require('./support/kivo_server');
const { pollingHandshake, pollingPost } = require('./support/abuse');
const { jwt, makeRecords, snapshot } = require('./support/records');

const CLIENT = path.join(__dirname, 'support', 'other_user_client.js');
const OWNER = 7;

function haveUseradd() {
  try {
    execFileSync('sh', ['-c', 'command -v useradd && command -v userdel && command -v runuser'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
const skip = process.getuid() !== 0 ? 'needs root to add an OS user' : !haveUseradd() ? 'no useradd/runuser here' : false;

async function poll(port, sid) {
  const res = await fetch(`http://127.0.0.1:${port}/socket.io/?EIO=4&transport=polling&sid=${sid}`);
  return { status: res.status, text: await res.text() };
}

test('another OS user with the trust token gets neither the bridge page nor trust', { skip }, async (t) => {
  const user = `kivopeer${process.pid}`;
  execFileSync('useradd', ['--create-home', '--shell', '/bin/sh', user]);
  t.after(() => execFileSync('userdel', ['-r', user], { stdio: 'ignore' }));
  const server = await startServer();
  t.after(() => server.close());
  const [record] = makeRecords(server.dataDir, [{ owner: OWNER, text: 'the clinician’s own record text' }]);
  const forged = jwt(OWNER);
  const observer = await server.trustedClient();

  // A polling session of this user's, trusted; the other user is given its id.
  const sid = await pollingHandshake(server.port);
  assert.equal((await pollingPost(server.port, sid, '40')).status, 200);
  assert.match((await poll(server.port, sid)).text, /^40/);
  await pollingPost(server.port, sid, `421${JSON.stringify(['register_client', { token: server.token }])}`);
  assert.match((await poll(server.port, sid)).text, /431\["ok"\]/);
  const before = snapshot(server.dataDir);

  const child = track(
    spawn('runuser', ['-u', user, '--', process.execPath, CLIENT, String(server.port), server.token, String(record.id), forged, sid], {
      cwd: '/',
      stdio: ['pipe', 'pipe', 'pipe'],
    }),
  );
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (err += c));
  const exited = new Promise((resolve) => child.once('close', resolve));
  await waitFor(() => out.includes('"ready"') || out.includes('"failed"'), () => `the other user's client (${out}${err})`, 30000);
  // This user's bridge speaks while the other user listens.
  assert.deepEqual((await observer.ack('bridge_transcript', { text: 'for this user only' })).args, ['ok']);
  await observer.waitForEvent('transcript_final');
  await sleep(300);
  child.stdin.end();
  assert.equal(await exited, 0, `${out}\n${err}`);
  const report = JSON.parse(out.trim().split('\n').pop());

  assert.deepEqual(report.bridge, { status: 403, carriesToken: false });
  assert.deepEqual(report.trustedSession, { post: 400, poll: 400, upgrade: 400 });
  for (const transport of ['polling', 'websocket']) {
    const refused = { register: ['denied'], relay: ['denied'], rewrite: ['denied'], rewriteNote: [{ ok: false, message: 'denied' }] };
    assert.deepEqual(report[transport], refused, transport);
  }
  assert.deepEqual(report.heard, []);
  assert.deepEqual(observer.received('transcript_final'), [[{ text: 'for this user only' }]]);
  assert.deepEqual(snapshot(server.dataDir), before);
  assert.equal(server.count("[register_client] denied: the connection is another OS user's"), 2);

  // The same steps from this user's process.
  const page = await server.get('/bridge');
  assert.equal(page.status, 200);
  assert.ok(page.body.includes(server.token));
  assert.equal((await pollingPost(server.port, sid, '42["bridge_transcript",{"text":"over the polling session"}]')).status, 200);
  await observer.waitForEvent('transcript_final', 2);
  const rewrite = { session_id: record.id, text: 'rewritten by this user', owner_token: forged };
  assert.deepEqual((await observer.ack('update_session_text', rewrite)).args, ['ok']);
  const note = { session_id: record.id, soap_note: 'S: reviewed by this user', owner_token: forged };
  assert.deepEqual((await observer.ack('update_session_soap', note)).args, [{ ok: true }]);
  observer.close();
});
