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
const { execFileSync } = require('node:child_process');
const {
  BUILD_DIR, WINDOWS_BUILD, START_LIMIT_MS, ServerProcess, freePort, request, tempDir, waitFor,
} = require('./support/kivo_server');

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
