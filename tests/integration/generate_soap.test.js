'use strict';
// POST /generate_soap end to end: the real server, its SOAP requests going to the scripted fake cloud,
// which records what it receives. Stored notes are read back with another Fernet implementation
// (python3-cryptography) under the server's kivo.key; session rows are made and read with python3's sqlite3.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startFakeCloud, rawHeader } = require('./support/fake_cloud');
const { ROOT, serverPath, startKivoServer, tempDir, waitFor } = require('./support/kivo_server');
const { makeRecords, jwt } = require('./support/records');

const SOAP_PATH = '/api/corvana/soap';
const AUTH_PATH = '/api/auth/me';
const SOAP_TIMEOUT_SECONDS = 2;

const KO = '★출력 언어: 반드시 한국어로만 작성하세요. 영어 단어·약어를 쓰지 말고 모든 항목(제목 포함)을 한국어로 쓰세요.';
const KO_EN = '★출력 언어: 한국어로 작성하되 핵심 의학용어·약물명만 영어를 병기하세요.';
const EN = '★Output language: Write the ENTIRE SOAP note in English only. Do not use Korean.';
const MARK_T = '===교정본===';
const MARK_S = '===SOAP===';
const DIRECTIVE = [
  '★먼저 전사 교정, 그다음 SOAP 을 작성하세요. 아래 형식을 정확히 지키세요.',
  '',
  MARK_T,
  '(대화 전사를 그대로 옮기되 음성인식 오탈자만 고칩니다. 특히 의학용어·약물명·',
  '검사명을 문맥에 맞게 바로잡습니다. 예: 편두염→편도염, 아세트아미노팬→아세트아미노펜.',
  '문장을 합치거나 나누지 말고, 내용을 요약·추가·삭제하지 마세요. 문장 수를 그대로 유지하세요.)',
  MARK_S,
  '(여기에 SOAP 노트를 작성합니다.)',
].join('\n');

const GENERIC_500 = { error: 'Internal server error' };
const SOAP_FILE = /^soap_\d{8}_\d{6}(_\d+)?\.kivo$/;

const TOKEN = 'Bearer ' + jwt({ user_id: 42, tag: 'soap' });

let cloud;
let server;

before(async () => {
  cloud = await startFakeCloud();
  server = await startKivoServer({
    prefix: 'kivo-soap',
    env: {
      NEXT_API_URL: cloud.url(SOAP_PATH),
      AUTH_ME_URL: cloud.url(AUTH_PATH),
      SOAP_TIMEOUT_SECONDS: String(SOAP_TIMEOUT_SECONDS),
    },
  });
});

after(async () => {
  if (server) await server.close();
  if (cloud) await cloud.close();
});

// Posts `body` (an object is sent as its JSON text) with the caller's Authorization unless told otherwise.
function post(body, headers = { Authorization: TOKEN }) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return server.send('POST', '/generate_soap', { 'Content-Type': 'application/json', ...headers }, text);
}

// Runs `call` and answers [its result, the log lines it wrote]. A preflight after it fences the log: its
// line comes after every line of the call.
async function withLog(call) {
  const from = server.lines.length;
  const result = await call();
  await server.send('OPTIONS', '/generate_soap');
  const fence = await waitFor(() => {
    const i = server.lines.findIndex((l, k) => k >= from && l === '[API] /generate_soap called with method: OPTIONS');
    return i >= 0 ? i + 1 : 0;
  }, 'the fencing preflight line');
  return [result, server.lines.slice(from, fence - 1)];
}

function soapCalls() {
  return cloud.calls(SOAP_PATH);
}

function soapFiles() {
  return fs.readdirSync(server.dataDir).filter((n) => n.startsWith('soap_')).sort();
}

// The plaintext of a record file, decrypted by python3-cryptography under the server's key.
function decrypt(file) {
  const key = fs.readFileSync(path.join(server.dataDir, 'kivo.key'), 'utf8').trim();
  const dir = tempDir('kivo-soap-plain');
  try {
    const out = path.join(dir, 'plain');
    execFileSync('python3', [path.join(ROOT, 'tests/support/fernet_peer.py'), 'decrypt', key, file, out]);
    return fs.readFileSync(out, 'utf8');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The soap_path column of session `id`, read with python3's sqlite3.
function soapPathOf(id) {
  const script = 'import json, sqlite3, sys\n' +
    'row = sqlite3.connect(sys.argv[1]).execute("SELECT soap_path FROM sessions WHERE id = ?", (int(sys.argv[2]),)).fetchone()\n' +
    'print(json.dumps(row[0]))';
  const db = path.join(server.dataDir, 'patient_data.db');
  return JSON.parse(execFileSync('python3', ['-c', script, db, String(id)], { encoding: 'utf8' }));
}

// Asserts a success reply whose file holds `note` and answers the file's name.
function assertStored(r, note, corrected = null) {
  assert.equal(r.status, 200, r.body);
  assert.deepEqual(Object.keys(r.json), ['status', 'soap_note', 'file', 'corrected_transcript']);
  assert.equal(r.json.status, 'success');
  assert.equal(r.json.soap_note, note);
  assert.equal(r.json.corrected_transcript, corrected);
  assert.match(r.json.file, SOAP_FILE);
  assert.equal(decrypt(path.join(server.dataDir, r.json.file)), note);
  return r.json.file;
}

test('OPTIONS gets the preflight answer with the allowed methods, logged first, without the cloud', async () => {
  cloud.reset();
  const line = '[API] /generate_soap called with method: OPTIONS';
  const from = server.lines.length;
  const r = await server.send('OPTIONS', '/generate_soap');
  await server.send('OPTIONS', '/generate_soap');
  await waitFor(() => server.lines.slice(from).filter((l) => l === line).length === 2, 'two preflight lines');
  assert.deepEqual(server.lines.slice(from), [line, line]);
  assert.equal(r.status, 200);
  assert.equal(r.body, '');
  assert.deepEqual(r.headers.allow.split(/,\s*/).sort(), ['OPTIONS', 'POST']);
  assert.equal(r.headers['access-control-allow-headers'], 'Content-Type, Authorization');
  assert.equal(r.headers['access-control-allow-methods'], 'POST, OPTIONS');
  assert.equal(r.headers['access-control-allow-origin'], undefined);

  const get = await server.get('/generate_soap', { Authorization: TOKEN });
  assert.equal(get.status, 405);
  assert.equal(soapCalls().length, 0);
});

test('a call without a transcript gets 400 before a missing Authorization gets 401', async () => {
  cloud.reset();
  const before = soapFiles();
  const cases = [
    [{}, {}, 400, 'No transcript provided'],
    ['', {}, 400, 'No transcript provided'],
    ['null', { Authorization: TOKEN }, 400, 'No transcript provided'],
    [{ transcript: '' }, { Authorization: TOKEN }, 400, 'No transcript provided'],
    [{ transcript: null, language: 'en' }, { Authorization: TOKEN }, 400, 'No transcript provided'],
    [{ transcript: 'T' }, {}, 401, '로그인이 필요합니다.'],
    [{ transcript: 'T' }, { Authorization: '' }, 401, '로그인이 필요합니다.'],
    // Fields of other kinds are looked at only after both, as the context is built.
    [{ language: ['en'], context: 7 }, { Authorization: TOKEN }, 400, 'No transcript provided'],
    [{ transcript: null, context: null, correct: true }, {}, 400, 'No transcript provided'],
    [{ transcript: 5 }, {}, 401, '로그인이 필요합니다.'],
    [{ transcript: 'T', language: { en: 1 } }, {}, 401, '로그인이 필요합니다.'],
    [{ transcript: 'T', context: null, extra_context: 'E' }, {}, 401, '로그인이 필요합니다.'],
  ];
  for (const [body, headers, status, message] of cases) {
    const [r, log] = await withLog(() => post(body, headers));
    assert.equal(r.status, status, JSON.stringify(body));
    assert.deepEqual(r.json, { status: 'error', message });
    assert.deepEqual(log, ['[API] /generate_soap called with method: POST']);
  }
  assert.equal(soapCalls().length, 0);
  assert.deepEqual(soapFiles(), before);
});

test('the cloud gets transcript, built context and language in that order, with the Authorization unchanged', async () => {
  // Texts long enough to be read and sent in many pieces, with every kind of character that is escaped.
  const long = (seed) => `${seed} "인용" \\ 😀 é\n\t\u0001 `.repeat(9000);
  const cases = [
    ['long transcript and context', { transcript: long('T'), context: long('C') }, `${KO_EN}\n\n${long('C')}\n\n${KO_EN}`, 'ko_en', 'ko_en'],
    ['directive only', { transcript: 'T', language: 'en' }, EN, 'en', 'en'],
    ['language missing', { transcript: 'T' }, KO_EN, 'ko_en', 'ko_en'],
    ['language outside the table', { transcript: 'T', language: 'EN' }, KO_EN, 'EN', 'EN'],
    ['language null', { transcript: 'T', language: null }, KO_EN, null, 'None'],
    ['language with a line break: sent unchanged, logged escaped', { transcript: 'T', language: 'en\nX' }, KO_EN, 'en\nX', 'en\\nX'],
    ['spaces-only context', { transcript: 'T', language: 'ko', context: '   ' }, `${KO}\n\n   \n\n${KO}`, 'ko', 'ko'],
    ['context never trimmed by itself', { transcript: 'T', context: ' C\n' }, `${KO_EN}\n\n C\n\n\n${KO_EN}`, 'ko_en', 'ko_en'],
    ['correction alone', { transcript: 'T', language: 'ko', correct: true }, `${KO}\n\n${DIRECTIVE}\n\n${KO}`, 'ko', 'ko'],
    [
      'extra context, correction ("false" is a given text) and context',
      { transcript: 'T', language: 'en', context: ' C \n', extra_context: '\u3000 E ', correct: 'false' },
      `${EN}\n\n${DIRECTIVE}\n\nE\n\n C\n\n${EN}`,
      'en',
      'en',
    ],
    ['blank extra context and a falsy correct', { transcript: 'T', context: 'C', extra_context: ' \u3000', correct: 0 },
      `${KO_EN}\n\nC\n\n${KO_EN}`, 'ko_en', 'ko_en'],
    ['null context alone', { transcript: 'T', language: 'en', context: null }, EN, 'en', 'en'],
  ];
  for (const [name, body, context, language, logged] of cases) {
    cloud.reset();
    cloud.script(SOAP_PATH, { json: { soap_note: 'N' } });
    const [r, log] = await withLog(() => post(body));
    assertStored(r, 'N');
    const calls = soapCalls();
    assert.equal(calls.length, 1, name);
    assert.equal(calls[0].method, 'POST');
    assert.equal(rawHeader(calls[0], 'Authorization'), TOKEN);
    assert.equal(rawHeader(calls[0], 'Content-Type'), 'application/json');
    const sent = JSON.parse(calls[0].body);
    assert.deepEqual(Object.keys(sent), ['transcript', 'context', 'language'], name);
    assert.deepEqual(sent, { transcript: body.transcript, context, language }, name);
    assert.deepEqual(log, [
      '[API] /generate_soap called with method: POST',
      `[generate_soap] POST ${cloud.url(SOAP_PATH)} lang=${logged}`,
    ], name);
  }
});

test('with correction asked for, the corrected transcript is split off the answer', async () => {
  const cases = [
    ['no SOAP marker: the whole answer', true, `  A\n${MARK_T} B\n`, `  A\n${MARK_T} B\n`, null],
    ['both markers', true, `${MARK_T}\nA\n${MARK_S}\nB`, 'B', 'A'],
    ['only white space after the SOAP marker', true, `A\n${MARK_S}\n \u3000\n`, 'A', null],
    ['SOAP marker first', true, `${MARK_S}\n  B  \n`, 'B', null],
    ['no correction asked: markers stay, untrimmed', false, ` ${MARK_T}\nA\n${MARK_S}\nB\n`, ` ${MARK_T}\nA\n${MARK_S}\nB\n`, null],
  ];
  for (const [name, correct, answer, note, corrected] of cases) {
    cloud.reset();
    cloud.script(SOAP_PATH, { json: { soap_note: answer } });
    const r = await post({ transcript: 'T', correct });
    assert.equal(r.status, 200, name);
    assertStored(r, note, corrected);
  }
});

test('an answer without a note gets 500 "No SOAP note returned" and stores nothing', async () => {
  const answers = [
    { soap_note: `${MARK_T}\n \n${MARK_S}\n`, correct: true },
    { soap_note: '', correct: false },
    { soap_note: null, correct: false },
    { correct: false },
  ];
  const before = soapFiles();
  for (const { soap_note: soapNote, correct } of answers) {
    cloud.reset();
    cloud.script(SOAP_PATH, { json: soapNote === undefined ? { other: 1 } : { soap_note: soapNote } });
    const [r, log] = await withLog(() => post({ transcript: 'T', correct }));
    assert.equal(r.status, 500);
    assert.deepEqual(r.json, { status: 'error', message: 'No SOAP note returned' });
    assert.equal(log.length, 2, log.join('\n'));
  }
  assert.deepEqual(soapFiles(), before);
});

test('notes stored within one second get distinct files, each holding its own note', async () => {
  cloud.reset();
  const notes = Array.from({ length: 6 }, (_, i) => `노트 ${i}\n`);
  cloud.script(SOAP_PATH, ...notes.map((n) => ({ json: { soap_note: n }, barrier: notes.length })));
  const replies = await Promise.all(notes.map(() => post({ transcript: 'T' })));
  const byNote = new Map(replies.map((r) => [r.json.soap_note, r]));
  assert.equal(byNote.size, notes.length);
  const files = notes.map((n) => assertStored(byNote.get(n), n));
  assert.equal(new Set(files).size, notes.length);
});

test('a cloud answer other than 200 is passed on with its status and "Server Error: {msg}"', async () => {
  const cases = [
    [{ status: 401, json: { error: '토큰이 만료되었습니다' } }, 401, '토큰이 만료되었습니다'],
    [{ status: 502, body: '<html><body>Bad Gateway</body></html>' }, 502, 'HTTP 502'],
    [{ status: 500, json: { detail: 'model down' } }, 500, '{"detail":"model down"}'],
    [{ status: 201, json: { error: 'created?' } }, 201, 'created?'],
    // A no-content answer cannot carry our JSON body.
    [{ status: 204 }, 502, 'HTTP 204'],
  ];
  const before = soapFiles();
  for (const [answer, status, msg] of cases) {
    cloud.reset();
    cloud.script(SOAP_PATH, answer);
    const [r, log] = await withLog(() => post({ transcript: 'T' }));
    assert.equal(r.status, status);
    assert.deepEqual(r.json, { status: 'error', message: `Server Error: ${msg}` });
    assert.equal(log.length, 2, log.join('\n'));
  }
  assert.deepEqual(soapFiles(), before);
});

test('a cloud that fails, hangs or sends no JSON map gets 500 with the failure logged, and no file', async () => {
  const cases = [
    ['body not JSON', { status: 200, body: 'soap_note: x' }, /JSON map/],
    ['body a JSON list', { status: 200, json: [{ soap_note: 'x' }] }, /JSON map/],
    ['soap_note not a text', { status: 200, json: { soap_note: 12 } }, /not a text/],
    ['connection closed without an answer', { destroy: true }, /./],
    ['connection closed mid-answer', { status: 200, json: { soap_note: 'a long enough note' }, cutBody: true }, /./],
    ['hanging cloud', { hang: true }, /time/i],
  ];
  const before = soapFiles();
  for (const [name, answer, pattern] of cases) {
    cloud.reset();
    cloud.script(SOAP_PATH, answer);
    const started = Date.now();
    const [r, log] = await withLog(() => post({ transcript: 'T' }));
    assert.equal(r.status, 500, name);
    assert.equal(r.json.status, 'error', name);
    assert.match(r.json.message, pattern, name);
    assert.equal(log.length, 3, log.join('\n'));
    assert.equal(log[2], `Error generating SOAP note: ${r.json.message}`, name);
    if (answer.hang) assert.ok(Date.now() - started >= SOAP_TIMEOUT_SECONDS * 1000 - 100, name);
  }
  assert.deepEqual(soapFiles(), before);
  cloud.reset();
});

test('bodies and fields of other JSON kinds get a clear error, never reach the cloud, and the server goes on', async () => {
  cloud.reset();
  const cases = [
    ['{"transcript": ', 400, { status: 'error', message: 'Request body is not valid JSON' }],
    // Nesting that would exhaust the stack if copied counts as not JSON.
    [`{"transcript": "T", "language": ${'['.repeat(200000)}${']'.repeat(200000)}}`, 400, { status: 'error', message: 'Request body is not valid JSON' }],
    ['[{"transcript": "T"}]', 500, GENERIC_500],
    ['"T"', 500, GENERIC_500],
    [{ transcript: 5 }, 500, GENERIC_500],
    [{ transcript: ['T'] }, 500, GENERIC_500],
    [{ transcript: 'T', language: ['en'] }, 500, GENERIC_500],
    [{ transcript: 'T', language: { en: 1 } }, 500, GENERIC_500],
    [{ transcript: 'T', extra_context: 5 }, 500, GENERIC_500],
    [{ transcript: 'T', context: 7 }, 500, GENERIC_500],
    [{ transcript: 'T', context: null, correct: true }, 500, GENERIC_500],
    [{ transcript: 'T', context: null, extra_context: 'E' }, 500, GENERIC_500],
  ];
  const before = soapFiles();
  for (const [body, status, json] of cases) {
    const r = await post(body);
    assert.equal(r.status, status, JSON.stringify(body));
    assert.deepEqual(r.json, json, JSON.stringify(body));
  }
  assert.equal(soapCalls().length, 0);
  assert.deepEqual(soapFiles(), before);
  cloud.script(SOAP_PATH, { json: { soap_note: 'still here' } });
  assertStored(await post({ transcript: 'T' }), 'still here');
});

test('the note is linked only to an own session without a note; other cases succeed unlinked', async () => {
  const [own, ownAsText, ownWithNote, foreign, ownerless] = makeRecords(server.dataDir, [
    { owner: 42, text: 'A' },
    { owner: 42, text: 'B' },
    { owner: 42, text: 'C', soap: 'earlier note' },
    { owner: 7, text: 'D' },
    { owner: null, text: 'E' },
  ]).map((r) => r.id);
  const notePath = soapPathOf(ownWithNote);
  const noOwnerToken = jwt({ tag: 'no-owner' });
  const cases = [
    ['own session without a note', own, TOKEN, own, 'linked', 0],
    ['id as a text of digits', String(ownAsText), TOKEN, ownAsText, 'linked', 0],
    ['own session with a note', ownWithNote, TOKEN, ownWithNote, notePath, 0],
    ['another owner\'s session', foreign, TOKEN, foreign, null, 0],
    ['session without an owner', ownerless, TOKEN, ownerless, null, 0],
    ['no such session', 999999, TOKEN, null, null, 0],
    ['token without an owner id', foreign + 1000, noOwnerToken, null, null, 0],
    ['id that is no number', 'abc', TOKEN, null, null, 1],
    ['id that is an empty text', '', TOKEN, null, null, 1],
    ['id with a fraction', 1.5, TOKEN, null, null, 1],
  ];
  for (const [name, sessionId, token, row, expected, linkLines] of cases) {
    cloud.reset();
    cloud.script(SOAP_PATH, { json: { soap_note: `note for ${name}` } });
    const [r, log] = await withLog(() => post({ transcript: 'T', session_id: sessionId }, { Authorization: token }));
    const file = assertStored(r, `note for ${name}`);
    if (row !== null) {
      const want = expected === 'linked' ? serverPath(path.join(server.dataDir, file)) : expected;
      assert.equal(soapPathOf(row), want, name);
    }
    const lines = log.filter((l) => l.startsWith('Could not link SOAP to session: '));
    assert.equal(lines.length, linkLines, `${name}: ${log.join('\n')}`);
    assert.equal(log.length, 2 + linkLines, `${name}: ${log.join('\n')}`);
  }
  // A second note for a linked session leaves the first link in place.
  cloud.script(SOAP_PATH, { json: { soap_note: 'second' } });
  const first = soapPathOf(own);
  assertStored(await post({ transcript: 'T', session_id: own }), 'second');
  assert.equal(soapPathOf(own), first);
});
