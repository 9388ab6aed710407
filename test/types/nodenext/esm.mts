// Compiled, never run: the README's import forms from an ES module under
// module nodenext, resolved through the package's exports.
import mixer from 'mixer-trim';
import { listApps, setAppVolume, watchApps } from 'mixer-trim';

const apps: mixer.App[] = await mixer.listApps();
const same: mixer.App[] = await listApps();
const found: boolean = await setAppVolume(apps[0].pid, 0.5);
watchApps().close();
void same;
void found;
