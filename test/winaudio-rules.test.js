'use strict';
// The simulated Windows world sees a breach of the notification rules: a
// copy of the engine with one planted in it runs a watch there, and the
// world must record it as misuse. Proves that the empty misuse list that
// winaudio.test.js asserts after every test means something.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { plantedSources } = require('./lanes/common');

const root = path.join(__dirname, '..');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-rules-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// Builds the engine with `file`'s `anchor` replaced, runs a watch through a
// change that adds a session, and answers the world's misuse list.
function misuseOf(name, file, anchor, replacement) {
  const src = plantedSources(path.join(scratch, `${name}-src`), file, anchor, replacement, name);
  const build = path.join(scratch, `${name}-build`);
  execFileSync('cmake', ['-S', path.join(root, 'test'), '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', `-DPRODUCT=${src}`],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  execFileSync('cmake', ['--build', build, '--parallel', '--target', 'winaudio', 'mixerTrim', 'win32sim_control'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const script = `
    const win32 = require(${JSON.stringify(path.join(__dirname, 'support', 'win32'))});
    const engine = win32.loadEngine();
    const devices = [{ id: 'speakers', name: 'Speakers', default: true, sessions: [{ pid: 0, system: true, level: 1 }] }];
    win32.reset({ devices, processes: { 7: '\\\\Device\\\\HarddiskVolume3\\\\Apps\\\\seven.exe' } });
    const watch = engine.watch(() => {});
    setTimeout(() => {
      win32.change({ devices: [{ ...devices[0], sessions: [{ pid: 0, system: true, level: 1 }, { pid: 7, level: 1 }] }] });
      setTimeout(() => {
        watch.close();
        console.log(JSON.stringify(win32.state().misuse));
        process.exit(0);
      }, 300);
    }, 300);`;
  const out = execFileSync(process.execPath, ['-e', script], {
    env: { ...process.env, MIXERTRIM_TEST_BUILD: build }, encoding: 'utf8', timeout: 60_000,
  });
  return JSON.parse(out.trim().split('\n').pop());
}

test('a registration from a single-threaded apartment is recorded, and hears nothing', { timeout: 300_000 }, () => {
  const misuse = misuseOf('sta', 'win/audio_thread.cpp', 'CoInitializeEx(nullptr, COINIT_MULTITHREADED)',
    'CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)');
  assert.ok(misuse.some((m) => /outside the multithreaded apartment/.test(m)), JSON.stringify(misuse));
});

test('a registration inside a callback, and a call into the service from one, are recorded', { timeout: 300_000 }, () => {
  const misuse = misuseOf('callback', 'win/notifications.cpp',
    '    if (session == nullptr) return S_OK;\n    session->AddRef();',
    '    if (session == nullptr) return S_OK;\n    session->UnregisterAudioSessionNotification(nullptr);\n' +
    '    AudioSessionState state;\n    session->GetState(&state);\n    session->AddRef();');
  assert.ok(misuse.some((m) => /UnregisterAudioSessionNotification inside a notification callback/.test(m)), JSON.stringify(misuse));
  assert.ok(misuse.some((m) => /GetState called inside a notification callback/.test(m)), JSON.stringify(misuse));
});

test('a callback that waits is recorded as blocking', { timeout: 300_000 }, () => {
  const misuse = misuseOf('blocking', 'win/notifications.cpp',
    '    if (session == nullptr) return S_OK;\n    session->AddRef();',
    '    if (session == nullptr) return S_OK;\n    WaitForSingleObject(CreateEventW(nullptr, TRUE, FALSE, nullptr), 30);\n    session->AddRef();');
  assert.ok(misuse.some((m) => /a notification callback that blocked/.test(m)), JSON.stringify(misuse));
});
