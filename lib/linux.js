'use strict';
// The API's adapter for Linux, over pulse: the default sink's streams as
// Apps, with Promise forms that never wait on the script thread and the
// server's own announcements to watch. Written for every Node.js from 12.13 on.
const { firstOfEach } = require('./apps');

// Linux process ids fit in 32 bits.
const MAX_PID = 0xffffffff;

// The sound server of a call: PULSE_SERVER as this thread's process.env has
// it (a worker's own), null for libpulse's default.
function serverNow() {
  const server = process.env.PULSE_SERVER;
  return typeof server === 'string' ? server : null;
}

// Its calls: list, set (which answers whether it found the process), their
// Promise forms, and a watch source that lists from the server it watches.
function linuxPlatform(native) {
  // Streams of the server's own (id 0) are nobody's application.
  const toApps = (streams) => firstOfEach(streams.filter((s) => s.id !== 0), (s) => s.id)
    .map((s) => ({ pid: s.id, name: s.name, volume: s.value }));
  return {
    list: () => toApps(native.getProcesses(serverNow())),
    set: (pid, volume) => native.setVolumeSync(pid, volume, serverNow()) > 0,
    listAsync: () => native.getProcessesAsync(serverNow()).then(toApps),
    setAsync: (pid, volume) => native.setVolumeAsync(pid, volume, serverNow()).then((count) => count > 0),
    // A watcher follows the server it was started on, whatever PULSE_SERVER
    // says later.
    watchSource() {
      const server = serverNow();
      return {
        list: () => native.getProcessesAsync(server).then(toApps),
        watch: (listener, persistent) => native.watch(listener, persistent, server),
      };
    },
  };
}

module.exports = { platform: linuxPlatform, MAX_PID };
