// Compiled, never run: how an application uses the package's types.
import mixer = require('../..');

if (mixer.platform === 'mixerTrim') {
  const sessions: mixer.Session[] = mixer.getProcesses();
  for (const { name, value, id } of sessions) {
    const line: string = `${id} ${name} ${value.toFixed(2)}`;
    void line;
  }
  const nothing: void = mixer.setVolume(1234, 0.5);
  void nothing;
  // @ts-expect-error the Windows module has no getVolume
  mixer.getVolume(1, 'x');
}

if (mixer.platform === 'pulse') {
  const levels: number[] = mixer.getProcesses().map((s) => s.value);
  mixer.setVolume(4321, levels[0] / 2);
  // @ts-expect-error the level is a number
  mixer.setVolume(4321, 'half');
}

if (mixer.platform === 'mixerTrim' || mixer.platform === 'pulse') {
  // The same code path serves both.
  const first: mixer.Session | undefined = mixer.getProcesses()[0];
  if (first) mixer.setVolume(first.id, 1);
}

if (mixer.platform === 'volume') {
  const passed: 'Test passed' = mixer.test();
  const apps: mixer.Application[] = mixer.getProcesses();
  const first = apps[0];
  const volume: number = mixer.getVolume(first.id, first.bundle);
  const one: 1 = mixer.setVolume(first.id, volume + 1, first.bundle);
  mixer.setVolume(first.id, 10);
  // @ts-expect-error the bundle identifier is a string
  mixer.getVolume(first.id, 42);
  void passed;
  void one;
}

// @ts-expect-error not every platform's module has getVolume
mixer.getVolume(1, 'x');

// The API is the same everywhere, with no platform switch.
async function api(): Promise<void> {
  const apps: mixer.App[] = await mixer.listApps();
  const found: boolean = await mixer.setAppVolume(apps[0].pid, 0.5);
  const volume: number | null = await mixer.getAppVolume(apps[0].pid);
  const bundle: string | undefined = mixer.listAppsSync()[0].bundle;
  const set: boolean = mixer.setAppVolumeSync(1, volume === null ? 1 : volume);
  const watcher = mixer.watchApps({ persistent: false, interval: 500 });
  watcher.on('change', (list: mixer.App[]) => void list).on('error', (e: mixer.MixerTrimError) => void e.code);
  watcher.close();
  const audio: number | null = mixer.audioServicePid([{ pid: 1, type: 'Utility', serviceName: 'audio.mojom.AudioService' }]);
  // @ts-expect-error the volume is a number
  await mixer.setAppVolume(1, '0.5');
  void found;
  void bundle;
  void set;
  void audio;
}
void api;
