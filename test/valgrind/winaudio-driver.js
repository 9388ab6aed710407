'use strict';
// Under Valgrind: every script function of the Windows engine through every
// failure the simulated world can inject, each operation failing at its
// first and a later call, then watches through a changing world and a
// restarted service. Prints the number of calls; an unexpected outcome throws.
// Everything runs many times slower here: the world's limit for a callback is raised to match.
process.env.WIN32SIM_CALLBACK_MS = '5000';
const win32 = require('../support/win32');

const engine = win32.loadEngine();
const OPERATIONS = [
  'CoCreateInstance', 'IMMDeviceEnumerator::EnumAudioEndpoints', 'IMMDeviceCollection::Item', 'IMMDevice::GetId',
  'IMMDevice::OpenPropertyStore', 'IPropertyStore::GetValue', 'IMMDevice::Activate',
  'IAudioSessionManager2::GetSessionEnumerator', 'IAudioSessionEnumerator::GetCount',
  'IAudioSessionEnumerator::GetSession', 'IAudioSessionControl::QueryInterface', 'IAudioSessionControl2::GetProcessId',
  'IAudioSessionControl::GetDisplayName', 'ISimpleAudioVolume::GetMasterVolume', 'ISimpleAudioVolume::GetMute',
  'ISimpleAudioVolume::SetMasterVolume', 'ISimpleAudioVolume::SetMute', 'OpenProcess', 'K32GetProcessImageFileNameA',
  'QueryFullProcessImageNameW', 'GetFileVersionInfoSizeW', 'GetFileVersionInfoW', 'SHLoadIndirectString',
  'FormatMessageW', 'IMMDeviceEnumerator::RegisterEndpointNotificationCallback',
  'IAudioSessionManager2::RegisterSessionNotification', 'IAudioSessionControl::RegisterAudioSessionNotification',
  'IAudioSessionControl::GetState', 'IAudioSessionControl2::IsSystemSoundsSession',
  'IAudioSessionControl2::GetSessionInstanceIdentifier', 'IMMDeviceEnumerator::GetDefaultAudioEndpoint',
];
const devices = () => [
  { id: 'speakers', name: 'Speakers', default: true, sessions: [{ pid: 0, system: true, level: 0.5 }, { pid: 4242, level: 1 }] },
  { id: 'headset', name: 'Headset', volume: null, sessions: [{ pid: 4242, level: 0.25, muted: true, displayName: '@x.dll,-1' },
    { pid: 77, level: 0 }] },
  { id: 'mic', name: 'Microphone', flow: 'capture', default: true, volume: 0.5, muted: false, sessions: [] },
];
const world = (extra) => Object.assign({
  devices: devices(),
  processes: { 4242: '\\Device\\HarddiskVolume3\\Program Files\\Müsik\\player.exe', 77: null },
  resources: { '@x.dll,-1': 'Musik' },
  versions: { 'C:\\Program Files\\Müsik\\player.exe': 'Müsik Player' },
}, extra);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let calls = 0;
function held() {
  const state = win32.state();
  return state.live.objects + state.live.strings + state.live.handles + state.registrations;
}
async function settled() {
  for (let i = 0; i < 500 && held() > 0; i++) await sleep(10);
  if (held() > 0) throw new Error(`still held: ${JSON.stringify(win32.state().live)}`);
}

async function call(fn) {
  calls++;
  try {
    await fn();
  } catch (error) {
    if (!(error instanceof Error)) throw new Error(`not an Error: ${String(error)}`);
  }
  await settled();
}

async function everyFunction() {
  await call(() => engine.getOutputs());
  await call(() => engine.getDevicesAsync());
  await call(() => engine.getOutputsAsync());
  await call(() => engine.setOutputsVolume(4242, 0.5));
  await call(() => engine.setOutputsMutedAsync(4242, true, 'headset'));
  await call(() => engine.setOutputsVolume(4242, 2));
  await call(() => engine.getDevices());
  await call(() => engine.setDeviceLevelAsync('speakers', false, 0.5));
  await call(() => engine.setDeviceMute('mic', true, true));
}

// `whole`: also a session the enumerator misses, and a silent death.
async function watching(whole = false) {
  calls++;
  const watch = engine.watch(() => {});
  await sleep(50);
  const next = devices();
  next[0].sessions[1].level = 0.75;
  next[0].volume = 0.25;
  next[1].sessions.push({ pid: 99, level: 1 });
  win32.change(world({ devices: next }));
  await sleep(50);
  win32.change(world({ devices: next.slice(0, 1) }));
  await sleep(50);
  if (whole) {
    next[0].sessions.push({ pid: 4242, level: 0.1, instance: 'late' });
    win32.change(world({ devices: next, enumeratorLags: true }));
    await sleep(50);
    await engine.getOutputsAsync().catch(() => {});
    win32.change(world({ devices: next, restart: 'silent' }));
    await sleep(1500);
  }
  win32.reset(world());
  await sleep(50);
  watch.close();
  await settled();
}

(async () => {
  win32.reset(world());
  await everyFunction();
  await watching(true);
  for (const op of OPERATIONS) {
    for (const at of [1, 3]) {
      win32.reset(world({ fail: { [op]: { hr: 0x80004005, at } } }));
      await everyFunction();
      await watching();
    }
  }
  // Failures bound to one endpoint and to one process's sessions.
  for (const op of OPERATIONS.filter((o) => o.includes('::'))) {
    for (const bound of [{ device: 'headset' }, { pid: 4242 }]) {
      win32.reset(world({ fail: { [op]: { hr: 0x88890004, ...bound } } }));
      await everyFunction();
      await watching();
    }
  }
  const misuse = win32.state().misuse;
  if (misuse.length) throw new Error(`misuse: ${misuse.join('; ')}`);
  console.log(`winaudio driver: ${calls} calls`);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
