// Compiled, never run: the README's import forms under TypeScript's default
// settings (no esModuleInterop).
import mixer from '../..';
import { listApps, setAppVolume, watchApps, App } from '../..';

async function forms(): Promise<void> {
  const apps: App[] = await mixer.listApps();
  const same: Promise<App[]> = listApps();
  const found: boolean = await setAppVolume(apps[0].pid, 0.5);
  watchApps().close();
  void same;
  void found;
}
void forms;
