// The package as an ES module: the same objects as require('mixer-trim').
import mixer from './index.js';

export default mixer;
export const {
  listApps, listAppsSync, getAppVolume, getAppVolumeSync, setAppVolume, setAppVolumeSync, watchApps,
  audioServicePid, platform,
  // The raw module's; undefined where this platform's module has none.
  getProcesses, setVolume, getVolume, test,
} = mixer;
