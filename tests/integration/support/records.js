'use strict';
// Consultation records made directly in a server's data directory (rows and encrypted record files), for
// the suites of the record views. See records_fixture.py for the fields of a record.
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const FIXTURE = path.join(__dirname, 'records_fixture.py');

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

module.exports = { makeRecords, jwt };
