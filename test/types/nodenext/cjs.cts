// Compiled, never run: require under module nodenext.
import mixer = require('mixer-trim');

const { listApps, setAppVolumeSync } = mixer;
async function forms(): Promise<void> {
  const apps: mixer.App[] = await listApps();
  const found: boolean = setAppVolumeSync(apps[0].pid, 0.5);
  void found;
}
void forms;
