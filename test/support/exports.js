'use strict';
// What the package and the raw modules export, in order, for the tests that
// load them in other hosts and installs. Written for any Node.js.
const API = ['listAppsSync', 'getAppVolumeSync', 'setAppVolumeSync', 'listApps', 'getAppVolume', 'setAppVolume',
  'watchApps', 'audioServicePid'];
const RAW = {
  mixerTrim: ['setVolume', 'getProcesses'],
  volume: ['test', 'getProcesses', 'getVolume', 'setVolume'],
  pulse: ['setVolume', 'getProcesses', 'setVolumeSync', 'getProcessesAsync', 'setVolumeAsync', 'watch'],
};

// The keys of require('mixer-trim') where `name` is the platform's module.
function packageKeys(name) {
  return [...RAW[name], 'platform', ...API];
}

module.exports = { API, RAW, packageKeys };
