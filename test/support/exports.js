'use strict';
// What the package and the raw modules export, in order, for the tests that
// load them in other hosts and installs. Written for any Node.js.
const API = ['listAppsSync', 'listDevicesSync', 'getAppVolumeSync', 'setAppVolumeSync', 'setAppMutedSync',
  'setDeviceVolumeSync', 'setDeviceMutedSync', 'moveAppSync', 'setDefaultDeviceSync', 'listApps', 'listDevices',
  'getAppVolume', 'setAppVolume', 'setAppMuted', 'setDeviceVolume', 'setDeviceMuted', 'moveApp', 'setDefaultDevice', 'watchApps', 'holdDeviceVolume', 'holdAppVolume', 'watchPeaks', 'maxVolume', 'audioServicePid'];
const RAW = {
  mixerTrim: ['setVolume', 'getProcesses'],
  volume: ['test', 'getProcesses', 'getVolume', 'setVolume'],
  pulse: ['setVolume', 'getProcesses', 'setVolumeSync', 'getProcessesAsync', 'setVolumeAsync', 'watch', 'watchMeters', 'holdDevice', 'getOutputs',
    'getOutputsAsync', 'setOutputsVolume', 'setOutputsVolumeAsync', 'setOutputsMuted', 'setOutputsMutedAsync',
    'getDevices', 'getDevicesAsync', 'setDeviceLevel', 'setDeviceLevelAsync', 'setDeviceMute', 'setDeviceMuteAsync',
    'setStreamsVolume', 'setStreamsVolumeAsync', 'setStreamsMuted', 'setStreamsMutedAsync', 'moveStreams',
    'moveStreamsAsync', 'setDefault', 'setDefaultAsync', 'maxVolume'],
};

// The Linux module's own keys: its raw functions, and the packed forms that
// only the adapter uses, which the package does not pass on.
const MODULE = {
  pulse: [...RAW.pulse.slice(0, -1), 'packOutputs', 'packOutputsAsync', 'packDevices', 'packDevicesAsync', 'maxVolume'],
};

// The keys of require('mixer-trim') where `name` is the platform's module.
function packageKeys(name) {
  // A raw export that the API has too keeps its first place, as Object.assign does.
  return [...new Set([...RAW[name], 'platform', ...API])];
}

module.exports = { API, RAW, MODULE, packageKeys };
