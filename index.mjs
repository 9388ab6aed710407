// The package as an ES module: the same objects as require('mixer-trim').
// Written by tools/esm-entry.js from what the package exports on every
// platform; a name this platform's module lacks is undefined here.
import mixer from './index.js';

export default mixer;
export const {
  setVolume, getProcesses, platform, listAppsSync, listDevicesSync, getAppVolumeSync, setAppVolumeSync,
  setAppMutedSync, setDeviceVolumeSync, setDeviceMutedSync, moveAppSync, setDefaultDeviceSync, listApps,
  listDevices, getAppVolume, setAppVolume, setAppMuted, setDeviceVolume, setDeviceMuted, moveApp,
  setDefaultDevice, watchApps, holdDeviceVolume, holdAppVolume, watchPeaks, maxVolume, audioServicePid, test,
  getVolume, setVolumeSync, getProcessesAsync, setVolumeAsync, watch, watchMeters, holdDevice, getOutputs,
  getOutputsAsync, setOutputsVolume, setOutputsVolumeAsync, setOutputsMuted, setOutputsMutedAsync, getDevices,
  getDevicesAsync, setDeviceLevel, setDeviceLevelAsync, setDeviceMute, setDeviceMuteAsync, setStreamsVolume,
  setStreamsVolumeAsync, setStreamsMuted, setStreamsMutedAsync, moveStreams, moveStreamsAsync, setDefault,
  setDefaultAsync,
} = mixer;
