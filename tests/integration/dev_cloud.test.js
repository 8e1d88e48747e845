// The stand-in cloud service of tools/: the three exchanges as the server makes them, on loopback.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT } = require('./support/kivo_server');
const { jwt } = require('./support/records');
const cloud = require(path.join(ROOT, 'tools', 'dev_cloud.js'));

let server;
let base;

before(async () => {
  server = await cloud.start(0);
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => server.close());

async function call(method, urlPath, { authorization, json } = {}) {
  const headers = {};
  if (authorization !== undefined) headers.Authorization = authorization;
  if (json !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(base + urlPath, { method, headers, body: json === undefined ? undefined : JSON.stringify(json) });
  return { status: res.status, body: await res.json() };
}

test('token check: any JWT-shaped token, with or without the bearer prefix; anything else is 401', async () => {
  const token = jwt(7);
  for (const authorization of [token, `Bearer ${token}`, `bearer ${token}`]) {
    assert.equal((await call('GET', '/api/auth/me', { authorization })).status, 200, authorization);
  }
  for (const authorization of [undefined, '', 'Bearer', 'not-a-jwt', 'a.b', 'a.!!.c', 'e30.bm90IGpzb24.c2ln']) {
    assert.equal((await call('GET', '/api/auth/me', { authorization })).status, 401, String(authorization));
  }
});

test('query parsing: Korean dates of this year and keywords without particles or request words', async () => {
  const year = new Date().getFullYear();
  const cases = [
    ['2월 8일 발목 통증', ['발목', '통증'], `${year}-02-08`, `${year}-02-08`],
    ['３월 하순 기침이 있었던 환자', ['기침'], `${year}-03-21`, `${year}-03-31`],
    ['2월 30일', [], `${year}-02-${new Date(year, 2, 0).getDate()}`, `${year}-02-${new Date(year, 2, 0).getDate()}`],
    ['11월 초순 두통', ['두통'], `${year}-11-01`, `${year}-11-10`],
    ['두통 있었던 환자 찾아줘', ['두통'], null, null],
    ['', [], null, null],
  ];
  for (const [query, keywords, from, to] of cases) {
    const r = await call('POST', '/api/corvana/insight-query', { json: { query } });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { keywords, date_from: from, date_to: to }, query);
  }
});

test('SOAP writing: a note in the asked language; the corrected transcript under the markers only when asked',
  async () => {
    const authorization = `Bearer ${jwt(7)}`;
    const transcript = '환자: 두통이 있고 편두염 같아요.\n의사: 체온은 37.8도입니다.\n의사: 아세트아미노팬을 처방할게요.';
    const plain = await call('POST', '/api/corvana/soap', { authorization, json: { transcript, context: 'x', language: 'ko' } });
    assert.equal(plain.status, 200);
    assert.match(plain.body.soap_note, /^S \(주관적 소견\):\n- 두통이 있고 편두염 같아요\.\nO \(객관적 소견\):\n- 체온은 37\.8도입니다\.\nA \(평가\):\n- 두통\nP \(계획\):\n- 아세트아미노팬을 처방할게요\.$/);

    const english = await call('POST', '/api/corvana/soap', { authorization, json: { transcript, context: '', language: 'en' } });
    assert.match(english.body.soap_note, /Temperature 37\.8 °C/);
    assert.doesNotMatch(english.body.soap_note, /[가-힣]/);

    const context = '★먼저 전사 교정, 그다음 SOAP 을 작성하세요.\n\n===교정본===\n(...)\n===SOAP===\n(...)';
    const corrected = await call('POST', '/api/corvana/soap', { authorization, json: { transcript, context, language: 'ko_en' } });
    const [head, note] = corrected.body.soap_note.split('\n===SOAP===\n');
    assert.equal(head, '===교정본===\n환자: 두통이 있고 편도염 같아요.\n의사: 체온은 37.8도입니다.\n의사: 아세트아미노펜을 처방할게요.');
    assert.match(note, /^S \(Subjective\):/);
    assert.match(note, /편도염\(tonsillitis\)/);

    const refused = await call('POST', '/api/corvana/soap', { authorization: 'nope', json: { transcript, context: '', language: 'ko' } });
    assert.equal(refused.status, 401);
    assert.equal(typeof refused.body.error, 'string');
  });
