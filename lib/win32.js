'use strict';
// The API's adapter for Windows, over mixerTrim: its sessions of the default
// playback device as Apps, one output each, with no device id and no mute
// (mixerTrim reports neither). Written for every Node.js from 12.13 on.
const { firstOfEach, singleOutput } = require('./apps');

// Windows process ids are 32-bit.
const MAX_PID = 0xffffffff;

// Its calls: list and set (which answers whether it found the process).
function windowsPlatform(native) {
  const list = () => firstOfEach(native.getProcesses(), (s) => s.id).map((s) => singleOutput(s.id, s.name, s.value));
  const set = (pid, volume, device) => {
    // Its one device has no id: no device that a caller names is it.
    if (device !== undefined || !list().some((app) => app.pid === pid)) return false;
    native.setVolume(pid, volume);
    return true;
  };
  // Its calls are local and short, and it loads on the main thread only: the
  // Promise forms run them there.
  return { list, set, maxVolume: 1 };
}

module.exports = { platform: windowsPlatform, MAX_PID };
