'use strict';
// `mixer-trim doctor`: a self-check on the user's own system, for a bug
// report: which module and build served, the versions, the devices and
// apps with the time one listing takes, a watch that starts; and with
// `write`, a round trip on the default output device's own level (set, read
// back, heard by a watch, put back). It changes nothing without `write`.
// Written for every Node.js from 12.13 on.
const os = require('os');
const { served } = require('./native');

const WAIT = 5000;
const timed = async (fn) => {
  const started = process.hrtime();
  const value = await fn();
  const [s, ns] = process.hrtime(started);
  return { value, ms: Math.round((s * 1e3 + ns / 1e6) * 10) / 10 };
};

// Resolves when `watcher` emits `event` with a value `done` accepts, or
// rejects after WAIT ms.
function heard(watcher, event, done, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      watcher.removeListener(event, on);
      reject(new Error(`no ${what} was heard within ${WAIT / 1000} s`));
    }, WAIT);
    function on(value) {
      if (!done(value)) return;
      clearTimeout(timer);
      watcher.removeListener(event, on);
      resolve(value);
    }
    watcher.on(event, on);
  });
}

// The report: { ok, platform, module, versions, checks: [{ name, ok, detail }] }.
async function doctor(mixer, { write = false } = {}) {
  const checks = [];
  const check = async (name, fn) => {
    try {
      checks.push({ name, ok: true, detail: await fn() });
    } catch (error) {
      checks.push({ name, ok: false, detail: String(error && error.message ? error.message : error) });
    }
  };
  const versions = { node: process.versions.node, os: `${os.type()} ${os.release()} ${os.arch()}` };
  if (process.versions.electron) versions.electron = process.versions.electron;
  let outputs = [];
  await check('devices', async () => {
    const { value, ms } = await timed(() => mixer.listDevices({ kind: 'all' }));
    outputs = value.filter((d) => d.kind === 'output');
    const inputs = value.length - outputs.length;
    const fallback = outputs.find((d) => d.isDefault);
    return `${outputs.length} output${outputs.length === 1 ? '' : 's'} (default: ${fallback ? fallback.id : 'none'}), ` +
      `${inputs} input${inputs === 1 ? '' : 's'}, listed in ${ms} ms`;
  });
  await check('apps', async () => {
    const { value, ms } = await timed(() => mixer.listApps({ kind: 'all' }));
    const playing = value.filter((a) => a.outputs.length > 0).length;
    return `${playing} playing, ${value.length - playing} only recording, listed in ${ms} ms`;
  });
  await check('watch', async () => {
    const watcher = mixer.watchApps({ persistent: false });
    try {
      const { ms } = await timed(() => heard(watcher, 'devices', () => true, 'first listing'));
      return `started, first listing in ${ms} ms`;
    } finally {
      watcher.close();
    }
  });
  if (write) {
    await check('round trip', async () => {
      const device = outputs.find((d) => d.isDefault && d.volume !== null) || outputs.find((d) => d.volume !== null);
      if (!device) return 'skipped: no output device has a level of its own here';
      const was = device.volume;
      const to = Math.round((was >= 0.5 ? was - 0.1 : was + 0.1) * 100) / 100;
      const near = (a, b) => a !== null && Math.abs(a - b) < 0.01;
      const watcher = mixer.watchApps({ persistent: false });
      try {
        await heard(watcher, 'devices', () => true, 'first listing');
        const change = heard(watcher, 'devices', (list) => list.some((d) => d.id === device.id && near(d.volume, to)), 'change');
        await mixer.setDeviceVolume(device.id, to);
        const read = (await mixer.listDevices()).find((d) => d.id === device.id);
        if (!read || !near(read.volume, to)) throw new Error(`${device.id} was set to ${to} and reads ${read ? read.volume : 'nothing'}`);
        await change;
        return `${device.id} set from ${was} to ${to}, read back, heard by a watch, and put back`;
      } finally {
        watcher.close();
        await mixer.setDeviceVolume(device.id, was);
      }
    });
  }
  return { ok: checks.every((c) => c.ok), platform: mixer.platform, module: served(), versions, checks };
}

// The report as lines a user can paste into a bug report.
function reportText(report) {
  const lines = [`mixer-trim doctor: ${report.ok ? 'every check passed' : 'a check failed'}`,
    `platform: ${report.platform}`,
    ...Object.entries(report.module).map(([name, file]) => `module ${name}: ${file}`),
    ...Object.entries(report.versions).map(([name, version]) => `${name}: ${version}`),
    ...report.checks.map((c) => `${c.ok ? 'ok  ' : 'FAIL'} ${c.name}: ${c.detail}`)];
  return lines.join('\n');
}

module.exports = { doctor, reportText };
