#!/usr/bin/env node
// A development stand-in for the cloud service, on 127.0.0.1 only, so the server can be tried end to end
// without the maker's service. It answers the three exchanges the server makes:
//
//   GET  /api/auth/me               token check: 200 for any JWT-shaped token ("bearer " prefix allowed),
//                                   401 otherwise; signatures are not checked
//   POST /api/corvana/insight-query {"query"} -> {"keywords", "date_from", "date_to"}: Korean month and day
//                                   expressions (3월 8일, 3월 하순, 오늘, 어제, 이번 달) become dates of the
//                                   current year, the other words keywords
//   POST /api/corvana/soap          {"transcript", "context", "language"} -> {"soap_note"}: a simple SOAP
//                                   note sorted out of the transcript's sentences; when the context asks
//                                   for a corrected transcript (its two marker lines), the answer carries
//                                   the corrected transcript and the note under those markers
//
// The default URLs of a development run point here (port 3000). Usage: node tools/dev_cloud.js [--port N]
// Each call is logged on standard output. Not a model of the real service's quality: for trying the flow.
'use strict';

const http = require('node:http');

const MARK_T = '===교정본===';
const MARK_S = '===SOAP===';

// Recognition errors the stand-in "corrects", as the real service is asked to.
const CORRECTIONS = [
  ['편두염', '편도염'],
  ['아세트아미노팬', '아세트아미노펜'],
  ['이부프로팬', '이부프로펜'],
  ['타이래놀', '타이레놀'],
  ['두퉁', '두통'],
];

// Symptom expressions: what is looked for, the Korean term, the English term.
const TERMS = [
  ['두통', '두통', 'headache'], ['복통', '복통', 'abdominal pain'], ['배가 아파', '복통', 'abdominal pain'],
  ['인후통', '인후통', 'sore throat'], ['목이 아파', '인후통', 'sore throat'], ['편도염', '편도염', 'tonsillitis'],
  ['기침', '기침', 'cough'], ['가래', '가래', 'sputum'], ['발열', '발열', 'fever'], ['열이', '발열', 'fever'],
  ['콧물', '콧물', 'rhinorrhea'], ['어지러', '어지러움', 'dizziness'], ['구토', '구토', 'vomiting'],
  ['설사', '설사', 'diarrhea'], ['요통', '요통', 'low back pain'], ['허리', '요통', 'low back pain'],
  ['무릎', '무릎 통증', 'knee pain'], ['피로', '피로', 'fatigue'],
];

// Measurements as an English note writes them.
const MEASURES = [
  [/체온\S*\s*(\d+(?:\.\d+)?)/, (v) => `Temperature ${v} °C`],
  [/혈압\S*\s*(\d+\/\d+)/, (v) => `BP ${v} mmHg`],
  [/맥박\S*\s*(\d+)/, (v) => `Pulse ${v}/min`],
];

const STOP_WORDS = new Set([
  '환자', '기록', '진료', '찾아줘', '찾아주세요', '찾아봐', '보여줘', '보여주세요', '있었던', '있던', '했던', '언제',
  '그때', '때', '쯤', '좀', '관련', '내용', '있는', '있나요', '주세요', '해주세요',
]);
const PARTICLES = ['에서', '으로', '이랑', '하고', '은', '는', '이', '가', '을', '를', '에', '의', '도', '로', '와', '과'];

function log(line) {
  process.stdout.write(`[dev-cloud] ${line}\n`);
}

// The claims of a JWT-shaped token (header.payload.signature, base64url, payload a JSON object), or null.
function jwtClaims(authorization) {
  if (typeof authorization !== 'string') return null;
  const token = authorization.replace(/^bearer\s+/i, '').trim();
  const parts = token.split('.');
  if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]+={0,2}$/.test(p))) return null;
  try {
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    return claims && typeof claims === 'object' && !Array.isArray(claims) ? claims : null;
  } catch {
    return null;
  }
}

const pad = (n) => String(n).padStart(2, '0');
const ymd = (y, m, d) => `${y}-${pad(m)}-${pad(d)}`;
const lastDay = (y, m) => new Date(y, m, 0).getDate();

// {keywords, date_from, date_to} from a Korean query.
function parseQuery(query) {
  const now = new Date();
  const year = now.getFullYear();
  let from = null;
  let to = null;
  // NFKC turns full-width digits into ASCII ones.
  let q = String(query || '').normalize('NFKC').trim();
  const day = /(\d{1,2})\s*월\s*(\d{1,2})\s*일/.exec(q);
  const month = /(\d{1,2})\s*월\s*(초순|중순|하순)?/.exec(q);
  if (day) {
    const m = Number(day[1]);
    const d = Math.min(Number(day[2]), m >= 1 && m <= 12 ? lastDay(year, m) : 31);
    from = to = ymd(year, m, d);
    q = q.replace(day[0], ' ');
  } else if (month) {
    const m = Number(month[1]);
    const last = m >= 1 && m <= 12 ? lastDay(year, m) : 31;
    const range = { 초순: [1, 10], 중순: [11, 20], 하순: [21, last] }[month[2]] || [1, last];
    from = ymd(year, m, range[0]);
    to = ymd(year, m, range[1]);
    q = q.replace(month[0], ' ');
  } else if (/오늘/.test(q) || /어제/.test(q)) {
    const d = new Date(now);
    if (!/오늘/.test(q)) d.setDate(d.getDate() - 1);
    from = to = ymd(d.getFullYear(), d.getMonth() + 1, d.getDate());
    q = q.replace(/오늘|어제/g, ' ');
  } else if (/이번\s*달/.test(q)) {
    from = ymd(year, now.getMonth() + 1, 1);
    to = ymd(year, now.getMonth() + 1, lastDay(year, now.getMonth() + 1));
    q = q.replace(/이번\s*달/g, ' ');
  }
  const keywords = [];
  for (let word of q.match(/[가-힣a-zA-Z0-9]+/g) || []) {
    if (STOP_WORDS.has(word)) continue;
    const particle = PARTICLES.find((p) => word.length > p.length + 1 && word.endsWith(p));
    if (particle) word = word.slice(0, -particle.length);
    if (!STOP_WORDS.has(word) && !keywords.includes(word)) keywords.push(word);
  }
  return { keywords, date_from: from, date_to: to };
}

function correct(text) {
  return CORRECTIONS.reduce((t, [wrong, right]) => t.split(wrong).join(right), text);
}

// A SOAP note sorted out of the transcript's sentences, in the language the server asked for.
function writeSoap(transcript, language) {
  const sentences = String(transcript)
    .split(/(?<=[.?!。])\s+|\n+/)
    .map((s) => s.replace(/^\s*(의사|환자|doctor|patient)\s*:\s*/i, '').trim())
    .filter(Boolean);
  const objective = sentences.filter((s) => /\d|혈압|체온|맥박|검사|소견|청진/.test(s) && !/처방|복용|재방문|다시 오/.test(s));
  const plan = sentences.filter((s) => /처방|복용|재방문|다시 오|검사를 하|드세요|쉬세요/.test(s));
  const subjective = sentences.filter((s) => !objective.includes(s) && !plan.includes(s) && !/\?$/.test(s));
  const found = TERMS.filter(([match]) => String(transcript).includes(match));
  const unique = (xs) => [...new Set(xs)];
  const en = language === 'en';
  const withEnglish = language !== 'ko';
  const assessment = found.length
    ? unique(found.map(([, ko, term]) => (en ? term : withEnglish ? `${ko}(${term})` : ko))).join(', ')
    : en ? 'no specific finding' : '특이 소견 없음';
  const lines = (xs, fallback) => (xs.length ? xs.map((s) => `- ${s}`).join('\n') : `- ${fallback}`);
  if (en) {
    return [
      'S (Subjective):',
      lines(found.length ? [`Patient reports ${unique(found.map(([, , t]) => t)).join(', ')}.`] : [], 'No complaint recorded.'),
      'O (Objective):',
      lines(MEASURES.map(([re]) => re.exec(transcript)).map((m, i) => m && MEASURES[i][1](m[1])).filter(Boolean),
        'Not recorded.'),
      'A (Assessment):', `- ${assessment}`,
      'P (Plan):', lines(plan.length ? ['Medication and follow-up as discussed.'] : [], 'Observe and follow up.'),
    ].join('\n');
  }
  return [
    withEnglish ? 'S (Subjective):' : 'S (주관적 소견):', lines(subjective, '호소 없음'),
    withEnglish ? 'O (Objective):' : 'O (객관적 소견):', lines(objective, '기록 없음'),
    withEnglish ? 'A (Assessment):' : 'A (평가):', `- ${assessment}`,
    withEnglish ? 'P (Plan):' : 'P (계획):', lines(plan, '경과 관찰'),
  ].join('\n');
}

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readJson(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      } catch {
        resolve(null);
      }
    });
  });
}

async function handle(req, res) {
  const path = req.url.split('?')[0];
  const claims = jwtClaims(req.headers.authorization);
  if (req.method === 'GET' && path === '/api/auth/me') {
    if (!claims) return reply(res, 401, { error: 'invalid token (expected a JWT)' }), 401;
    return reply(res, 200, { user: claims }), 200;
  }
  if (req.method === 'POST' && path === '/api/corvana/insight-query') {
    const body = await readJson(req);
    if (!body || typeof body.query !== 'string') return reply(res, 400, { error: 'query must be a text' }), 400;
    const criteria = parseQuery(body.query);
    log(`query ${JSON.stringify(body.query)} -> ${JSON.stringify(criteria)}`);
    return reply(res, 200, criteria), 200;
  }
  if (req.method === 'POST' && path === '/api/corvana/soap') {
    if (!claims) return reply(res, 401, { error: 'invalid token (expected a JWT)' }), 401;
    const body = await readJson(req);
    if (!body || typeof body.transcript !== 'string') return reply(res, 400, { error: 'transcript must be a text' }), 400;
    const context = typeof body.context === 'string' ? body.context : '';
    if (context.includes(MARK_T) && context.includes(MARK_S)) {
      const corrected = correct(body.transcript);
      const note = writeSoap(corrected, body.language);
      return reply(res, 200, { soap_note: `${MARK_T}\n${corrected}\n${MARK_S}\n${note}` }), 200;
    }
    return reply(res, 200, { soap_note: writeSoap(body.transcript, body.language) }), 200;
  }
  return reply(res, 404, { error: 'not found' }), 404;
}

function start(port) {
  const server = http.createServer((req, res) => {
    handle(req, res).then(
      (status) => log(`${req.method} ${req.url.split('?')[0]} -> ${status}`),
      (e) => {
        log(`${req.method} ${req.url} failed: ${e.message}`);
        if (!res.headersSent) reply(res, 500, { error: e.message });
      });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

module.exports = { parseQuery, writeSoap, jwtClaims, start };

if (require.main === module) {
  const i = process.argv.indexOf('--port');
  const port = i > 0 ? Number(process.argv[i + 1]) : 3000;
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    process.stderr.write('usage: node tools/dev_cloud.js [--port N]\n');
    process.exit(2);
  }
  start(port).then(
    (server) => log(`listening on http://127.0.0.1:${server.address().port} (token check, query parsing, SOAP writing)`),
    (e) => {
      process.stderr.write(`dev_cloud: cannot listen on 127.0.0.1:${port}: ${e.message}\n`);
      process.exit(1);
    });
}
