// The bridge page in a real browser: Chromium loads /bridge from the real server with a scripted
// stand-in for the speech recogniser, and an app client registered with the token file sees what the page
// recognises and reports, and stops it.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startServer, waitFor, SERVER_BIN } = require('./live_support');

const CHROMIUM = '/usr/bin/chromium';
const skip = !fs.existsSync(CHROMIUM)
  ? `${CHROMIUM} is missing: install Debian's chromium to run the bridge page test`
  : !fs.existsSync(SERVER_BIN)
    ? `no server binary at ${SERVER_BIN}`
    : false;

// Installed before the page's scripts: a recogniser whose results, errors and ends are driven from the
// test through window.__speech, and which records every start, stop and abort.
function installSpeechStandIn() {
  const speech = { calls: [], instances: [], active: null };
  window.__speech = speech;
  class StandInRecognition {
    constructor() {
      this.continuous = false;
      this.interimResults = false;
      this.lang = '';
      this.onresult = null;
      this.onerror = null;
      this.onend = null;
      this.running = false;
      speech.instances.push(this);
    }
    start() {
      if (this.running) {
        const e = new Error('recognition has already started');
        e.name = 'InvalidStateError';
        throw e;
      }
      this.running = true;
      speech.active = this;
      speech.calls.push({ call: 'start', lang: this.lang, continuous: this.continuous, interim: this.interimResults });
    }
    stop() {
      speech.calls.push({ call: 'stop' });
      this._end();
    }
    abort() {
      speech.calls.push({ call: 'abort' });
      this._end();
    }
    _end() {
      if (!this.running) return;
      this.running = false;
      setTimeout(() => this.onend && this.onend(new Event('end')), 0);
    }
  }
  speech.result = (text, isFinal) => {
    const r = speech.active;
    const result = Object.assign([{ transcript: text, confidence: 0.9 }], { isFinal });
    r.onresult && r.onresult({ resultIndex: 0, results: [result] });
  };
  speech.error = (code, message) => {
    const r = speech.active;
    r.onerror && r.onerror({ error: code, message });
    r._end();
  };
  speech.endByItself = () => speech.active._end();
  speech.starts = () => speech.calls.filter((c) => c.call === 'start').length;
  speech.running = () => !!(speech.active && speech.active.running);
  window.webkitSpeechRecognition = StandInRecognition;
  delete window.SpeechRecognition;
}

describe('bridge page', { skip }, () => {
  let server;
  let browser;
  let app;

  before(async () => {
    server = await startServer();
    const { chromium } = require('playwright-core');
    const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
    app = await server.trustedClient();
  });

  after(async () => {
    if (app) app.close();
    if (browser) await browser.close();
    if (server) await server.close();
  });

  async function openBridge(query = '', init = installSpeechStandIn) {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    if (init) await page.addInitScript(init);
    await page.goto(`${server.url}/bridge${query}`);
    return { page, problems };
  }

  test('relays what the page recognises and reports, and stops on stop_bridge', async () => {
    const { page, problems } = await openBridge();
    // The page registers first and only then starts recognition, continuous with interim results.
    await waitFor(() => page.evaluate(() => window.__speech.starts() === 1), 'recognition to start');
    const [first] = await page.evaluate(() => window.__speech.calls);
    assert.deepEqual(first, { call: 'start', lang: 'ko-KR', continuous: true, interim: true });

    await page.evaluate(() => window.__speech.result('혈압은', false));
    assert.deepEqual(await app.waitForEvent('transcript_partial'), [[{ text: '혈압은' }]]);
    await page.evaluate(() => window.__speech.result('혈압은 120에 80입니다', true));
    assert.deepEqual(await app.waitForEvent('transcript_final'), [[{ text: '혈압은 120에 80입니다' }]]);
    await server.waitForLine('[SOCKET] Bridge Transcript: 혈압은 120에 80입니다');

    // An engine error is reported under its stage; the engine ending then is restarted.
    await page.evaluate(() => window.__speech.error('network', 'network unreachable'));
    assert.deepEqual(await app.waitForEvent('bridge_error'), [[{ stage: 'recognition', message: 'network unreachable' }]]);
    await waitFor(() => page.evaluate(() => window.__speech.starts() === 2), 'restart after the error');

    // An engine that ends by itself while it should run is started again.
    await page.evaluate(() => window.__speech.endByItself());
    await waitFor(() => page.evaluate(() => window.__speech.starts() === 3 && window.__speech.running()),
      'restart after the engine ended');

    // A refused microphone is a microphone failure, and restarting cannot help.
    await page.evaluate(() => window.__speech.error('not-allowed', 'Permission denied'));
    await app.waitForEvent('bridge_error', 2);
    assert.deepEqual(app.received('bridge_error')[1], [{ stage: 'microphone', message: 'Permission denied' }]);

    assert.deepEqual(problems, []);
    await page.close();
  });

  test('stop_bridge from an app client stops the recogniser and it stays stopped', async () => {
    const { page } = await openBridge('?lang=en-US');
    await waitFor(() => page.evaluate(() => window.__speech.running()), 'recognition to start');
    assert.equal(await page.evaluate(() => window.__speech.calls[0].lang), 'en-US');

    assert.deepEqual((await app.ack('stop_bridge')).args, []);
    await waitFor(() => page.evaluate(() => window.__speech.calls.some((c) => c.call === 'stop')), 'stop call');
    await waitFor(() => page.evaluate(() => !window.__speech.running()), 'recogniser to stop');
    // Its own end is not mistaken for the engine giving up.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.evaluate(() => window.__speech.starts()), 1);
    await page.close();
  });

  test('after a server restart the page reconnects, fetches the new token and registers again', async () => {
    const { page } = await openBridge();
    await waitFor(() => page.evaluate(() => window.__speech.running()), 'recognition to start');
    app.close();
    await server.stop();
    await server.start({ samePort: true });
    app = await server.trustedClient();
    // The page carries the previous start's token, is refused once, and recovers without a reload.
    await server.waitForLine('[register_client] denied: invalid token');
    // A final text recognised around the reconnect is kept until the page is trusted again.
    await page.evaluate(() => window.__speech.result('재연결 후', true));
    assert.deepEqual(await app.waitForEvent('transcript_final'), [[{ text: '재연결 후' }]]);
    await page.close();
  });

  test('a browser without speech recognition reports "unsupported"', async () => {
    const before = app.received('bridge_error').length;
    const { page } = await openBridge('', () => {
      delete window.SpeechRecognition;
      delete window.webkitSpeechRecognition;
    });
    await app.waitForEvent('bridge_error', before + 1);
    const [report] = app.received('bridge_error')[before];
    assert.equal(report.stage, 'unsupported');
    assert.equal(typeof report.message, 'string');
    await page.close();
  });
});
