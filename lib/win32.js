'use strict';
// The API's adapter for Windows, over mixerTrim: its sessions of the default
// playback device as Apps. Written for every Node.js from 12.13 on.
const { firstOfEach } = require('./apps');

// Windows process ids are 32-bit.
const MAX_PID = 0xffffffff;

// Its calls: list and set (which answers whether it found the process).
function windowsPlatform(native) {
  const list = () => firstOfEach(native.getProcesses(), (s) => s.id)
    .map((s) => ({ pid: s.id, name: s.name, volume: s.value }));
  const set = (pid, volume) => {
    if (!list().some((app) => app.pid === pid)) return false;
    native.setVolume(pid, volume);
    return true;
  };
  // Its calls are local and short, and it loads on the main thread only: the
  // Promise forms run them there.
  return { list, set };
}

module.exports = { platform: windowsPlatform, MAX_PID };
