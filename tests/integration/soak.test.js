'use strict';
// A short soak: the real server under relaying, churning, browsing and saving at once for 20 s
// (bench/load_soak.js, scaled down), then every relay delivered to every trusted connection, every save
// stored and readable, every browsing answer right, no failure from the server, and no growth of memory or
// descriptors (the database file's, which SQLite keeps for reuse, within what the threads can hold open at
// once). Sanitizer builds run the same load and correctness checks; the driver holds their memory
// (quarantine, shadow memory) to a looser bound.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runSoak, format } = require('../../bench/load_soak');

test('20 s of relays, browsing and saves: nothing lost, nothing wrong, nothing grows', { timeout: 180000 }, async () => {
  const report = await runSoak({
    durationSec: 20,
    relayClients: 20,
    senders: 4,
    httpClients: 10,
    savers: 2,
    churners: 2,
    interimRate: 40,
    finalRate: 4,
    recordingKiB: 64,
  });
  const text = format(report);
  console.log(text);
  assert.deepEqual(report.problems, [], text);
  assert.ok(report.relay.final > 0 && report.relay.delivered === report.relay.expectedTotal, text);
  assert.ok(report.saves.saved > 0 && report.saves.stored === report.saves.records, text);
  assert.ok(report.http.requests > 0, text);
  assert.ok(report.fds.pass, text);
  assert.ok(report.memory.pass, text);
});
