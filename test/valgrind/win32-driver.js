'use strict';
// Under Valgrind: every script function of the Windows module through every
// failure the simulated world can inject, each operation failing at its
// first, second and a later call, on both code pages, without an endpoint.
// Prints the number of calls; an unexpected outcome throws.
const win32 = require('../support/win32');

const mixer = win32.load();
const OPERATIONS = [
  'CoInitialize', 'CoCreateInstance', 'IMMDeviceEnumerator::GetDefaultAudioEndpoint', 'IMMDevice::GetId',
  'IMMDeviceEnumerator::GetDevice', 'IMMDevice::Activate', 'IAudioSessionManager2::GetSessionEnumerator',
  'IAudioSessionEnumerator::GetCount', 'IAudioSessionEnumerator::GetSession', 'IAudioSessionControl::QueryInterface',
  'IAudioSessionControl2::QueryInterface', 'IAudioSessionControl2::GetProcessId', 'ISimpleAudioVolume::GetMasterVolume',
  'ISimpleAudioVolume::SetMasterVolume', 'OpenProcess', 'K32GetProcessImageFileNameA', 'MultiByteToWideChar',
  'FormatMessageW', 'WideCharToMultiByte',
];
const STATUSES = [0x80004005, 0x88890004]; // one with a system text, one without
const world = (extra) => Object.assign({
  sessions: [{ pid: 0, level: 0.5 }, { pid: 4242, level: 1 }, { pid: 77, level: 0.25 }, { pid: 4242, level: 0 }],
  processes: { 4242: '\\Device\\HarddiskVolume3\\Program Files\\Müsik\\player.exe', 77: null },
}, extra);

let calls = 0;
function call(fn) {
  calls++;
  try {
    fn();
  } catch (error) {
    if (!(error instanceof Error)) throw new Error(`not an Error: ${String(error)}`);
  }
  const { live } = win32.state();
  if (live.objects || live.strings || live.handles) throw new Error(`still held after a call: ${JSON.stringify(live)}`);
}

function everyFunction() {
  call(() => mixer.getProcesses());
  call(() => mixer.setVolume(4242, 0.5));
  call(() => mixer.setVolume(77, 2));
  call(() => mixer.setVolume({ valueOf() { throw new Error('boom'); } }, 0.5));
}

for (const acp of [1252, 65001]) {
  win32.reset(world({ acp }));
  everyFunction();
  win32.reset(world({ acp, endpoint: null }));
  everyFunction();
  for (const op of OPERATIONS) {
    for (const at of [1, 2, 3, 0]) {
      for (const hr of STATUSES) {
        win32.reset(world({ acp, fail: { [op]: { hr, at } } }));
        everyFunction();
      }
    }
  }
}
console.log(`win32 driver: ${calls} calls`);
