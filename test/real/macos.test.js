'use strict';
// The macOS engine on the real system, as the macOS CI job runs it: built by
// Xcode's clang through the install step and loaded through the package
// entry, over the real Core Audio. A hosted runner may have no audio device:
// every list is checked for its shape, and a set is made only where a device
// is there, and put back.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const skip = process.platform !== 'darwin' && 'needs the real macOS system: the macOS CI job runs it';

describe('the macOS engine on the real system', { skip }, () => {
  const mixer = skip ? null : require(root);

  test('lists every device with the Device fields, each kind\'s default at most once', async () => {
    const devices = await mixer.listDevices({ kind: 'all' });
    for (const d of devices) {
      assert.equal(typeof d.id, 'string');
      assert.ok(d.id.length > 0, JSON.stringify(d));
      assert.ok(['output', 'input'].includes(d.kind), JSON.stringify(d));
      assert.ok(d.volume === null || (d.volume >= 0 && d.volume <= 1), JSON.stringify(d));
      assert.ok(d.muted === null || typeof d.muted === 'boolean', JSON.stringify(d));
    }
    for (const kind of ['output', 'input']) {
      assert.ok(devices.filter((d) => d.kind === kind && d.isDefault).length <= 1, kind);
    }
    assert.deepEqual(mixer.listDevicesSync({ kind: 'all' }).map((d) => d.id), devices.map((d) => d.id));
  });

  test('lists the apps, and sets a settable device\'s level and puts it back', async () => {
    const apps = await mixer.listApps().catch((error) => error);
    // Before macOS 14 without the framework the listing says why.
    if (apps instanceof Error) assert.equal(apps.code, 'ERR_MIXER_TRIM_UNSUPPORTED');
    else assert.ok(Array.isArray(apps));
    const device = (await mixer.listDevices()).find((d) => d.volume !== null);
    if (!device) return;
    const outcome = await mixer.setDeviceVolume(device.id, device.volume).catch((error) => error);
    if (outcome instanceof Error) assert.equal(outcome.code, 'ERR_MIXER_TRIM_SYSTEM');
    else assert.equal(outcome, true);
  });

  test('a watch starts and closes', async () => {
    const watcher = mixer.watchApps({ persistent: false });
    await new Promise((resolve) => {
      watcher.once('devices', resolve);
      watcher.once('error', resolve);
    });
    watcher.close();
  });
});
