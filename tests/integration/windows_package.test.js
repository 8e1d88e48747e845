'use strict';
// The Windows packages, run under Wine (KIVO_BUILD_DIR=build/windows after scripts/build-windows.sh): the
// zip runs where it is unpacked, reading the shipped settings and a .env beside the executable over them;
// the MSI installs for the user alone (no administrator) with a start-menu entry, the installed server
// keeps its data in %APPDATA%\KIVO\recordings, and uninstalling removes the program and the entry but
// never the data directory. Skipped for the other builds.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const {
  BUILD_DIR, WINDOWS_BUILD, START_LIMIT_MS, ServerProcess, freePort, request, tempDir, waitFor,
} = require('./support/kivo_server');
const { startFakeCloud } = require('./support/fake_cloud');
const { jwt } = require('./support/records');
const { startServer } = require('./live_support');

const skip = WINDOWS_BUILD ? false : 'only for the Windows build (KIVO_BUILD_DIR=build/windows)';
const pkg = (ext) => (WINDOWS_BUILD ? fs.readdirSync(BUILD_DIR).find((f) => f.endsWith(`-win64.${ext}`)) : undefined);

// A Wine prefix of the test's own, removed after it: its drive C: is a fresh user's profile.
function winePrefix(t) {
  const prefix = tempDir('kivo-wine');
  t.after(() => {
    try {
      execFileSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix } });
    } catch {
      // no server left for this prefix
    }
    fs.rmSync(prefix, { recursive: true, force: true });
  });
  return { WINEPREFIX: prefix, WINEDEBUG: '-all' };
}

async function startExe(t, exe, env) {
  const port = await freePort();
  const proc = new ServerProcess('wine', [exe, '--port', String(port)], { env: { ...process.env, ...env } });
  t.after(() => proc.kill());
  await proc.waitStdout(/^\[Config\] NEXT_API_URL = /, START_LIMIT_MS * 4);
  await waitFor(async () => (await request(port, 'GET', '/').catch(() => null))?.status === 200,
    'the packaged server to answer', START_LIMIT_MS * 4);
  return { proc, port };
}

test('the zip runs where it is unpacked, a .env beside the executable over the shipped one', { skip }, async (t) => {
  const env = winePrefix(t);
  const dir = tempDir('kivo-zip');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  execFileSync('unzip', ['-q', path.join(BUILD_DIR, pkg('zip')), '-d', dir]);
  const root = path.join(dir, fs.readdirSync(dir)[0]);
  for (const f of ['kivo-server.exe', 'share/kivo-corvana/bridge.html', 'share/kivo-corvana/socket.io.min.js',
    'etc/kivo-corvana/kivo-server.env']) {
    assert.ok(fs.existsSync(path.join(root, f)), f);
  }
  fs.writeFileSync(path.join(root, '.env'), 'NEXT_API_URL=http://127.0.0.1:3999/api/corvana/soap\n');
  const { proc } = await startExe(t, path.join(root, 'kivo-server.exe'), env);
  assert.ok(proc.lines.includes('[Config] NEXT_API_URL = http://127.0.0.1:3999/api/corvana/soap'), proc.stdout);
  await proc.stop();
  const data = path.join(env.WINEPREFIX, 'drive_c/users', fs.readdirSync(path.join(env.WINEPREFIX, 'drive_c/users'))
    .find((u) => u !== 'Public'), 'AppData/Roaming/KIVO/recordings');
  assert.ok(fs.existsSync(path.join(data, 'kivo.key')), `no key in ${data}`);
});

test('the MSI installs for the user, and its uninstall keeps the data directory', { skip }, async (t) => {
  const env = winePrefix(t);
  const msi = path.join(BUILD_DIR, pkg('msi'));
  execFileSync('wine', ['msiexec', '/i', msi, '/qn'], { env: { ...process.env, ...env } });
  const user = fs.readdirSync(path.join(env.WINEPREFIX, 'drive_c/users')).find((u) => u !== 'Public');
  const home = path.join(env.WINEPREFIX, 'drive_c/users', user, 'AppData');
  const installed = path.join(home, 'Local/Programs/KIVO Corvana Server');
  const shortcut = path.join(home, 'Roaming/Microsoft/Windows/Start Menu/Programs/KIVO Corvana Server.lnk');
  assert.ok(fs.existsSync(path.join(installed, 'kivo-server.exe')));
  assert.ok(fs.existsSync(path.join(installed, 'share/kivo-corvana/bridge.html')));
  assert.ok(fs.existsSync(shortcut));

  const { proc, port } = await startExe(t, path.join(installed, 'kivo-server.exe'), env);
  assert.deepStrictEqual((await request(port, 'GET', '/')).json,
    { status: 'ok', service: 'KIVO Corvana Server', port: 5001 });
  await proc.stop();
  const data = path.join(home, 'Roaming/KIVO/recordings');
  assert.ok(fs.existsSync(path.join(data, 'kivo.key')));

  execFileSync('wine', ['msiexec', '/x', msi, '/qn'], { env: { ...process.env, ...env } });
  assert.ok(!fs.existsSync(installed), 'the program is gone');
  assert.ok(!fs.existsSync(shortcut), 'the start-menu entry is gone');
  assert.ok(fs.existsSync(path.join(data, 'kivo.key')), 'the data directory stays');
  assert.ok(fs.existsSync(path.join(data, 'patient_data.db')));
});

// A user whose name is Korean, as a clinic's Windows account may be: Wine names the profile after the Unix
// user (USER), so C:\users\김민지 is that user's profile and APPDATA lies under it.
test('a Korean user name: the data directory under its APPDATA; check, backup and restore on Windows paths', { skip }, async (t) => {
  const user = '김민지';
  const env = { ...winePrefix(t), USER: user, LOGNAME: user };
  const dir = tempDir('kivo-zip');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  execFileSync('unzip', ['-q', path.join(BUILD_DIR, pkg('zip')), '-d', dir]);
  const exe = path.join(dir, fs.readdirSync(dir)[0], 'kivo-server.exe');
  const wine = (args) => {
    const r = spawnSync('wine', [exe, ...args], { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 120000 });
    return { code: r.status, out: r.stdout + r.stderr };
  };
  const profile = path.join(env.WINEPREFIX, 'drive_c/users', user);
  const windowsData = `C:\\users\\${user}\\AppData\\Roaming\\KIVO\\recordings`;
  const data = path.join(profile, 'AppData/Roaming/KIVO/recordings');

  const first = await startExe(t, exe, env);
  assert.ok(first.proc.lines.includes(`[Config] data directory: ${windowsData}`), first.proc.stdout);
  await first.proc.stop();
  assert.ok(fs.existsSync(path.join(data, 'kivo.key')), `no key in ${data}`);

  // Records with recordings, saved as the app saves them, by the packaged server on that directory.
  const cloud = await startFakeCloud();
  t.after(() => cloud.close());
  const launcher = path.join(dir, 'kivo-server');
  fs.writeFileSync(launcher, `#!/bin/sh\nexec wine '${exe}' "$@"\n`, { mode: 0o755 });
  const live = { binary: launcher, dataDir: data, env: { ...env, NEXT_API_URL: cloud.url('/api/corvana/soap') } };
  const owner = 7;
  const auth = { Authorization: 'Bearer ' + jwt(owner) };
  const records = [[`${user} 두통 기록`, Buffer.from(`${user} 첫 녹음`)], [`${user} 허리 통증`, Buffer.alloc(70000, 3)]];
  let server = await startServer(live);
  const ids = [];
  try {
    const c = await server.trustedClient();
    for (const [text, recording] of records) {
      ids.push(await c.savedId({ owner_token: jwt(owner), audio_mime: 'audio/wav', text }, { recording }));
    }
    c.close();
  } finally {
    await server.stop();
  }

  const checked = wine(['check']);
  assert.equal(checked.code, 0, checked.out);
  assert.match(checked.out, /^2 of 2 record\(s\) read back whole$/m);
  // Not under Documents: Wine links that to the Unix home.
  const backup = `C:\\users\\${user}\\백업`;
  const made = wine(['backup', backup]);
  assert.equal(made.code, 0, made.out);
  assert.ok(fs.existsSync(path.join(profile, '백업/kivo.key')), made.out);
  const restoredWindows = `C:\\users\\${user}\\복원`;
  const restored = wine(['restore', backup, '--data-dir', restoredWindows]);
  assert.equal(restored.code, 0, restored.out);
  assert.match(restored.out, /2 of 2 record\(s\) read back whole/);

  server = await startServer({ ...live, dataDir: path.join(profile, '복원') });
  try {
    for (const [i, [text, recording]] of records.entries()) {
      const view = await server.get(`/insight/session/${ids[i]}`, auth);
      assert.equal(view.status, 200, view.body);
      assert.equal(view.json.text, text);
      const audio = await server.get(`/insight/audio/${ids[i]}?part=0`, auth);
      assert.equal(audio.status, 200, audio.body);
      assert.ok(audio.raw.equals(recording), `record ${ids[i]}'s recording`);
    }
  } finally {
    await server.stop();
  }
});
