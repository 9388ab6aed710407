'use strict';
// Under Valgrind: every script function of the Linux module with no server,
// with a server that never answers, and with a live PulseAudio server with
// clients, each call's failure included. Prints the number of calls; an
// unexpected outcome throws.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { calls } = require('./calls');
const pulse = require('../support/pulse');

const mixer = pulse.load();
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-vg-linux-'));
process.env.HOME = home;

const { call, count } = calls();

function everyFunction(pid, failure) {
  call(() => mixer.getProcesses(), failure);
  call(() => mixer.setVolume(pid, 0.5), failure);
  call(() => mixer.setVolumeSync(pid, 0.5), failure);
  call(() => mixer.setVolume(0, 0.5), failure);
  call(() => mixer.setVolume(pid, 2), /^The level must be from 0\.0 to 1\.0$/);
  call(() => mixer.setVolume({ valueOf() { throw new Error('boom'); } }, 0.5), /^boom$/);
  // The devices: every sink and source, a sink's level and mute, and an argument refused.
  call(() => mixer.getDevices(), failure);
  call(() => mixer.setDeviceLevel(pulse.OTHER_SINK, false, 0.5), failure);
  call(() => mixer.setDeviceMute('no-such-source', true, true), failure);
  call(() => mixer.setDeviceLevel(5, false, 0.5), /^The device must be a string$/);
}

// The Promise forms, settled from the connection's thread, and a watcher
// opened and closed while they run.
async function everyPromise(pid, failure) {
  const watcher = mixer.watch(() => {});
  const settled = await Promise.allSettled([
    mixer.getProcessesAsync(), mixer.setVolumeAsync(pid, 0.5), mixer.setVolumeAsync(pid, 2),
    mixer.getDevicesAsync(), mixer.setDeviceLevelAsync(pulse.DEFAULT_SINK, false, 0.75),
  ]);
  watcher.close();
  const expected = [failure, failure, /^The level must be from 0\.0 to 1\.0$/, failure, failure];
  settled.forEach((result, i) => call(() => {
    if (result.status === 'rejected') throw result.reason;
  }, expected[i]));
}

(async () => {
  let server;
  const silent = net.createServer(() => {});
  try {
    process.env.PULSE_SERVER = `unix:${path.join(home, 'nobody-here')}`;
    for (let round = 0; round < 40; round++) everyFunction(1, /^Connection refused$/);
    for (let round = 0; round < 10; round++) await everyPromise(1, /^Connection refused$/);

    await new Promise((resolve) => silent.listen(path.join(home, 'silent'), resolve));
    process.env.PULSE_SERVER = `unix:${path.join(home, 'silent')}`;
    // Each call waits out the 5 s limit.
    call(() => mixer.getProcesses(), /^Timeout$/);
    call(() => mixer.setVolume(1, 0.5), /^Timeout$/);

    server = await pulse.startServer();
    process.env.PULSE_SERVER = server.env.PULSE_SERVER;
    const one = await pulse.play(server);
    const many = await pulse.play(server, { streams: 3, name: 'many' });
    await pulse.play(server, { sink: pulse.OTHER_SINK });
    for (let round = 0; round < 40; round++) {
      everyFunction(one.pid);
      everyFunction(many.pid);
      await everyPromise(many.pid);
    }
    console.log(`linux driver: ${count()} calls`);
  } finally {
    silent.close();
    if (server) await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
