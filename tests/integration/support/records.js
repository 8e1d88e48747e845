'use strict';
// Consultation records seen from outside a server: made directly in its data directory (rows and encrypted
// record files, for the suites of the record views; see records_fixture.py for the fields of a record),
// and read back from it (rows straight from patient_data.db with Python's sqlite3, record files and tokens
// decrypted by an independent Fernet implementation, python3-cryptography, with the key from kivo.key).
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const FIXTURE = path.join(__dirname, 'records_fixture.py');
const PEER = path.join(__dirname, '..', '..', 'support', 'fernet_peer.py');
const { track, hostPath } = require('./kivo_server');

const PATH_COLUMNS = ['file_path', 'audio_path', 'soap_path', 'meta_path'];

// Makes `records` in `dataDir` (the server has started there once) and answers, per record, its id and the
// paths of its files: {id, file_path, audio_paths, soap_path, meta_path}.
function makeRecords(dataDir, records) {
  const out = execFileSync('python3', [FIXTURE], {
    input: JSON.stringify({ data_dir: dataDir, records }),
    maxBuffer: 64 * 1024 * 1024,
  });
  return JSON.parse(out.toString('utf8')).records;
}

// A JWT whose payload is `claims` (an object) or {user_id: claims}; unsigned, as the server never checks.
function jwt(claims) {
  const payload = typeof claims === 'object' && claims !== null ? claims : { user_id: claims };
  const b64 = (s) => Buffer.from(s).toString('base64url');
  return `${b64('{"alg":"HS256","typ":"JWT"}')}.${b64(JSON.stringify(payload))}.c2ln`;
}

// Every row of `sessions`, oldest first, columns by name; BLOB and TEXT values as texts (tokens are ASCII),
// with `encrypted_summary_type` telling the storage class of that column.
function rows(dataDir) {
  const script = `
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.row_factory = sqlite3.Row
out = []
for r in con.execute("SELECT *, typeof(encrypted_summary) AS encrypted_summary_type FROM sessions ORDER BY id"):
    out.append({k: (r[k].decode("latin-1") if isinstance(r[k], bytes) else r[k]) for k in r.keys()})
print(json.dumps(out))
`;
  const text = execFileSync('python3', ['-c', script, path.join(dataDir, 'patient_data.db')], {
    encoding: 'utf8',
    maxBuffer: 256 * 1024 * 1024,
  });
  return JSON.parse(text).map((r) => {
    for (const c of PATH_COLUMNS) if (c in r) r[c] = hostPath(r[c]);
    return r;
  });
}

function row(dataDir, id) {
  return rows(dataDir).find((r) => r.id === id);
}

// The paths of every record file row `r` names (its earlier recordings too), as host paths.
function namedPaths(r) {
  const earlier = JSON.parse(r.prev_audio_paths || '[]').map(hostPath);
  return [...PATH_COLUMNS.map((c) => r[c]), ...earlier].filter((p) => p);
}

function key(dataDir) {
  return fs.readFileSync(path.join(dataDir, 'kivo.key'), 'utf8').trim();
}

// The plaintext (a Buffer) of the token in the file at `file`, decrypted by python3-cryptography.
function decryptFile(dataDir, file) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-peer-'));
  try {
    const out = path.join(dir, 'plain');
    execFileSync('python3', [PEER, 'decrypt', key(dataDir), hostPath(file), out], { stdio: ['ignore', 'ignore', 'pipe'] });
    return fs.readFileSync(out);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The plaintext (a Buffer) of a token given as text.
function decryptToken(dataDir, token) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-peer-'));
  try {
    fs.writeFileSync(path.join(dir, 'token'), token);
    return decryptFile(dataDir, path.join(dir, 'token'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Names in the data directory, the server's own files left out.
function recordFiles(dataDir) {
  return fs.readdirSync(dataDir).filter((n) => !/^(patient_data\.db.*|kivo\.key.*|\.local_token)$/.test(n)).sort();
}

// Checks every row of the store from outside (Python's sqlite3 and python3-cryptography with kivo.key):
// each file a row names exists under a final name (".kivo"; never a first-stage name a write left behind)
// and decrypts, and so does the row's transcript token. Answers {rows, problems, plain, digests} with the
// rows' count, one text per problem found, each row's decrypted transcript by id, and the SHA-256 (hex) of
// each named file's decrypted content by path (the host's form of it, as rows() gives it).
function checkStore(dataDir) {
  const script = `
import hashlib, json, os, sqlite3, sys
from cryptography.fernet import Fernet
data_dir = sys.argv[1]
fernet = Fernet(open(os.path.join(data_dir, "kivo.key"), "rb").read().strip())
def host(p):  # as hostPath
    return "/" + p[3:].replace("\\\\", "/") if p[:3] in ("Z:\\\\", "z:\\\\") else p
# Not read-only: after a crash SQLite rolls a hot journal back on first read, as the server does.
con = sqlite3.connect(os.path.join(data_dir, "patient_data.db"))
con.row_factory = sqlite3.Row
problems, plain, digests, count = [], {}, {}, 0
for r in con.execute("SELECT * FROM sessions ORDER BY id"):
    count += 1
    rid = r["id"]
    try:
        t = r["encrypted_text"]
        plain[rid] = fernet.decrypt(t if isinstance(t, bytes) else t.encode()).decode("utf-8")
    except Exception as e:
        problems.append("row %d: transcript token: %r" % (rid, e))
    paths = [(k, r[k]) for k in ("file_path", "audio_path", "soap_path", "meta_path") if r[k]]
    try:
        prev = json.loads(r["prev_audio_paths"] or "[]")
        paths += [("prev_audio_paths", p) for p in prev if isinstance(p, str) and p]
    except ValueError:
        pass
    for column, p in paths:
        if not p.endswith(".kivo"):
            problems.append("row %d: %s names a first-stage file %s" % (rid, column, p))
        try:
            digests[host(p)] = hashlib.sha256(fernet.decrypt(open(host(p), "rb").read())).hexdigest()
        except Exception as e:
            problems.append("row %d: %s %s: %r" % (rid, column, p, e))
print(json.dumps({"rows": count, "problems": problems, "plain": plain, "digests": digests}))
`;
  const text = execFileSync('python3', ['-c', script, dataDir], { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
  return JSON.parse(text);
}

// Every file of `dataDir` under a record file's final name that is not one whole Fernet token under kivo.key
// (python3-cryptography), one text each: such a name must only ever hold a whole file.
function recordFileProblems(dataDir) {
  const script = `
import os, re, sys
from cryptography.fernet import Fernet
data_dir = sys.argv[1]
fernet = Fernet(open(os.path.join(data_dir, "kivo.key"), "rb").read().strip())
final = re.compile(r"^((session|soap|meta)_\\d{8}_\\d{6}(_\\d+)?|audio_\\d{8}_\\d{6}(_\\d+)?\\.(wav|m4a|webm))\\.kivo$")
problems = []
for name in sorted(os.listdir(data_dir)):
    if not final.match(name):
        continue
    try:
        fernet.decrypt(open(os.path.join(data_dir, name), "rb").read())
    except Exception as e:
        problems.append("%s: %r" % (name, e))
print("\\n".join(problems))
`;
  const text = execFileSync('python3', ['-c', script, dataDir], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  return text.split('\n').filter((l) => l);
}

// What a data directory holds, to compare before and after: every row, and every file but the token file
// and the database's own with a digest of its bytes.
function snapshot(dataDir) {
  const files = {};
  for (const name of fs.readdirSync(dataDir).sort()) {
    if (/^(patient_data\.db.*|\.local_token)$/.test(name)) continue;
    files[name] = crypto.createHash('sha256').update(fs.readFileSync(path.join(dataDir, name))).digest('hex');
  }
  return { rows: rows(dataDir), files };
}

// Another process holding patient_data.db of `dataDir` under an exclusive lock for `seconds`, as a second
// program on the clinician's machine might. `locked` resolves once the lock is taken (and rejects when the
// holder ends before), `ended` once it has let go; `release()` lets go at once.
function holdStoreLock(dataDir, seconds) {
  const holder = track(spawn('python3', ['-c', `
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
con.execute("ROLLBACK")
`, path.join(dataDir, 'patient_data.db'), String(seconds)], { stdio: ['ignore', 'pipe', 'inherit'] }), { what: 'the store lock holder' });
  const ended = new Promise((resolve) => holder.once('exit', resolve));
  const locked = new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', () => reject(new Error('the lock holder ended before taking the lock')));
  });
  return { locked, ended, release: () => holder.kill() };
}

module.exports = {
  hostPath, makeRecords, jwt, rows, row, namedPaths, key, decryptFile, decryptToken, recordFiles, checkStore, recordFileProblems, snapshot,
  holdStoreLock,
};
