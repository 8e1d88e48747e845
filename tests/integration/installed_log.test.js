'use strict';
// What the log says about a patient: an installed server (the program in an installed layout, bin/ beside
// share/kivo-corvana/, as the package lays it out) logs only the length of what was said or written,
// unless KIVO_LOG_PATIENT_TEXT=1; a development run logs the text itself.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startServer, SERVER_BIN } = require('./live_support');
const { startFakeCloud } = require('./support/fake_cloud');
const { installServer, tempDir } = require('./support/kivo_server');
const { jwt } = require('./support/records');

const QUERY_PATH = '/api/corvana/insight-query';
const AUTH_PATH = '/api/auth/me';

let root;
let installed;
let cloud;

before(async () => {
  root = tempDir('kivo-installed');
  installed = installServer(root);
  cloud = await startFakeCloud();
  // The query parser answers 200 with a body that is no JSON and repeats what was asked.
  cloud.setDefault(QUERY_PATH, { status: 200, body: '두통 환자' });
});

after(async () => {
  if (cloud) await cloud.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const TRANSCRIPT = '어제부터 머리가 아파요';
const CHUNK = '혈압 140에 90';
const BRIDGE_ERROR = '마이크: 환자 이름 홍길동';
const QUERY = '지난주 두통 환자';

const hidden = (text) => `[patient text, ${[...text].length} characters]`;

for (const run of [
  { what: 'an installed server', binary: () => installed, env: {}, shown: false },
  { what: 'an installed server with KIVO_LOG_PATIENT_TEXT=1', binary: () => installed,
    env: { KIVO_LOG_PATIENT_TEXT: '1' }, shown: true },
  { what: 'a development run', binary: () => SERVER_BIN, env: {}, shown: true },
]) {
  test(`${run.what} ${run.shown ? 'logs' : 'does not log'} patient text`, async () => {
    const server = await startServer({
      binary: run.binary(),
      prefix: 'kivo-installed-log',
      env: {
        ...run.env,
        NEXT_API_URL: cloud.url('/api/corvana/soap'),
        INSIGHT_QUERY_API_URL: cloud.url(QUERY_PATH),
        AUTH_ME_URL: cloud.url(AUTH_PATH),
      },
    });
    const client = await server.trustedClient();
    try {
      assert.deepEqual((await client.ack('bridge_transcript', { text: TRANSCRIPT })).args, ['ok']);
      await client.ack('save_transcript_chunk', { text: CHUNK });
      const bridgeError = await client.ack('bridge_error', { stage: 'recognition', message: BRIDGE_ERROR });
      assert.deepEqual(bridgeError.args, ['ok']);
      const search = await server.send('POST', '/insight/nl-search',
        { 'Content-Type': 'application/json', Authorization: jwt({ user_id: 7 }) }, JSON.stringify({ query: QUERY }));
      assert.equal(search.status, 200, search.body);

      const lines = server.lines;
      const shown = (text) => (run.shown ? text : hidden(text));
      assert.ok(lines.includes(`[SOCKET] Bridge Transcript: ${shown(TRANSCRIPT)}`), lines.join('\n'));
      assert.ok(lines.includes(`Received chunk: ${shown(CHUNK)}`), lines.join('\n'));
      const errorLine = `[SOCKET] bridge_error: stage=recognition message=${shown(BRIDGE_ERROR)}`;
      assert.ok(lines.includes(errorLine), lines.join('\n'));
      const received = lines.find((l) => l.startsWith('[SOCKET] bridge_transcript event received: '));
      assert.equal(received, `[SOCKET] bridge_transcript event received: ${shown(`{"text": "${TRANSCRIPT}"}`)}`);
      const parseFailed = lines.find((l) => l.startsWith('[nl-search] API parse failed: '));
      assert.ok(parseFailed, lines.join('\n'));
      if (!run.shown) {
        assert.match(parseFailed, /^\[nl-search\] API parse failed: \[patient text, \d+ characters\]$/);
        for (const text of [TRANSCRIPT, CHUNK, BRIDGE_ERROR, QUERY, '두통', '환자', '홍길동']) {
          assert.ok(!server.stdout.includes(text) && !server.stderr.includes(text), text);
        }
      }
    } finally {
      client.close();
      await server.close();
    }
  });
}
