// save_session end to end: the real server, the reference socket.io-client, and everything it stored read
// back from outside (rows with Python's sqlite3, files decrypted by python3-cryptography with kivo.key).
'use strict';

const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, waitFor, SERVER_BIN } = require('./live_support');
const { jwt, rows, row, decryptFile, decryptToken, recordFiles } = require('./support/records');
const { hostPath, serverPath } = require('./support/kivo_server');
const { wav } = require('./support/wav');

const skip = fs.existsSync(SERVER_BIN) ? false : `no server binary at ${SERVER_BIN}`;
const LOGIN_MESSAGE = '로그인 정보가 없어 저장하지 못했습니다. 다시 로그인해 주세요.';
const NO_TEXT_MESSAGE = '저장할 대화 내용이 없습니다. 음성이 인식되지 않았습니다.';
const OWNER = jwt(7);
const STAMP = '\\d{8}_\\d{6}(?:_\\d+)?';

describe('save_session', { skip }, () => {
  let server;
  let client;

  // Emits save_session and answers its acknowledgement with the events the sender got before it.
  const save = (payload, c = client) => c.saveSession(payload);

  async function savedId(payload, c = client) {
    const r = await save(payload, c);
    assert.equal(r.status[0].status, 'success', JSON.stringify(r));
    return r.saved[0].session_id;
  }

  async function handOver(recording, c = client) {
    assert.deepEqual((await c.ack('save_audio_blob', recording)).args, ['ok']);
  }

  before(async () => {
    server = await startServer();
    client = await server.trustedClient();
  });
  after(async () => {
    client.close();
    await server.close();
  });
  beforeEach(async () => {
    assert.deepEqual((await client.ack('clear_audio_blob')).args, ['ok']);
  });

  test('an untrusted sender is denied and hears nothing', async () => {
    const stranger = await server.connect();
    try {
      const r = await save({ text: '안녕하세요', owner_token: OWNER }, stranger);
      assert.deepEqual(r.ack, ['denied']);
      assert.deepEqual(r.events, []);
    } finally {
      stranger.close();
    }
    assert.deepEqual(recordFiles(server.dataDir), []);
  });

  test('without an owner id the login message is sent, the answer is denied and the recording stays', async () => {
    await handOver(Buffer.from('recording kept'));
    for (const owner_token of [undefined, null, '', 'not-a-jwt', jwt(null), jwt('x'), 42,
      `a.${Buffer.from('[1]').toString('base64url')}.b`]) {
      const r = await save({ text: '대화', owner_token });
      assert.deepEqual(r.ack, ['denied'], String(owner_token));
      assert.deepEqual(r.status, [{ status: 'error', message: LOGIN_MESSAGE }]);
      assert.deepEqual(r.saved, []);
    }
    assert.deepEqual(recordFiles(server.dataDir), []);
    const id = await savedId({ text: '대화', owner_token: OWNER });
    assert.deepEqual(decryptFile(server.dataDir, row(server.dataDir, id).audio_path), Buffer.from('recording kept'));
  });

  test('a payload that is no map, or an unreadable continuation id, ends the event unanswered', async () => {
    await handOver(Buffer.from('still pending'));
    const before = rows(server.dataDir).length;
    for (const payload of ['text', null, [1, 2], 5]) {
      assert.equal((await client.noAck('save_session', payload)).none, true, JSON.stringify(payload));
    }
    for (const id of ['abc', '1.5', 1.5, true, [1], { id: 1 }, 18446744073709551616, '9223372036854775808']) {
      const r = await client.noAck('save_session', { text: '대화', owner_token: OWNER, continued_from_session_id: id });
      assert.equal(r.none, true, JSON.stringify(id));
    }
    assert.equal((await client.noAck('save_session')).none, true);
    assert.equal((await client.noAck('save_session', { text: 'a', owner_token: OWNER }, 2)).none, true);
    assert.equal(rows(server.dataDir).length, before);
    const id = await savedId({ text: '대화', owner_token: OWNER });
    assert.deepEqual(decryptFile(server.dataDir, row(server.dataDir, id).audio_path), Buffer.from('still pending'));
  });

  test('without text nothing is written, the recording is cleared and the no-text message is sent', async () => {
    for (const text of [undefined, '', null, 0, false]) {
      await handOver(Buffer.from('dropped'));
      const files = recordFiles(server.dataDir);
      const r = await save({ text, soap_note: 'S: 두통', meta: { a: 1 }, owner_token: OWNER });
      assert.deepEqual(r.ack, []);
      assert.deepEqual(r.status, [{ status: 'error', message: NO_TEXT_MESSAGE }]);
      assert.deepEqual(r.saved, []);
      assert.deepEqual(recordFiles(server.dataDir), files);
    }
    const id = await savedId({ text: '다음 환자', owner_token: OWNER });
    assert.equal(row(server.dataDir, id).audio_path, null);
  });

  test('a full save: every file decrypts with another Fernet implementation and the row holds it all', async () => {
    const recording = wav({ data: Buffer.alloc(32000, 3) });
    await handOver(recording);
    const text = '\n  두통과 어지러움이 있어요  \n둘째 줄';
    const soap = 'S: 두통\nO: 혈압 정상\nA: 편두통 의심\nP: 진통제';
    const meta = { 기기: '태블릿', z: [1, 2.5, null, true], a: { 내부: '값' } };
    const source = { app: 'KIVO 태블릿', version: 3, tags: ['가', 'b'], nested: { k: null } };
    const from = server.lines.length;
    const r = await save({ text, soap_note: soap, meta, source, audio_mime: 'audio/wav', owner_token: OWNER });
    assert.deepEqual(r.ack, []);
    assert.deepEqual(r.events, ['save_status', 'session_saved']);
    const { status, path: sentPath } = r.status[0];
    assert.equal(status, 'success');
    const transcriptPath = hostPath(sentPath);
    assert.equal(sentPath, serverPath(transcriptPath));
    assert.equal(path.dirname(transcriptPath), server.dataDir);
    // Every file of the save carries its stamp; an earlier save in the same second may have taken the plain
    // names, and then each kind takes its next free one.
    const stamp = path.basename(transcriptPath).match(new RegExp(`^session_(\\d{8}_\\d{6})(?:_\\d+)?\\.kivo$`))[1];
    const id = r.saved[0].session_id;
    assert.equal(typeof id, 'number');

    const stored = row(server.dataDir, id);
    const named = (p, prefix, suffix) => {
      assert.equal(path.dirname(p), server.dataDir);
      assert.match(path.basename(p), new RegExp(`^${prefix}_${stamp}(?:_\\d+)?${suffix.replace(/\./g, '\\.')}$`));
      return path.basename(p);
    };
    assert.equal(stored.file_path, transcriptPath);
    const names = [named(stored.audio_path, 'audio', '.wav.kivo'), named(stored.meta_path, 'meta', '.kivo'),
      named(transcriptPath, 'session', '.kivo'), named(stored.soap_path, 'soap', '.kivo')];
    assert.equal(stored.tags, '두통,어지러움,편두통,진통제');
    assert.equal(stored.summary, '두통과 어지러움이 있어요');
    assert.equal(stored.source, '{"app": "KIVO 태블릿", "version": 3, "tags": ["가", "b"], "nested": {"k": null}}');
    assert.equal(stored.continued_from_session_id, null);
    assert.equal(stored.prev_audio_paths, null);
    assert.equal(stored.owner_user_id, 7);
    assert.equal(stored.encrypted_summary, '');
    assert.equal(stored.encrypted_summary_type, 'blob');
    assert.equal(decryptToken(server.dataDir, stored.encrypted_text).toString('utf8'), text);

    assert.equal(decryptFile(server.dataDir, transcriptPath).toString('utf8'), text);
    assert.deepEqual(decryptFile(server.dataDir, stored.audio_path), recording);
    assert.equal(decryptFile(server.dataDir, stored.soap_path).toString('utf8'), soap);
    assert.equal(decryptFile(server.dataDir, stored.meta_path).toString('utf8'),
      '{"기기": "태블릿", "z": [1, 2.5, null, true], "a": {"내부": "값"}}');
    // Only final names remain, each holding one token and no line end.
    assert.deepEqual(recordFiles(server.dataDir).filter((n) => !n.endsWith('.kivo')), []);
    for (const n of names) assert.ok(recordFiles(server.dataDir).includes(n), n);
    assert.doesNotMatch(fs.readFileSync(transcriptPath, 'latin1'), /[^A-Za-z0-9_=-]/);

    const savedLine = `Session saved and encrypted: ${sentPath}`;
    await waitFor(() => server.lines.slice(from).includes(savedLine), 'save line');
    const lines = server.lines.slice(from);
    const audioLine = lines.indexOf(`Audio saved and encrypted: ${serverPath(stored.audio_path)}`);
    assert.ok(audioLine >= 0 && audioLine < lines.indexOf(savedLine));
  });

  test('tags, summary, source and the recording extension over the kinds a client may send', async () => {
    const cases = [
      { text: 'CT 촬영', tags: 'CT,촬영', summary: 'CT 촬영' },
      { text: 'ct 촬영', soap_note: 'P: 재활', tags: '촬영,재활,재활' },
      { text: '안녕하세요', tags: 'General' },
      { text: ' \u3000\n\u00a0', tags: 'General', summary: null },
      { text: '가'.repeat(61), summary: '가'.repeat(58) + '…' },
      { text: 'a', source: 5, sourceText: '5' },
      { text: 'a', source: '문자열 "따옴표"', sourceText: '"문자열 \\"따옴표\\""' },
      { text: 'a', source: [1, '가', null, false], sourceText: '[1, "가", null, false]' },
      { text: 'a', source: 1.5, sourceText: '1.5' },
      { text: 'a', source: true, sourceText: 'true' },
      { text: 'a', source: {}, sourceText: null },
      { text: 'a', source: 0, sourceText: null },
      { text: 'a', mime: 'audio/mp4', ext: '.m4a' },
      { text: 'a', mime: 'AUDIO/WAV', ext: '.webm' },
      { text: 'a', mime: 7, ext: '.webm' },
    ];
    for (const c of cases) {
      if (c.ext) await handOver(Buffer.from('audio'));
      const id = await savedId({ text: c.text, soap_note: c.soap_note, source: c.source, audio_mime: c.mime,
        owner_token: OWNER });
      const stored = row(server.dataDir, id);
      if (c.tags) assert.equal(stored.tags, c.tags, c.text);
      if ('summary' in c) assert.equal(stored.summary, c.summary, c.text);
      if ('sourceText' in c) assert.equal(stored.source, c.sourceText, JSON.stringify(c.source));
      if (c.ext) assert.match(stored.audio_path, new RegExp(`audio_${STAMP}\\${c.ext}\\.kivo$`));
    }
  });

  test('a continuation updates the owner\'s record in place and moves the old recording into the history', async () => {
    await handOver(Buffer.from('first part'));
    const id = await savedId({ text: '첫 진료', soap_note: 'S: 첫', source: { n: 1 }, owner_token: OWNER });
    const first = row(server.dataDir, id);

    // Without a recording, the record keeps its recording; the SOAP note is replaced.
    const from = server.lines.length;
    let r = await save({ text: '첫 진료\n두 번째', soap_note: 'S: 둘', continued_from_session_id: String(id),
      owner_token: OWNER });
    assert.deepEqual(r.saved, [{ session_id: id }]);
    assert.match(path.basename(hostPath(r.status[0].path)), new RegExp(`^session_${STAMP}\\.kivo$`));
    assert.notEqual(hostPath(r.status[0].path), first.file_path);
    await waitFor(() => server.lines.slice(from).includes(`이어 진료: 세션 ${id} 갱신(신규 미생성)`), 'continuation line');
    let now = row(server.dataDir, id);
    assert.equal(now.audio_path, first.audio_path);
    assert.equal(now.prev_audio_paths, null);
    assert.notEqual(now.soap_path, first.soap_path);
    assert.equal(now.source, '{"n": 1}');

    await handOver(Buffer.from('second part'));
    r = await save({ text: '합친 대화 기침', continued_from_session_id: id, owner_token: OWNER });
    assert.deepEqual(r.saved, [{ session_id: id }]);
    now = row(server.dataDir, id);
    assert.deepEqual(JSON.parse(now.prev_audio_paths), [serverPath(first.audio_path)]);
    assert.deepEqual(decryptFile(server.dataDir, now.audio_path), Buffer.from('second part'));
    assert.equal(now.file_path, first.file_path);
    assert.equal(now.created_at, first.created_at);
    assert.equal(now.owner_user_id, 7);
    assert.equal(now.continued_from_session_id, null);
    assert.equal(now.tags, '기침,침');
    assert.equal(decryptToken(server.dataDir, now.encrypted_text).toString('utf8'), '합친 대화 기침');
    // The first transcript file keeps the first save; the continuation's transcript has a file of its own.
    assert.equal(decryptFile(server.dataDir, first.file_path).toString('utf8'), '첫 진료');
    assert.equal(decryptFile(server.dataDir, r.status[0].path).toString('utf8'), '합친 대화 기침');

    // Another owner's record, a missing one, and 0 all make new records of the sender.
    for (const [token, continued] of [[jwt(8), id], [OWNER, id + 1000], [OWNER, 0], [OWNER, '0']]) {
      const newId = await savedId({ text: '다른 기록', continued_from_session_id: continued, owner_token: token });
      assert.notEqual(newId, id);
      assert.equal(row(server.dataDir, newId).owner_user_id, token === OWNER ? 7 : 8);
    }
    assert.equal(decryptToken(server.dataDir, row(server.dataDir, id).encrypted_text).toString('utf8'), '합친 대화 기침');
  });

  test('whole numbers beyond 64 bits in source and meta are stored exactly as the app wrote them', async () => {
    // JSON.stringify cannot write such a number, so the Socket.IO packet goes out as text over the client's
    // own connection; the app's JSON (and the stored form) keeps whole numbers of any size.
    const big = '1180591620717411303424'; // 2^70
    const from = client.events.length;
    client.socket.io.engine.write(`2["save_session",{"text":"큰 수","owner_token":${JSON.stringify(OWNER)},` +
      `"meta":{"n":${big},"list":[-18446744073709551617,1.5]},"source":{"id":${big}1}}]`);
    const saved = await waitFor(() => client.events.slice(from).find((e) => e.event === 'session_saved'), 'session_saved');
    const stored = row(server.dataDir, saved.args[0].session_id);
    assert.equal(stored.source, `{"id": ${big}1}`);
    assert.equal(decryptFile(server.dataDir, stored.meta_path).toString('utf8'),
      `{"n": ${big}, "list": [-18446744073709551617, 1.5]}`);
  });

  test('two saves in the same second both keep all their files', async () => {
    const other = await server.trustedClient();
    try {
      for (let attempt = 0; attempt < 5; attempt++) {
        await handOver(Buffer.from(`one recording ${attempt}`));
        const [a, b] = await Promise.all([
          save({ text: 'A 대화', soap_note: 'A 노트', meta: { who: 'A' }, owner_token: OWNER }),
          save({ text: 'B 대화', soap_note: 'B 노트', meta: { who: 'B' }, owner_token: OWNER }, other),
        ]);
        // Each sender hears its own save alone.
        for (const r of [a, b]) assert.deepEqual(r.events, ['save_status', 'session_saved']);
        assert.notEqual(a.saved[0].session_id, b.saved[0].session_id);
        const ra = row(server.dataDir, a.saved[0].session_id);
        const rb = row(server.dataDir, b.saved[0].session_id);
        // One pending recording, two saves: exactly one of them stores it.
        const withAudio = [ra, rb].filter((r) => r.audio_path);
        assert.equal(withAudio.length, 1);
        assert.deepEqual(decryptFile(server.dataDir, withAudio[0].audio_path), Buffer.from(`one recording ${attempt}`));
        const stampOf = (p) => path.basename(p).match(new RegExp(`^session_(\\d{8}_\\d{6})`))[1];
        if (stampOf(ra.file_path) !== stampOf(rb.file_path)) continue;
        for (const col of ['file_path', 'soap_path', 'meta_path']) assert.notEqual(ra[col], rb[col], col);
        for (const [r, who] of [[ra, 'A'], [rb, 'B']]) {
          assert.equal(decryptFile(server.dataDir, r.file_path).toString('utf8'), `${who} 대화`);
          assert.equal(decryptFile(server.dataDir, r.soap_path).toString('utf8'), `${who} 노트`);
          assert.equal(decryptFile(server.dataDir, r.meta_path).toString('utf8'), `{"who": "${who}"}`);
        }
        return;
      }
      assert.fail('no two saves fell into the same second in five tries');
    } finally {
      other.close();
    }
  });

  test('merged WAV segments are saved and read back as one valid WAV file', async () => {
    const a = Buffer.alloc(3200, 1);
    const b = Buffer.alloc(4800, 2);
    assert.deepEqual((await client.ack('save_audio_segments', [wav({ data: a }), wav({ data: b })])).args, ['ok']);
    const id = await savedId({ text: '태블릿 진료', audio_mime: 'audio/wav', owner_token: OWNER });
    const stored = decryptFile(server.dataDir, row(server.dataDir, id).audio_path);
    assert.equal(stored.length, 44 + a.length + b.length);
    assert.equal(stored.toString('ascii', 0, 4), 'RIFF');
    assert.equal(stored.readUInt32LE(4), stored.length - 8);
    assert.equal(stored.toString('ascii', 8, 16), 'WAVEfmt ');
    assert.equal(stored.readUInt16LE(20), 1);
    assert.equal(stored.readUInt16LE(22), 1);
    assert.equal(stored.readUInt32LE(24), 16000);
    assert.equal(stored.toString('ascii', 36, 40), 'data');
    assert.equal(stored.readUInt32LE(40), a.length + b.length);
    assert.deepEqual(stored.subarray(44), Buffer.concat([a, b]));
  });

  test('a recording handed over as text is stored one byte per character; one above U+00FF fails the save', async () => {
    await handOver('caf\u00e9\u00ff\u0000');
    let id = await savedId({ text: '텍스트 녹음', owner_token: OWNER });
    assert.deepEqual(decryptFile(server.dataDir, row(server.dataDir, id).audio_path),
      Buffer.from([0x63, 0x61, 0x66, 0xe9, 0xff, 0x00]));

    await handOver('caf\u00e9 \ud55c');
    const before = rows(server.dataDir).length;
    const from = server.lines.length;
    for (let i = 0; i < 2; i++) {
      // The recording is put back after each failure, so the second save meets it again.
      const r = await save({ text: '실패', owner_token: OWNER });
      assert.deepEqual(r.ack, []);
      assert.equal(r.status[0].status, 'error');
      assert.deepEqual(r.saved, []);
    }
    await waitFor(() => server.lines.slice(from).filter((l) => l.startsWith('Error saving session: ')).length === 2,
      'two failure lines');
    assert.equal(rows(server.dataDir).length, before);
    assert.deepEqual(recordFiles(server.dataDir).filter((n) => !n.endsWith('.kivo')), []);
    assert.deepEqual((await client.ack('clear_audio_blob')).args, ['ok']);
    id = await savedId({ text: '다시', owner_token: OWNER });
    assert.equal(row(server.dataDir, id).audio_path, null);
  });

  test('a recording handed over while a save writes the previous one stays pending', async () => {
    const big = Buffer.alloc(64 << 20, 5);
    big.write('first', 0);
    await handOver(big);
    // Hands the next recording over as soon as the save's recording file appears (under its temporary name).
    let handed;
    const watcher = fs.watch(server.dataDir, (kind, name) => {
      if (!handed && name && /^\.audio_.*\.webm\.kivo\.tmp-/.test(name)) handed = handOver(Buffer.from('second'));
    });
    let first;
    try {
      first = await savedId({ text: '첫 환자', owner_token: OWNER });
      await waitFor(() => handed !== undefined, 'the hand-over during the save');
      await handed;
    } finally {
      watcher.close();
    }
    const firstAudio = decryptFile(server.dataDir, row(server.dataDir, first).audio_path);
    assert.equal(firstAudio.length, big.length);
    assert.equal(firstAudio.toString('ascii', 0, 5), 'first');
    const second = await savedId({ text: '다음 환자', owner_token: OWNER });
    assert.deepEqual(decryptFile(server.dataDir, row(server.dataDir, second).audio_path), Buffer.from('second'));
  });
});
