'use strict';
// Natural-language search end to end: the real server, the scripted fake cloud as token checker and query
// parser, records made in the server's data directory. Each test searches the records of an owner of its
// own.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startFakeCloud, rawHeader } = require('./support/fake_cloud');
const { startKivoServer, waitFor } = require('./support/kivo_server');
const { makeRecords, jwt } = require('./support/records');

const QUERY_PATH = '/api/corvana/insight-query';
const YEAR = new Date().getFullYear(); // the server's local clock is this process's
const day = (monthDay, time = '12:00:00') => `${YEAR}-${monthDay} ${time}`;

let cloud;
let server;

before(async () => {
  cloud = await startFakeCloud();
  cloud.setDefault(QUERY_PATH, { status: 404, body: 'no parser here' }); // no criteria unless a test says so
  server = await startKivoServer({ env: { NEXT_API_URL: cloud.url('/api/corvana/soap') }, prefix: 'kivo-nl' });
});

after(async () => {
  if (server) await server.close();
  if (cloud) await cloud.close();
});

const headersOf = (owner) => ({ Authorization: 'Bearer ' + jwt(owner), 'Content-Type': 'application/json' });

async function nlSearch(owner, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return server.send('POST', '/insight/nl-search', headersOf(owner), text);
}

async function found(owner, body) {
  const r = await nlSearch(owner, body);
  assert.equal(r.status, 200, r.body);
  return r.json.results.map((item) => item.id);
}

const nlLines = (mark) => server.lines.slice(mark).filter((l) => l.startsWith('[nl-search]'));

test('OPTIONS gets the preflight answer without the gate; POST without a token is refused unasked', async () => {
  cloud.reset();
  cloud.setDefault(QUERY_PATH, { status: 404 });
  const r = await server.send('OPTIONS', '/insight/nl-search');
  assert.equal(r.status, 200);
  assert.equal(r.body, '');
  assert.deepEqual(r.headers.allow.split(',').map((m) => m.trim()).sort(), ['OPTIONS', 'POST']);
  assert.equal(r.headers['access-control-allow-headers'], 'Content-Type, Authorization');
  assert.equal(r.headers['access-control-allow-origin'], undefined);
  const refused = await server.send('POST', '/insight/nl-search', {}, '{"query": "무릎"}');
  assert.equal(refused.status, 401);
  assert.deepEqual(refused.json, { error: '로그인이 필요합니다.' });
  assert.equal(cloud.calls().length, 0);
});

test('cloud criteria: its keywords and date range select the own records, the query is forwarded', async () => {
  const owner = 201;
  const [march, marchOther, april, early] = makeRecords(server.dataDir, [
    { owner, created_at: day('03-15'), text: '무릎이 아프다' },
    { owner, created_at: day('03-20'), text: '감기' },
    { owner, created_at: day('04-02'), text: '무릎 통증' },
    { owner, created_at: day('02-27'), text: '무릎', tags: '무릎' },
    { owner: 999, created_at: day('03-15'), text: '무릎이 아프다' },
  ]).map((r) => r.id);
  cloud.reset();
  cloud.setDefault(QUERY_PATH, { status: 404 });
  cloud.script(QUERY_PATH, { json: { keywords: ['무릎'], date_from: `${YEAR}-03-01`, date_to: `${YEAR}-03-31` } });
  const token = headersOf(owner).Authorization;
  assert.deepEqual(await found(owner, { query: '  3월에 무릎 아팠던 환자  ' }), [march]);
  const [call] = cloud.calls(QUERY_PATH);
  assert.equal(call.method, 'POST');
  assert.deepEqual(JSON.parse(call.body), { query: '3월에 무릎 아팠던 환자' });
  assert.match(rawHeader(call, 'Content-Type'), /^application\/json/);
  assert.equal(rawHeader(call, 'Authorization'), token);

  const cases = [
    [{ date_from: `${YEAR}-03-20` }, [april, marchOther]], // that day and after, newest first
    [{ date_to: `${YEAR}-03-15`, keywords: ['무릎'] }, [march, early]],
    [{ keywords: '무릎' }, [april, march, early]], // a text as the list of one keyword
    [{ keywords: [], date_from: '' }, [april, march, early]], // nothing given: the query is the keyword
    [{ keywords: ['', null] }, [april, marchOther, march, early]], // listed but nothing left: every record
    [{ keywords: ['없는 단어'], date_from: 20270101 }, []], // a date that is no text is no bound
  ];
  for (const [criteria, want] of cases) {
    cloud.script(QUERY_PATH, { json: criteria });
    assert.deepEqual(await found(owner, { query: '무릎' }), want, JSON.stringify(criteria));
  }
  // No keywords and no dates: the whole query is the one keyword.
  cloud.script(QUERY_PATH, { json: { keywords: [] } });
  assert.deepEqual(await found(owner, { query: '감기' }), [marchOther]);
  // A token without an owner id finds nothing, though the cloud is still asked.
  const before = cloud.calls(QUERY_PATH).length;
  cloud.script(QUERY_PATH, { json: { keywords: ['무릎'] } });
  assert.deepEqual(await found({ name: 'x' }, { query: '무릎' }), []);
  assert.equal(cloud.calls(QUERY_PATH).length, before + 1);
});

test('the local parser takes over when the cloud gives nothing, fails, or hangs', async () => {
  const owner = 202;
  const [lateMarch, lateMarchNoWord, midMarch, search] = makeRecords(server.dataDir, [
    { owner, created_at: day('03-25'), text: '하순 기록: 허리 통증' },
    { owner, created_at: day('03-28'), text: '감기' },
    { owner, created_at: day('03-15'), text: '중순 허리' },
    { owner, created_at: day('01-01'), text: '기록을 찾아주세요' },
  ]).map((r) => r.id);
  cloud.reset();
  cloud.setDefault(QUERY_PATH, { status: 404 });

  const noCriteria = [
    { status: 500, body: '{"keywords": ["감기"]}' }, // any status but 200 gives no criteria
    { json: {} },
    { body: 'null' },
    { json: [] },
    { json: ['감기'] }, // not a map
    { json: '감기' },
  ];
  for (const answer of noCriteria) {
    const mark = server.lines.length;
    cloud.script(QUERY_PATH, answer);
    // 3월 하순: the 21st to the 31st, keywords 3월 and 하순 (허리 is a symptom term).
    assert.deepEqual(await found(owner, { query: '3월 하순 허리' }), [lateMarch], JSON.stringify(answer));
    assert.deepEqual(nlLines(mark), [], JSON.stringify(answer));
  }

  const deep = (n) => '{"keywords": [' + '['.repeat(n) + ']'.repeat(n) + ']}';
  for (const answer of [{ destroy: true }, { status: 200, body: '<html>not json</html>' }, { status: 200, body: deep(200000) }]) {
    const mark = server.lines.length;
    cloud.script(QUERY_PATH, answer);
    assert.deepEqual(await found(owner, { query: '3월 하순' }), [lateMarch], JSON.stringify(answer));
    await waitFor(() => nlLines(mark).some((l) => l.startsWith('[nl-search] API parse failed: ')), 'the parse-failed line');
  }

  assert.deepEqual(await found(owner, { query: '찾아주세요' }), [search]); // only stop words: the whole query
  assert.deepEqual(await found(owner, { query: '3월 중순' }), [midMarch]);
  for (const query of ['2월 0일', '13월 초순', '13월', '13월 하순', '13월 5일', '0월']) {
    const r = await nlSearch(owner, { query });
    assert.equal(r.status, 200, query);
    assert.deepEqual(r.json, { results: [] }, query);
  }

  // An empty query still asks the cloud; with no criteria every own record is listed, newest first.
  const before = cloud.calls(QUERY_PATH).length;
  for (const body of [{}, { query: '' }, { query: null }, null, '']) {
    assert.deepEqual(await found(owner, body), [lateMarchNoWord, lateMarch, midMarch, search], JSON.stringify(body));
  }
  const asked = cloud.calls(QUERY_PATH).slice(before);
  assert.equal(asked.length, 5);
  for (const call of asked) assert.deepEqual(JSON.parse(call.body), { query: '' });

  // A hanging parser is given up after 10 seconds.
  const mark = server.lines.length;
  cloud.script(QUERY_PATH, { hang: true });
  const started = Date.now();
  assert.deepEqual(await found(owner, { query: '3월 하순' }), [lateMarch]);
  assert.ok(Date.now() - started >= 9000, `answered after ${Date.now() - started} ms`);
  await waitFor(() => nlLines(mark).some((l) => l.startsWith('[nl-search] API parse failed: ')), 'the parse-failed line');
});

test('bodies that are not a JSON map, or a query that is not text, get the generic server error', async () => {
  cloud.reset();
  cloud.setDefault(QUERY_PATH, { status: 404 });
  for (const body of ['not json', '{"query": ', '["3월"]', '"3월"', '42', '{"query": 5}', '{"query": ["3월"]}']) {
    const r = await nlSearch(203, body);
    assert.equal(r.status, 500, body);
  }
  const afterwards = await nlSearch(203, { query: '무릎' });
  assert.equal(afterwards.status, 200);
});
