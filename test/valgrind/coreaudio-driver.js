'use strict';
// Under Valgrind: every script function of the macOS engine over the
// stand-in Core Audio world, a device of every kind, the processes before and
// from macOS 14, refused arguments, and a watch through a changing world.
// Prints the number of calls; an unexpected outcome throws.
process.env.COREAUDIOSIM_LISTENER_MS = '5000';
const darwin = require('../support/darwin');

const engine = darwin.loadEngine();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const devices = () => [
  { uid: 'Speakers', name: 'Speakers — Müsik', output: true, volume: 0.5, muted: false, default: ['output'] },
  { uid: 'Mic', name: 'Microphone', input: true, volume: 0.75, muted: true, default: ['input'] },
  { uid: 'USB', name: 'USB', output: true, input: true, volume: 1, muted: false },
  { uid: 'HDMI', name: 'HDMI', output: true, volume: null, muted: null, settable: false },
];
const processes = [{ pid: 1, bundle: 'com.example.a', running: true, devices: ['Speakers', 'USB'] }];

let calls = 0;
async function call(fn) {
  calls++;
  try {
    await fn();
  } catch (error) {
    if (!(error instanceof Error)) throw new Error(`not an Error: ${String(error)}`);
  }
}

(async () => {
  for (const version of [14, 13]) {
    darwin.reset({ devices: devices(), processes, version });
    for (let round = 0; round < 20; round++) {
      await call(() => engine.getDevices());
      await call(() => engine.getDevicesAsync());
      await call(() => engine.getProcesses());
      await call(() => engine.getProcessesAsync());
      await call(() => engine.setDeviceLevel('Speakers', false, 0.25));
      await call(() => engine.setDeviceMuteAsync('Mic', true, false));
      await call(() => engine.setDeviceLevel('HDMI', false, 0.5));
      await call(() => engine.setDeviceLevel('nope', true, 0.5));
      await call(() => engine.setDeviceLevel(5, false, 0.5));
    }
    const watch = engine.watch(() => {});
    await sleep(50);
    const next = devices();
    next.push({ uid: 'AirPods', name: 'AirPods', output: true, volume: 0.3, muted: false });
    next[0].volume = 0.9;
    darwin.change({ devices: next, processes: [] , version });
    await sleep(50);
    darwin.change({ devices: next.slice(1), processes, version });
    await sleep(50);
    watch.close();
    for (let i = 0; i < 200 && darwin.state().listeners > 0; i++) await sleep(10);
  }
  const { listeners, misuse, strings } = darwin.state();
  if (listeners || misuse.length || strings) throw new Error(`left: ${JSON.stringify({ listeners, misuse, strings })}`);
  console.log(`coreaudio driver: ${calls} calls`);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
