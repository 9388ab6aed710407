'use strict';
// `mixer-trim ui` and `mixer-trim doctor`: the page in a real Chromium on a
// real PulseAudio server, every refusal of a request that is not the
// page's, Ctrl-C; and the self-check on both servers and in the simulated
// Windows and macOS worlds.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { packageExports } = require('../lib/api');
const { startUi, BODY_LIMIT } = require('../lib/ui/server');
const { run } = require('../bin/mixer-trim');
const { spawnTracked, exitOf } = require('../tools/children');
const pulse = require('./support/pulse');
const win32 = require('./support/win32');
const darwin = require('./support/darwin');

const NORM = 0x10000;
const CHROMIUM = '/usr/bin/chromium';

// One request to the server, answered as { status, headers, body }.
function request(port, { method = 'GET', path: where = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: where, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

describe('mixer-trim ui', () => {
  let server;
  const children = [];
  const json = (what) => JSON.parse(server.pactl('--format=json', 'list', what));
  const streamsOf = (pid) => json('sink-inputs').filter((s) => Number(s.properties['application.process.id']) === pid);
  const meterStreams = () => json('source-outputs').filter((s) => s.properties['mixer-trim.meter']);

  before(async () => {
    server = await pulse.startServer({ kind: 'pulseaudio' });
    process.env.PULSE_SERVER = server.env.PULSE_SERVER;
  });
  after(async () => {
    for (const child of children.splice(0)) await child.stop();
    delete process.env.PULSE_SERVER;
    pulse.letGo();
    if (server) await server.stop();
  });

  test('refuses what is not the page\'s own: no token, a foreign Host or Origin, a bad body, one too large, an unknown app', async () => {
    const player = await pulse.play(server);
    children.push(player.child);
    const ui = await startUi(packageExports('pulse', pulse.load()));
    try {
      const { port, token } = ui;
      const host = `127.0.0.1:${port}`;
      const page = await request(port, { path: `/?token=${token}`, headers: { Host: host } });
      assert.equal(page.status, 200);
      assert.match(page.body, /<title>mixer-trim<\/title>/);
      assert.equal(page.headers['content-security-policy'], "default-src 'self'");
      assert.equal(page.headers['x-content-type-options'], 'nosniff');
      const cookie = page.headers['set-cookie'][0].split(';')[0];
      assert.match(cookie, /^mixer-trim-token=[A-Za-z0-9_-]+$/);
      assert.match(ui.url, new RegExp(`^http://127\\.0\\.0\\.1:${port}/\\?token=[A-Za-z0-9_-]{20,}$`));
      // The cookie the page set serves its own requests, from either name of the address.
      assert.equal((await request(port, { path: '/mixer.js', headers: { Host: `localhost:${port}`, Cookie: cookie } })).status, 200);
      const post = (body, headers = {}) => request(port, { method: 'POST', path: '/api/app-volume', body,
        headers: Object.assign({ Host: host, Cookie: cookie, Origin: `http://${host}`, 'Content-Type': 'application/json' }, headers) });
      const refusals = [
        ['no token', request(port, { headers: { Host: host } }), 403],
        ['a wrong token', request(port, { path: '/?token=abc', headers: { Host: host } }), 403],
        ['a foreign Host', request(port, { path: `/?token=${token}`, headers: { Host: `evil.example:${port}` } }), 403],
        ['another port in the Host', request(port, { path: `/?token=${token}`, headers: { Host: '127.0.0.1:1' } }), 403],
        ['a foreign Origin', post(JSON.stringify({ pid: player.pid, volume: 0.5 }), { Origin: 'http://evil.example' }), 403],
        ['no Origin', post(JSON.stringify({ pid: player.pid, volume: 0.5 }), { Origin: '' }), 403],
        ['not JSON', post('{"pid":', {}), 400],
        ['no JSON type', post(JSON.stringify({ pid: player.pid, volume: 0.5 }), { 'Content-Type': 'text/plain' }), 415],
        ['too large', post(JSON.stringify({ pid: player.pid, volume: 0.5, pad: 'x'.repeat(BODY_LIMIT) })), 413],
        ['an unknown app', post(JSON.stringify({ pid: 2 ** 31, volume: 0.5 })), 404],
        ['a volume out of range', post(JSON.stringify({ pid: player.pid, volume: 7 })), 400],
        ['an unknown device', request(port, { method: 'POST', path: '/api/device-volume', body: JSON.stringify({ id: 'nowhere', volume: 0.5 }),
          headers: { Host: host, Cookie: cookie, Origin: `http://${host}`, 'Content-Type': 'application/json' } }), 404],
      ];
      for (const [what, answer, status] of refusals) {
        const { status: got, body } = await answer;
        assert.equal(got, status, `${what}: ${body}`);
        if (status === 403) assert.equal(body, 'Forbidden', what);
      }
      // The API's own words for a bad argument.
      assert.deepEqual(JSON.parse((await post(JSON.stringify({ pid: player.pid, volume: 7 }))).body),
        { error: `mixer-trim: "volume" must be a number from 0 to ${packageExports('pulse', pulse.load()).maxVolume}, not 7` });
      // Nothing was changed, and the server still serves.
      assert.deepEqual(streamsOf(player.pid).map((s) => Object.values(s.volume)[0].value), [NORM]);
      assert.equal((await post(JSON.stringify({ pid: player.pid, volume: 0.5 }))).status, 200);
      assert.deepEqual(streamsOf(player.pid).map((s) => Object.values(s.volume)[0].value), [NORM / 2]);
    } finally {
      await ui.close();
      await player.stop();
    }
  });

  const browser = fs.existsSync(CHROMIUM);
  test('in a real Chromium: rows, a slider and a mute that set, a change elsewhere shown, meters that move; Ctrl-C ends it with no meter left',
    { skip: !browser && `needs Debian's chromium at ${CHROMIUM}, which .ci/run installs` }, async () => {
      const puppeteer = require('puppeteer-core');
      const loud = await pulse.play(server, { square: true, name: 'Loud player' });
      const quiet = await pulse.play(server, { name: 'Quiet player' });
      children.push(loud.child, quiet.child);
      const cli = path.join(__dirname, 'fixtures', 'cli-on-test-build.js');
      const preload = process.env.LD_PRELOAD;
      const argv = [process.execPath, cli, 'ui'];
      const ui = spawnTracked(preload ? 'env' : argv[0], preload ? [`LD_PRELOAD=${preload}`, ...argv] : argv.slice(1),
        { env: server.env, stdio: ['ignore', 'pipe', 'pipe'] });
      children.push(ui);
      let out = '';
      ui.stdout.on('data', (chunk) => { out += chunk; });
      await pulse.until('the address', () => out.includes('\n'));
      const url = out.split('\n')[0];
      const chrome = await puppeteer.launch({ executablePath: CHROMIUM, headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
      try {
        const page = await chrome.newPage();
        await page.setViewport({ width: 720, height: 560 });
        await page.goto(url);
        const row = (pid) => `#playing [data-pid="${pid}"]`;
        await page.waitForSelector(`${row(loud.pid)} input[type=range][name=volume]`);
        await page.waitForSelector(`${row(quiet.pid)} button[name=mute]`);
        // The loud player's meter reads above the silent one's (a stream that
        // played before its meter opened shows its first peaks within seconds).
        await page.waitForFunction((a, b) => document.querySelector(a).value > document.querySelector(b).value + 0.1,
          { timeout: 10000 }, `${row(loud.pid)} meter[name=peak]`, `${row(quiet.pid)} meter[name=peak]`);
        await page.waitForSelector(`#outputs [data-device="${pulse.DEFAULT_SINK}"] meter[name=peak]`);
        // The README's picture (MIXER_TRIM_SCREENSHOT=docs/ui.png writes it there).
        const shot = process.env.MIXER_TRIM_SCREENSHOT || path.join(os.tmpdir(), `mixer-trim-ui-${process.pid}.png`);
        await page.screenshot({ path: shot });
        assert.ok(fs.statSync(shot).size > 1000);
        if (!process.env.MIXER_TRIM_SCREENSHOT) fs.rmSync(shot, { force: true });
        // A slider moved to 30 %, and a click on mute.
        await page.$eval(`${row(loud.pid)} input[name=volume]`, (slider) => {
          slider.value = '0.3';
          slider.dispatchEvent(new Event('input', { bubbles: true }));
          slider.dispatchEvent(new Event('change', { bubbles: true }));
        });
        await pulse.until('the level set', () => streamsOf(loud.pid).every((s) => Math.abs(Object.values(s.volume)[0].value - 0.3 * NORM) <= 2));
        await page.click(`${row(quiet.pid)} button[name=mute]`);
        await pulse.until('the mute', () => streamsOf(quiet.pid).every((s) => s.mute));
        // A level changed elsewhere moves the slider within a second.
        server.pactl('set-sink-input-volume', String(streamsOf(quiet.pid)[0].index), '50%');
        await page.waitForFunction((selector) => Math.abs(Number(document.querySelector(selector).value) - 0.5) < 0.01,
          { timeout: 1000 }, `${row(quiet.pid)} input[name=volume]`);
        assert.ok(meterStreams().length > 0);
      } finally {
        await chrome.close();
      }
      const exit = exitOf(ui);
      ui.kill('SIGINT');
      assert.equal(await exit, 0);
      await pulse.until('the meters closed', () => meterStreams().length === 0);
    });
});

describe('mixer-trim doctor', () => {
  const cli = (api, ...argv) => {
    const out = [];
    const err = [];
    const code = run(argv, { load: () => api, out: (t) => out.push(t), err: (t) => err.push(t) });
    return Promise.resolve(code).then((c) => ({ code: c, out: out.join('\n'), err: err.join('\n') }));
  };

  for (const kind of pulse.KINDS) {
    test(`on ${kind}: a report, and with --write a round trip that leaves everything as it was`, async () => {
      const server = await pulse.startServer({ kind });
      process.env.PULSE_SERVER = server.env.PULSE_SERVER;
      const api = packageExports('pulse', pulse.load());
      const sink = () => json(server, 'sinks').find((s) => s.name === pulse.DEFAULT_SINK);
      try {
        const before = sink().volume;
        const plain = await cli(api, 'doctor');
        assert.equal(plain.code, 0, plain.out);
        assert.match(plain.out, /^mixer-trim doctor: every check passed\nplatform: pulse\n/);
        assert.match(plain.out, /\nok {3}devices: 2 outputs \(default: trim_default\), 0 inputs, listed in [\d.]+ ms\n/);
        assert.match(plain.out, /\nok {3}watch: started/);
        const written = JSON.parse((await cli(api, 'doctor', '--write', '--json')).out);
        assert.equal(written.ok, true, JSON.stringify(written));
        assert.match(written.checks.find((c) => c.name === 'round trip').detail, /^trim_default set from 1 to 0\.9, read back, heard by a watch, and put back$/);
        assert.deepEqual(sink().volume, before);
      } finally {
        delete process.env.PULSE_SERVER;
        pulse.letGo();
        await server.stop();
      }
    });
  }

  test('a server that is not there fails its checks, names why, and exits 1', async () => {
    process.env.PULSE_SERVER = `unix:${path.join(os.tmpdir(), `mixer-trim-nobody-${process.pid}`)}`;
    try {
      const result = await cli(packageExports('pulse', pulse.load()), 'doctor');
      assert.equal(result.code, 1);
      assert.match(result.out, /^mixer-trim doctor: a check failed\n/);
      assert.match(result.out, /\nFAIL devices: mixer-trim: Connection refused: the sound server at PULSE_SERVER /);
    } finally {
      delete process.env.PULSE_SERVER;
    }
  });

  test('in the simulated Windows world and over the macOS stand-in, with a round trip', async () => {
    win32.reset({ devices: [{ id: 'speakers', name: 'Speakers', default: true, volume: 0.25, sessions: [{ pid: 0, system: true, level: 1 }] }] });
    const windows = JSON.parse((await cli(win32.api(), 'doctor', '--write', '--json')).out);
    assert.deepEqual(windows.checks.map((c) => [c.name, c.ok]), [['devices', true], ['apps', true], ['watch', true], ['round trip', true]]);
    assert.equal(win32.state().devices[0].volume, 0.25);
    darwin.reset({ devices: [{ uid: 'Speaker', output: true, volume: 0.5, muted: false, default: ['output'] }] });
    const mac = JSON.parse((await cli(darwin.api({ withoutFramework: true }), 'doctor', '--write', '--json')).out);
    assert.deepEqual(mac.checks.map((c) => [c.name, c.ok]), [['devices', true], ['apps', true], ['watch', true], ['round trip', true]]);
    assert.equal(darwin.state().devices[0].volume, 0.5);
  });
});

function json(server, what) {
  return JSON.parse(server.pactl('--format=json', 'list', what));
}
