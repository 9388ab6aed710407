'use strict';
// The API's adapter for Linux, over pulse: the default sink's streams as
// Apps, with Promise forms that never wait on the script thread and the
// server's own announcements to watch. Written for every Node.js from 12.13 on.
const { firstOfEach } = require('./apps');

// Linux process ids fit in 32 bits.
const MAX_PID = 0xffffffff;

// Its calls: list, set (which answers whether it found the process), their
// Promise forms, and watch.
function linuxPlatform(native) {
  // Streams of the server's own (id 0) are nobody's application.
  const toApps = (streams) => firstOfEach(streams.filter((s) => s.id !== 0), (s) => s.id)
    .map((s) => ({ pid: s.id, name: s.name, volume: s.value }));
  return {
    list: () => toApps(native.getProcesses()),
    set: (pid, volume) => native.setVolumeSync(pid, volume) > 0,
    listAsync: () => native.getProcessesAsync().then(toApps),
    setAsync: (pid, volume) => native.setVolumeAsync(pid, volume).then((count) => count > 0),
    watch: (listener, persistent) => native.watch(listener, persistent),
  };
}

module.exports = { platform: linuxPlatform, MAX_PID };
