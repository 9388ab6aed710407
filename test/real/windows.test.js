'use strict';
// The Windows module on the real Windows system, as the Windows CI job runs
// it: built by MSVC through the install step and loaded through the package
// entry, outside any simulated world. A hosted runner has no audio endpoint,
// so a call may succeed or give the system's own text for its failure; both
// are accepted. The CI job also runs this suite under a copy of node.exe with
// another name (MIXERTRIM_EXPECT_HOST), which only the module's own
// delay-load hook can serve.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const skip = process.platform !== 'win32' && 'needs the real Windows system: the Windows CI job runs it';

// A result, or the Error of a failed system call: its message is the
// system's text, line end included.
function resultOrSystemError(call) {
  try {
    return { result: call() };
  } catch (error) {
    assert.equal(error.constructor, Error);
    assert.match(error.message, /^[^\r\n]+\r\n$/, JSON.stringify(error.message));
    return { error };
  }
}

describe('mixerTrim on the real Windows system', { skip }, () => {
  const mixer = skip ? null : require(root);
  const loadedFile = () => Object.keys(require.cache).find((f) => /mixerTrim\.node$|\.abi\d+\.node$/.test(f));

  test('runs in the host it was started as', () => {
    if (process.env.MIXERTRIM_EXPECT_HOST) {
      assert.equal(path.basename(process.execPath).toLowerCase(), process.env.MIXERTRIM_EXPECT_HOST.toLowerCase());
    }
  });

  test('exports setVolume and getProcesses first, each named for its property', () => {
    assert.equal(mixer.platform, 'mixerTrim');
    assert.deepEqual(Object.keys(mixer).slice(0, 3), ['setVolume', 'getProcesses', 'platform']);
    for (const key of ['setVolume', 'getProcesses']) assert.equal(mixer[key].name, key);
  });

  test('getProcesses lists sessions, or fails with the system\'s text', (t) => {
    const { result, error } = resultOrSystemError(() => mixer.getProcesses());
    if (error) {
      t.diagnostic(`getProcesses: ${JSON.stringify(error.message)}`);
      return;
    }
    assert.ok(Array.isArray(result));
    for (const entry of result) {
      assert.deepEqual(Object.keys(entry), ['name', 'value', 'id']);
      assert.equal(typeof entry.name, 'string');
      assert.ok(entry.value >= 0 && entry.value <= 1, String(entry.value));
      assert.ok(Number.isInteger(entry.id) && entry.id >= 0 && entry.id <= 0xffffffff, String(entry.id));
    }
    t.diagnostic(`getProcesses: ${result.length} session(s)`);
  });

  test('setVolume for this process returns undefined, or fails with the system\'s text', (t) => {
    const { result, error } = resultOrSystemError(() => mixer.setVolume(process.pid, 0.5));
    if (error) t.diagnostic(`setVolume: ${JSON.stringify(error.message)}`);
    else assert.equal(result, undefined);
  });

  test('loading prints no probe line: COM starts on the main thread', () => {
    const child = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(root)})`], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout, '');
  });

  test('the engine lists the endpoints and apps, or fails with a coded error', async (t) => {
    for (const call of [() => mixer.listDevices(), () => mixer.listApps()]) {
      try {
        const list = await call();
        assert.ok(Array.isArray(list));
        t.diagnostic(`${call.toString()}: ${list.length}`);
      } catch (error) {
        assert.match(error.code, /^ERR_MIXER_TRIM_/);
        assert.match(error.message, /^mixer-trim: /);
        t.diagnostic(`${call.toString()}: ${error.message}`);
      }
    }
    const devices = await mixer.listDevices().catch(() => []);
    assert.ok(devices.filter((d) => d.isDefault).length <= 1);
  });

  test('its registration record carries this host\'s module ABI', () => {
    const { readPe } = require('../support/pe');
    const file = loadedFile();
    assert.ok(file, 'the module file that was loaded');
    const record = readPe(file).moduleRecord('mixerTrim');
    assert.ok(record, `a registration record in ${file}`);
    assert.equal(record.version, Number(process.versions.modules));
  });
});
