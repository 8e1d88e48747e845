// What a server stored, read from outside it: session rows straight from patient_data.db (Python's sqlite3)
// and record files or tokens decrypted by an independent Fernet implementation (python3-cryptography,
// tests/support/fernet_peer.py) with the key from the data directory's kivo.key. Also access tokens whose
// payload carries a user id.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const PEER = path.join(__dirname, '..', '..', 'support', 'fernet_peer.py');

// An unsigned JWT whose payload carries `userId` (any JSON value) as user_id.
function ownerToken(userId) {
  const b64 = (s) => Buffer.from(s).toString('base64url');
  return `${b64('{"alg":"HS256","typ":"JWT"}')}.${b64(JSON.stringify({ user_id: userId }))}.c2ln`;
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
    d = {}
    for k in r.keys():
        v = r[k]
        d[k] = v.decode("latin-1") if isinstance(v, bytes) else v
    out.append(d)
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
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-peer-')), 'plain');
  try {
    execFileSync('python3', [PEER, 'decrypt', key(dataDir), file, out], { stdio: ['ignore', 'ignore', 'pipe'] });
    return fs.readFileSync(out);
  } finally {
    fs.rmSync(path.dirname(out), { recursive: true, force: true });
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

module.exports = { ownerToken, rows, row, key, decryptFile, decryptToken, recordFiles };
