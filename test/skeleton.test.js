'use strict';
// The engine skeleton seen from the script: every raw function declared in
// an engine's table is exported in both its forms, as a plain enumerable
// function (so that a spread, Object.keys and the ES module entry see it),
// each engine's coded errors carry the registry's codes and are made in one
// place, and the packed answers that the adapters read give exactly the
// objects the documented raw answers give.
const { test } = require('node:test');
const assert = require('node:assert/strict');
// What the documented answers carry of an App: the packed form adds what
// records, the path, the icon and each stream's id and name.
const { documented } = require('./support/shapes');
const fs = require('node:fs');
const path = require('node:path');
const { CODES } = require('../lib/errors');
const { INTERNAL, appsOf, devicesOf } = require('../lib/answers');
const { packageExports } = require('../lib/api');
const win32 = require('./support/win32');
const darwin = require('./support/darwin');
const pulse = require('./support/pulse');

const engines = path.join(__dirname, '..', 'lib', 'mixerTrim');

// The rows of an engine's table, as its source declares them: each the
// sync form's export and the Promise form's (null: none).
function rowsOf(file) {
  const text = fs.readFileSync(path.join(engines, file), 'utf8');
  const tables = [...text.matchAll(/kRows\[\] = \{([\s\S]*?)\n\s*\};/g)];
  assert.ok(tables.length > 0, `${file} declares a table`);
  return tables.flatMap((table) =>
    [...table[1].matchAll(/\{"(\w+)", (?:"(\w+)"|nullptr),/g)].map((m) => [m[1], m[2] || null]));
}

const ENGINES = [
  ['pulse/calls.cpp', () => pulse.load(), 'pulse'],
  ['win/calls.cpp', () => win32.loadEngine(), null],
  ['mac/calls.cpp', () => darwin.loadEngine(), null],
];

test('every row of each engine\'s table is an own, enumerable function in both its forms, and passed on where the package passes the module on', () => {
  const esm = fs.readFileSync(path.join(__dirname, '..', 'index.mjs'), 'utf8');
  for (const [file, load, packaged] of ENGINES) {
    const rows = rowsOf(file);
    assert.ok(rows.length >= 5, `${file}: ${rows.length} rows`);
    const native = load();
    const copy = Object.assign({}, native);
    const pkg = packaged ? packageExports(packaged, native) : null;
    for (const name of rows.flat().filter(Boolean)) {
      const where = `${file}: ${name}`;
      const own = Object.getOwnPropertyDescriptor(native, name);
      assert.ok(own && own.enumerable && typeof own.value === 'function', where);
      assert.equal(copy[name], native[name], `${where} in a spread`);
      if (!pkg) continue;
      if (INTERNAL.includes(name)) {
        assert.equal(pkg[name], undefined, `${where} is the adapter's own`);
        continue;
      }
      const passed = Object.getOwnPropertyDescriptor(pkg, name);
      assert.ok(passed && passed.enumerable && passed.value === native[name], `${where} on the package`);
      assert.match(esm, new RegExp(`\\b${name}\\b`), `${where} in index.mjs`);
    }
    // Nothing is exported that is not a row, but the watches.
    const declared = new Set(rows.flat().filter(Boolean).concat('watch', 'watchMeters', 'holdDevice'));
    for (const key of Object.keys(native)) {
      if (typeof native[key] === 'function') assert.ok(declared.has(key), `${file}: ${key} is a row`);
    }
  }
});

test('a row\'s sync and Promise forms answer alike, and each engine\'s errors carry the registry\'s codes', async () => {
  const linux = pulse.load();
  const nowhere = 'unix:/nonexistent/mixer-trim';
  win32.reset({ devices: [{ id: 'speakers', name: 'Speakers', default: true, sessions: [{ pid: 7, level: 0.5 }] }],
    processes: { 7: '\\Device\\HarddiskVolume3\\Apps\\player.exe' } });
  darwin.reset({ devices: [{ uid: 'Fixed', name: 'Line Out', output: true, volume: 0.25, muted: false, settable: false }] });
  const cases = [
    ['Linux, no server', (f) => linux[`getOutputs${f}`](nowhere), 'ERR_MIXER_TRIM_NO_SERVER'],
    ['Windows, a failing service', (f) => win32.loadEngine()[`getOutputs${f}`](), 'ERR_MIXER_TRIM_SYSTEM',
      () => win32.reset({ fail: { CoCreateInstance: 0x80004005 } })],
    ['macOS, a level that cannot be set', (f) => darwin.loadEngine()[`setDeviceLevel${f}`]('Fixed', false, 0.5),
      'ERR_MIXER_TRIM_SYSTEM'],
  ];
  for (const [what, call, code, prepare] of cases) {
    if (prepare) prepare();
    let thrown;
    assert.throws(() => call(''), (error) => {
      thrown = error;
      return true;
    }, what);
    assert.equal(thrown.code, code, what);
    assert.ok(Object.prototype.hasOwnProperty.call(CODES, thrown.code), what);
    await assert.rejects(call('Async'), { code, message: thrown.message }, what);
  }
  // A working row answers the same in both forms.
  win32.reset({ devices: [{ id: 'speakers', name: 'Speakers', default: true, sessions: [{ pid: 7, level: 0.5 }] }],
    processes: { 7: '\\Device\\HarddiskVolume3\\Apps\\player.exe' } });
  const engine = win32.loadEngine();
  assert.deepEqual(await engine.getOutputsAsync(), engine.getOutputs());
  assert.deepEqual(await engine.setOutputsVolumeAsync(7, 0.25, null), engine.setOutputsVolume(7, 0.25, null));
});

test('coded errors are made in one place, with codes from the registry', () => {
  const sources = ['common', 'pulse', 'win', 'mac'].flatMap((dir) =>
    fs.readdirSync(path.join(engines, dir)).map((file) => path.join(dir, file)));
  const makers = sources.filter((file) => /napi_create_error|napi_throw_error\(env, "/.test(fs.readFileSync(path.join(engines, file), 'utf8')));
  assert.deepEqual(makers, [path.join('common', 'errors.h')]);
  const native = [...fs.readFileSync(path.join(engines, 'common', 'errors.h'), 'utf8').matchAll(/"(ERR_MIXER_TRIM_\w+)"/g)]
    .map((m) => m[1]);
  for (const code of native) assert.ok(Object.prototype.hasOwnProperty.call(CODES, code), code);
  // NO_DEVICE is the API's alone: it knows which devices exist.
  assert.deepEqual([...native].sort(), Object.keys(CODES).filter((c) => c !== 'ERR_MIXER_TRIM_NO_DEVICE').sort());
});

// The Apps and Devices the API made of the documented raw answers before
// the packed form: the reference that the packed form must equal.
function appsOfRaw(outputs, ownerless) {
  const apps = new Map();
  for (const s of outputs.streams) {
    if (ownerless && s.id === 0) continue;
    if (!apps.has(s.id)) apps.set(s.id, { pid: s.id, name: s.name, title: s.title, volume: 0, muted: true, outputs: [] });
    const app = apps.get(s.id);
    app.outputs.push({ device: s.device, volume: s.volume, muted: s.muted });
    app.volume = Math.max(app.volume, s.volume);
    app.muted = app.muted && s.muted;
  }
  return [...apps.values()];
}

test('the packed answers give the documented answers\' Apps and Devices: processes spread over devices, pid 0, levels and mutes a device lacks', async () => {
  const session = (pid, level, muted) => ({ pid, level, muted });
  win32.reset({
    devices: [
      { id: 'speakers', name: 'Speakers', default: true, volume: 0.5, muted: false,
        sessions: [session(7, 0.5, true), { pid: 0, level: 1, muted: false, system: true }, session(9, 0.25, false), session(7, 0.75, true)] },
      { id: 'hdmi', name: 'TV «HDMI»', volume: null, muted: null, sessions: [session(7, 0.125, false)] },
    ],
    processes: { 7: '\\Device\\HarddiskVolume3\\Apps\\player.exe', 9: '\\Device\\HarddiskVolume3\\Apps\\chat.exe' },
  });
  const engine = win32.loadEngine();
  const raw = engine.getOutputs();
  assert.deepEqual(documented(appsOf(engine.packOutputs(), false)), appsOfRaw(raw, false));
  assert.deepEqual(appsOf(await engine.packOutputsAsync(), false).map((a) => a.pid), [7, 0, 9]);
  const [player] = appsOf(engine.packOutputs(), false);
  assert.deepEqual([player.volume, player.muted, player.outputs.map((o) => o.device)],
    [0.75, false, ['speakers', 'speakers', 'hdmi']]);
  for (const kind of [undefined, 'all', 'output', 'input']) {
    const expected = engine.getDevices().devices.filter((d) => kind === undefined || kind === 'all' || d.kind === kind);
    assert.deepEqual(devicesOf(engine.packDevices(), kind), expected, String(kind));
  }
  assert.deepEqual(devicesOf(engine.packOutputs(), 'output'), raw.devices);

  darwin.reset({ devices: [
    { uid: 'Speaker', name: 'Speakers', output: true, volume: 0.5, muted: false, default: ['output'] },
    { uid: 'HDMI', name: 'LG TV', output: true, volume: null, muted: false },
    { uid: 'Mic', name: 'Microphone', input: true, volume: 0.75, muted: true, default: ['input'] },
  ] });
  const mac = darwin.loadEngine();
  assert.deepEqual(devicesOf(await mac.packDevicesAsync()), mac.getDevices().devices);
});

test('on a real server, the packed answers give what the documented answers give, one look shared by calls answered together', async (t) => {
  const server = await pulse.startServer({ kind: pulse.KINDS[0] });
  const linux = pulse.load();
  const address = server.env.PULSE_SERVER;
  const clients = [];
  try {
    clients.push(await pulse.play(server, { streams: 3, name: 'first' }));
    clients.push(await pulse.play(server, { streams: 2, name: 'second', sink: pulse.OTHER_SINK }));
    const [packs, raws] = await Promise.all([
      Promise.all([linux.packOutputsAsync(address), linux.packOutputsAsync(address)]),
      Promise.all([linux.getOutputsAsync(address), linux.getOutputsAsync(address)]),
    ]);
    assert.deepEqual(documented(appsOf(packs[0], true)), appsOfRaw(raws[0], true));
    assert.deepEqual(appsOf(packs[1], true), appsOf(packs[0], true));
    assert.deepEqual(raws[1], raws[0]);
    // Each caller's objects are its own, though one look answered both.
    assert.notEqual(raws[1].streams[0], raws[0].streams[0]);
    raws[0].streams[0].volume = 5;
    assert.notEqual((await linux.getOutputsAsync(address)).streams[0].volume, 5);
    assert.deepEqual(devicesOf(linux.packDevices(address)), linux.getDevices(address).devices);
    assert.equal(appsOf(linux.packOutputs(address), true).length, 2, t.name);
  } finally {
    for (const client of clients) await client.stop();
    pulse.letGo();
    await server.stop();
  }
});
