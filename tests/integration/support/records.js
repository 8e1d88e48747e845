'use strict';
// Consultation records seen from outside a server: made directly in its data directory (rows and encrypted
// record files, for the suites of the record views; see records_fixture.py for the fields of a record),
// and read back from it (rows straight from patient_data.db with Python's sqlite3, record files and tokens
// decrypted by an independent Fernet implementation, python3-cryptography, with the key from kivo.key).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const FIXTURE = path.join(__dirname, 'records_fixture.py');
const PEER = path.join(__dirname, '..', '..', 'support', 'fernet_peer.py');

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
  const text = execFileSync('python3', ['-c', script, path.join(dataDir, 'patient_data.db')], { encoding: 'utf8' });
  return JSON.parse(text);
}

function row(dataDir, id) {
  return rows(dataDir).find((r) => r.id === id);
}

function key(dataDir) {
  return fs.readFileSync(path.join(dataDir, 'kivo.key'), 'utf8').trim();
}

// The plaintext (a Buffer) of the token in the file at `file`, decrypted by python3-cryptography.
function decryptFile(dataDir, file) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-peer-'));
  try {
    const out = path.join(dir, 'plain');
    execFileSync('python3', [PEER, 'decrypt', key(dataDir), file, out], { stdio: ['ignore', 'ignore', 'pipe'] });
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

// Many record files and rows' transcript tokens decrypted in one run of python3-cryptography, for checks
// over hundreds of records: answers {files: {path: {sha256, length} or {error}}, tokens: {id: sha256 of the
// decrypted encrypted_text, or null}} for the paths in `files` and the row ids in `ids`.
function decryptedDigests(dataDir, files, ids = []) {
  const script = `
import hashlib, json, os, sqlite3, sys
from cryptography.fernet import Fernet
data_dir = sys.argv[1]
request = json.load(sys.stdin)
fernet = Fernet(open(os.path.join(data_dir, "kivo.key"), "rb").read().strip())
files = {}
for p in request["files"]:
    try:
        plain = fernet.decrypt(open(p, "rb").read())
        files[p] = {"sha256": hashlib.sha256(plain).hexdigest(), "length": len(plain)}
    except Exception as e:
        files[p] = {"error": repr(e)}
tokens = {}
con = sqlite3.connect(os.path.join(data_dir, "patient_data.db"))
for i in request["ids"]:
    r = con.execute("SELECT encrypted_text FROM sessions WHERE id = ?", (i,)).fetchone()
    try:
        t = r[0]
        tokens[i] = hashlib.sha256(fernet.decrypt(t if isinstance(t, bytes) else t.encode())).hexdigest()
    except Exception:
        tokens[i] = None
print(json.dumps({"files": files, "tokens": tokens}))
`;
  const text = execFileSync('python3', ['-c', script, dataDir], {
    input: JSON.stringify({ files, ids }),
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
  return JSON.parse(text);
}

// Names in the data directory, the server's own files left out.
function recordFiles(dataDir) {
  return fs.readdirSync(dataDir).filter((n) => !/^(patient_data\.db.*|kivo\.key.*|\.local_token)$/.test(n)).sort();
}

module.exports = { makeRecords, jwt, rows, row, key, decryptFile, decryptToken, decryptedDigests, recordFiles };
