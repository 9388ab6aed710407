// Types of mixer-trim. The app-facing API (listApps, setAppVolume, ...) is the
// same on every platform. Which raw module is loaded beside it depends on the
// platform; check `platform` to narrow the export to that module's functions.

declare namespace mixerTrim {
  /** One application that plays (or, listed with `kind: 'input'`, records). */
  interface App {
    /** Its process id. Windows: 0 is System Sounds. */
    pid: number;
    /**
     * Windows: the executable's file name; Linux: the binary the client reports
     * (`application.process.binary`), else its `application.name`; macOS: the
     * process name.
     */
    name: string;
    /**
     * 0.0 (silent) to 1.0 (full): its loudest output's level. Linux: may be
     * above 1.0 for a stream boosted elsewhere. macOS: the framework's, null
     * where it is not installed.
     */
    volume: number | null;
    /**
     * The application's own name for itself where the system has one (Linux:
     * `application.name`; Windows: the session's display name, else the
     * executable's description), else `name`.
     */
    title: string;
    /** true when every output (of the kind listed) is muted. null where the system has no mute (macOS). */
    muted: boolean | null;
    /** One entry per stream (Linux), session (Windows) or device it plays on (macOS 14), each with that device. */
    outputs: Output[];
    /** The same for what it records: Linux source outputs, Windows capture sessions, macOS 14 input devices. */
    inputs: Output[];
    /**
     * The executable's full path where the system gives one (Linux: its `exe` link; Windows: the process image;
     * macOS: the application bundle), else null. Electron's `app.getFileIcon(path)` draws its icon.
     */
    path: string | null;
    /** The icon the system names for it (Linux: a name in the icon theme; Windows: the session's icon path), else null. */
    icon: string | null;
    /** macOS only: the bundle identifier. */
    bundle?: string;
  }

  /** One stream or session of an app. */
  interface Output {
    /** The id of the device it plays on (a Linux sink's name, a Windows endpoint id, a macOS device's UID); null before macOS 14, and on Linux for a stream the server has not put on a sink yet. */
    device: string | null;
    /** Its level: its loudest channel, 0 to `maxVolume` as a set takes it (a boosted Linux stream may read higher); null on macOS without the framework. */
    volume: number | null;
    /** null where the system has no mute. */
    muted: boolean | null;
    /** What names this stream while it lives, for `options.stream` (Linux: its index; Windows: the session's instance identifier); null on macOS. */
    id: string | null;
    /** The stream's own name (Linux `media.name`, Windows the session's display name), else null. */
    name: string | null;
  }

  /**
   * A device. Linux: a sink (output) or a source (input, the monitors of
   * sinks left out); Windows: an active render (output) or capture (input)
   * endpoint; macOS: every audio device with the engine (its UID as `id`).
   */
  interface Device {
    /** What `options.device` and the device functions take: a Linux sink's or source's name, a Windows endpoint id. */
    id: string;
    /** The name people read: a Linux sink's description, a Windows endpoint's friendly name. */
    name: string;
    kind: 'output' | 'input';
    /** Whether it is the default of its kind (Windows: for the multimedia role). */
    isDefault: boolean;
    /** Its own level, on an app's scale (Linux: the loudest channel); null where it has no level control. */
    volume: number | null;
    /** Its own mute; null where it has none. */
    muted: boolean | null;
  }

  interface DeviceOptions {
    /** Only the outputs on this device (a `Device` id); every device when left out. An id no device has rejects with ERR_MIXER_TRIM_NO_DEVICE. */
    device?: string;
    /** The app's outputs ('output', the default) or what it records ('input'). */
    kind?: 'output' | 'input';
    /** One stream alone, by its `id`; false when the app has no such stream. */
    stream?: string;
  }

  interface AppKindOptions {
    kind?: 'output' | 'input';
  }

  interface ListAppsOptions {
    /** The apps that play ('output', the default), that record ('input'), or both ('all'). */
    kind?: 'output' | 'input' | 'all';
  }

  interface DeviceKindOptions {
    /** Which devices: 'output' (the default), 'input', or for listDevices 'all'. */
    kind?: 'output' | 'input';
  }

  interface ListDevicesOptions {
    kind?: 'output' | 'input' | 'all';
  }

  /** A failure of the system: the message starts with "mixer-trim: ". */
  interface MixerTrimError extends Error {
    /**
     * ERR_MIXER_TRIM_NO_SERVER: Linux, no sound server answers, or libpulse.so.0 is not installed;
     * ERR_MIXER_TRIM_TIMEOUT: the server stopped answering;
     * ERR_MIXER_TRIM_SYSTEM: any other failed system call;
     * ERR_MIXER_TRIM_UNSUPPORTED: the platform cannot do it;
     * ERR_MIXER_TRIM_NO_DEVICE: no device of that kind has the id a call names (the message quotes it).
     */
    code: 'ERR_MIXER_TRIM_NO_SERVER' | 'ERR_MIXER_TRIM_TIMEOUT' | 'ERR_MIXER_TRIM_SYSTEM' | 'ERR_MIXER_TRIM_UNSUPPORTED' | 'ERR_MIXER_TRIM_NO_DEVICE';
    /** The raw module's own error. */
    cause: Error;
  }

  interface WatchOptions {
    /** Whether the watcher keeps the process alive, as with fs.watch. Default true. */
    persistent?: boolean;
    /** macOS, and Windows where the system refuses notifications: how often to look, in ms. Default 1000. Linux and Windows follow the system's events. */
    interval?: number;
    /** Which apps 'change' gives, as listApps' `kind`: 'output' (the default), 'input' or 'all'. */
    kind?: 'output' | 'input' | 'all';
  }

  /**
   * An EventEmitter: 'change' with every App at the start and on each
   * difference, 'error' (only when listened for; it keeps watching), and
   * 'close'.
   */
  interface AppWatcher {
    on(event: 'change', listener: (apps: App[]) => void): this;
    on(event: 'devices', listener: (devices: Device[]) => void): this;
    on(event: 'error', listener: (error: MixerTrimError) => void): this;
    on(event: 'close', listener: () => void): this;
    once(event: 'change', listener: (apps: App[]) => void): this;
    once(event: 'devices', listener: (devices: Device[]) => void): this;
    once(event: 'error', listener: (error: MixerTrimError) => void): this;
    once(event: 'close', listener: () => void): this;
    off(event: 'change' | 'devices' | 'error' | 'close', listener: (...args: any[]) => void): this;
    close(): void;
    ref(): this;
    unref(): this;
  }

  interface HoldOptions {
    /** Hold the mute too: true keeps it muted, false unmuted. Not given: the mute is left alone. */
    muted?: boolean;
    /** Whether the hold keeps the process alive, as with fs.watch. Default true. */
    persistent?: boolean;
  }

  interface DeviceHoldOptions extends HoldOptions {
    /** 'output' (the default) or 'input'. */
    kind?: 'output' | 'input';
  }

  interface AppHoldOptions extends HoldOptions {
    /** Only the app's outputs on this device. */
    device?: string;
  }

  /** A level and mute, as a hold saw them and left them. */
  interface HeldState {
    volume: number;
    muted: boolean;
  }

  /**
   * An EventEmitter: 'restore' each time it put the level back, 'error' once
   * for each spell of failures (only when listened for; it keeps holding),
   * and 'close'.
   */
  interface LevelHold {
    on(event: 'restore', listener: (restore: { from: HeldState; to: HeldState }) => void): this;
    on(event: 'error', listener: (error: MixerTrimError) => void): this;
    on(event: 'close', listener: () => void): this;
    once(event: 'restore', listener: (restore: { from: HeldState; to: HeldState }) => void): this;
    once(event: 'error', listener: (error: MixerTrimError) => void): this;
    once(event: 'close', listener: () => void): this;
    off(event: 'restore' | 'error' | 'close', listener: (...args: any[]) => void): this;
    close(): void;
    ref(): this;
    unref(): this;
  }

  interface PeakOptions {
    /** Milliseconds between readings, from 16 to 1000. Default 33 (thirty a second). */
    interval?: number;
    /** Meter each app that plays. Default true. */
    apps?: boolean;
    /** Meter each device. Default true. */
    devices?: boolean;
    /** Meter these apps only. */
    pids?: number[];
    /** Which devices: 'output' (the default), 'input' or 'all'. */
    kind?: 'output' | 'input' | 'all';
    /** Whether the watcher keeps the process alive, as with fs.watch. Default true. */
    persistent?: boolean;
  }

  /** One reading: the loudest sample since the last, linear, 0 to 1, as the user hears it. */
  interface Peaks {
    apps: Array<{ pid: number; peak: number }>;
    devices: Array<{ id: string; kind: 'output' | 'input'; peak: number }>;
  }

  /**
   * An EventEmitter: 'peaks' every interval, 'error' once for each spell of
   * failures (only when listened for; it keeps metering), and 'close'.
   */
  interface PeakWatcher {
    on(event: 'peaks', listener: (peaks: Peaks) => void): this;
    on(event: 'error', listener: (error: MixerTrimError) => void): this;
    on(event: 'close', listener: () => void): this;
    once(event: 'peaks', listener: (peaks: Peaks) => void): this;
    once(event: 'error', listener: (error: MixerTrimError) => void): this;
    once(event: 'close', listener: () => void): this;
    off(event: 'peaks' | 'error' | 'close', listener: (...args: any[]) => void): this;
    close(): void;
    ref(): this;
    unref(): this;
  }

  /**
   * The app-facing API. A `pid` must be a whole Number from 0 to 2^32-1
   * (2^31-1 on macOS), a `volume` a Number from 0 to 1: anything else throws
   * (or rejects with) a TypeError or RangeError naming the argument, and
   * nothing is read or changed. An options object with a key the function
   * does not take is a TypeError naming it.
   */
  interface Api {
    /** One entry per process, on every device, in the system's order: those that play, or with `kind` those that record or either. */
    listApps(options?: ListAppsOptions): Promise<App[]>;
    /** The output devices (with `kind`, the inputs, or 'all' of them); [] where the system names none. */
    listDevices(options?: ListDevicesOptions): Promise<Device[]>;
    /** The app's volume; null when no such app is listed. */
    getAppVolume(pid: number, options?: AppKindOptions): Promise<number | null>;
    /**
     * Sets every output of the app (on `options.device` only, if given), keeping the balance of its channels.
     * true when any was set; false when the app has no output there (nothing changes).
     * @throws {RangeError} a volume outside 0 to `maxVolume`.
     */
    setAppVolume(pid: number, volume: number, options?: DeviceOptions): Promise<boolean>;
    /**
     * Mutes or unmutes every output of the app (on `options.device` only, if given); as setAppVolume answers.
     * Rejects with ERR_MIXER_TRIM_UNSUPPORTED where the system has no mute (macOS).
     */
    setAppMuted(pid: number, muted: boolean, options?: DeviceOptions): Promise<boolean>;
    /**
     * Sets the device's own level (an output unless `options.kind` is 'input'), keeping its balance; true.
     * Rejects with ERR_MIXER_TRIM_NO_DEVICE where no device of that kind has the id, and with
     * ERR_MIXER_TRIM_UNSUPPORTED on macOS.
     */
    setDeviceVolume(id: string, volume: number, options?: DeviceKindOptions): Promise<true>;
    /** Mutes or unmutes the device itself; as setDeviceVolume answers. */
    setDeviceMuted(id: string, muted: boolean, options?: DeviceKindOptions): Promise<true>;
    /**
     * Moves every stream of the app of that kind to the device; true, or false when the app has no such stream.
     * ERR_MIXER_TRIM_NO_DEVICE for an unknown device; ERR_MIXER_TRIM_UNSUPPORTED on Windows and macOS.
     */
    moveApp(pid: number, id: string, options?: AppKindOptions): Promise<boolean>;
    /** Makes the device the default of its kind; true. ERR_MIXER_TRIM_NO_DEVICE for an unknown device; ERR_MIXER_TRIM_UNSUPPORTED on Windows. */
    setDefaultDevice(id: string, options?: DeviceKindOptions): Promise<true>;
    listAppsSync(options?: ListAppsOptions): App[];
    listDevicesSync(options?: ListDevicesOptions): Device[];
    getAppVolumeSync(pid: number, options?: AppKindOptions): number | null;
    setAppVolumeSync(pid: number, volume: number, options?: DeviceOptions): boolean;
    setAppMutedSync(pid: number, muted: boolean, options?: DeviceOptions): boolean;
    setDeviceVolumeSync(id: string, volume: number, options?: DeviceKindOptions): true;
    setDeviceMutedSync(id: string, muted: boolean, options?: DeviceKindOptions): true;
    moveAppSync(pid: number, id: string, options?: AppKindOptions): boolean;
    setDefaultDeviceSync(id: string, options?: DeviceKindOptions): true;
    /** The highest volume a set takes: 1, and on Linux the server's ceiling for sliders (about 1.53). */
    readonly maxVolume: number;
    watchApps(options?: WatchOptions): AppWatcher;
    /**
     * Keeps a device's own volume (and, with `muted`, its mute) where it is
     * set, putting it back each time another program moves it. A device that
     * is not there is waited for. A second hold on the same device closes the first.
     */
    holdDeviceVolume(id: string, volume: number, options?: DeviceHoldOptions): LevelHold;
    /** The same for every output of an app (on one device), its streams that start later included. */
    holdAppVolume(pid: number, volume: number, options?: AppHoldOptions): LevelHold;
    /** Peak meters for every app and device, on Linux and Windows; ERR_MIXER_TRIM_UNSUPPORTED on macOS. */
    watchPeaks(options?: PeakOptions): PeakWatcher;
    /**
     * The pid of Chromium's audio service, the process that plays an
     * Electron app's sound, from `app.getAppMetrics()`; null when none is listed.
     */
    audioServicePid(metrics: ReadonlyArray<{ pid: number; type: string; serviceName?: string; name?: string }>): number | null;
  }

  /** One audio session (Windows) or playback stream (Linux). */
  interface Session {
    /**
     * Windows: the file name of the session's executable, "System Sounds" for
     * the system sounds session, "" when the process cannot be read.
     */
    name: string;
    /** The level, 0.0 (silent) to 1.0 (full). */
    value: number;
    /**
     * The owning process id. Windows: 0 for the system sounds session,
     * 4294967295 when the system cannot report the owner.
     */
    id: number;
  }

  /** The Windows module, over the Core Audio session API. */
  interface WindowsModule {
    readonly platform: 'mixerTrim';
    /**
     * One object per audio session of the default playback device, in the
     * system's order. Arguments are ignored.
     * @throws {Error} a failed system call, with the system's own text for
     *   its status as `message` (for example "Element not found.\r\n" when
     *   there is no playback device).
     */
    getProcesses(): Session[];
    /**
     * Sets the level of the first session of process `pid` on the default
     * playback device. No session of that process is no error. Both
     * arguments are converted as `Number()` does; a conversion that throws
     * counts as 0 and its exception is thrown when the call returns.
     * @throws {Error} the system's text, for example "The parameter is
     *   incorrect.\r\n" for a level outside 0.0 to 1.0 or NaN.
     */
    setVolume(pid: number, level: number): void;
  }

  /** One running application (macOS). */
  interface Application {
    /** The full path of the process's executable. */
    path: string;
    /** The process id. */
    id: number;
    /** Always 50: the listing reads no volume. */
    value: 50;
    /** The bundle identifier. */
    bundle: string;
    /** The process name the system records, at most 32 bytes; "" when unknown. */
    name: string;
  }

  /** The macOS module, over the Volume framework's VolumeControl. */
  interface MacModule {
    readonly platform: 'volume';
    /** Returns "Test passed". */
    test(): 'Test passed';
    /**
     * One entry per process that runs the main executable of a bundle with
     * an identifier, in the system's process order. Throws nothing.
     */
    getProcesses(): Application[];
    /**
     * The application's volume as VolumeControl reports it, a signed 32-bit
     * whole number. Numbers are converted as `x | 0`.
     * @throws {TypeError} "Wrong number of arguments" for other than 2
     *   arguments; "Wrong arguments" when `pid` is not a number or
     *   `bundleId` not a string.
     * @throws {Error} "Out of memory".
     */
    getVolume(pid: number, bundleId: string): number;
    /**
     * Hands the volume to VolumeControl and returns 1, whatever the framework
     * did. Without `bundleId` the framework gets "".
     * @throws {TypeError} "Wrong number of arguments" for fewer than 2 or more
     *   than 3 arguments; "Wrong 1 argument, must be number";
     *   "Wrong 2 argument, must be number"; "Wrong 3 argument, must be
     *   string" for a third argument that is not a string.
     * @throws {Error} "Out of memory".
     */
    setVolume(pid: number, volume: number, bundleId?: string): 1;
  }

  /** A failure of the sound server, as the Linux module reports it. */
  interface ServerError extends Error {
    /**
     * ERR_MIXER_TRIM_NO_SERVER: refused, invalid server or connection
     * terminated; ERR_MIXER_TRIM_TIMEOUT: no answer within 5 s;
     * ERR_MIXER_TRIM_SYSTEM: any other failure.
     */
    code: 'ERR_MIXER_TRIM_NO_SERVER' | 'ERR_MIXER_TRIM_TIMEOUT' | 'ERR_MIXER_TRIM_SYSTEM';
  }

  /** What `watch` answers. */
  interface StreamWatch {
    /** Stops the watch; nothing is reported after it. Closing twice is no error. */
    close(): void;
    /** The watch keeps the process alive (the default). */
    ref(): void;
    /** The watch no longer keeps the process alive. */
    unref(): void;
  }

  /**
   * The Linux module, over PulseAudio (or PipeWire's PulseAudio server), with
   * the Windows module's surface. Each `Session` is a playback stream of the
   * default sink: `name` is the executable name of the stream or else of its
   * client, else the application name of either, else ""; `value` the
   * average of its channels over the normal volume (above 1.0 for a boosted
   * stream); `id` the process id of the stream or else of its client, 0 when
   * neither has one (a stream of the server's own).
   *
   * The server is `server` when a string is given, else (null or undefined)
   * `PULSE_SERVER` of the calling thread's own `process.env`; `unix:/p` and
   * `/p` are the same server.
   *
   * The process holds, on a thread of its own, a connection to the server
   * that calls last went to and one to each watched server, for every call
   * of every thread; each closes 5 s after its last call while nobody watches
   * its server, and all close when the last thread that loaded the module ends.
   */
  interface LinuxModule {
    readonly platform: 'pulse';
    /**
     * One object per playback stream of the default sink, in the server's order.
     * @throws {ServerError} the server library's text, for example
     *   "Connection refused" when no server runs, or "Timeout".
     */
    getProcesses(server?: string | null): Session[];
    /**
     * Sets every channel of every stream of process `pid` on the default
     * sink, in one pass. No stream of that process is no error. Both arguments
     * are converted as `Number()` does, the level to single precision. Unlike
     * Windows, where 0 is the system sounds session, a pid that converts to
     * 0 (`0`, `NaN`, `undefined`) names no stream: nothing changes.
     * @throws {RangeError} "The level must be from 0.0 to 1.0" (NaN included).
     * @throws {ServerError} as for getProcesses.
     */
    setVolume(pid: number, level: number, server?: string | null): void;
    /** setVolume, answering how many streams it set. */
    setVolumeSync(pid: number, level: number, server?: string | null): number;
    /** getProcesses without waiting on the calling thread; rejects as it throws. */
    getProcessesAsync(server?: string | null): Promise<Session[]>;
    /** setVolumeSync without waiting on the calling thread; rejects as it throws. */
    setVolumeAsync(pid: number, level: number, server?: string | null): Promise<number>;
    /**
     * Calls `listener(null)` when the server announces a change of its
     * streams, clients, sinks, sources or default sink (and once when the watch starts or
     * the server is back), and `listener(error)` once when the server goes
     * away. While a watch is open the connection stays open. It follows the
     * server it started on. A listener that throws is the script's uncaught
     * exception.
     * @param persistent whether the watch keeps the process alive; true by default.
     * @param quiet true: the server is not asked whether it lives while it is quiet (a server that ends is still
     * heard, one that freezes is not).
     */
    watch(listener: (error: ServerError | null) => void, persistent?: boolean, server?: string | null, quiet?: boolean): StreamWatch;
    /**
     * Holds the sink (or, with `input`, the source) `name` at `level` (0 to `maxVolume`), and at `muted` unless
     * it is null: sets it once it is there, and each time the server announces that it moved, sets it back, no
     * more often than every 50 ms. Calls `listener(null, { volume, muted })` with what it found each time it
     * put it back, and `listener(error)` when the server goes away; the hold comes back with it.
     */
    holdDevice(listener: (error: ServerError | null, from?: { volume: number; muted: boolean }) => void,
      persistent: boolean, server: string | null, name: string, input: boolean, level: number, muted: boolean | null): StreamWatch;
    /**
     * Opens a peak meter on every stream (of `pids` only, when given), sink and
     * source that `what` names (the sum of 1, streams; 2, sinks; 4, sources),
     * follows them as they come, go and move, and calls `listener(null,
     * reading)` every `interval` ms (1 to 60000) with each meter's loudest
     * sample since the last reading: `streams` a pid and a peak for each
     * stream, `devices` a name, whether it is a source, and a peak. It calls
     * `listener(error)` when the server goes away; the meters come back with it.
     */
    watchMeters(listener: (error: ServerError | null, reading?: { streams: number[]; devices: Array<string | boolean | number> }) => void,
      persistent: boolean, server: string | null, interval: number, what: number, pids?: number[]): StreamWatch;
    /** The sinks and the playback streams on every sink, for the package's API. */
    getOutputs(server?: string | null): LinuxOutputs;
    getOutputsAsync(server?: string | null): Promise<LinuxOutputs>;
    /**
     * Scales the channels of every stream of `pid` (on sink `device`, or on every sink for null) so that the
     * loudest is `level`, 0 to `maxVolume`; answers how many streams it set.
     */
    setOutputsVolume(pid: number, level: number, device?: string | null, server?: string | null): number;
    setOutputsVolumeAsync(pid: number, level: number, device?: string | null, server?: string | null): Promise<number>;
    /** Mutes or unmutes every stream of `pid` (on sink `device`, or every sink for null); answers how many. */
    setOutputsMuted(pid: number, muted: boolean, device?: string | null, server?: string | null): number;
    setOutputsMutedAsync(pid: number, muted: boolean, device?: string | null, server?: string | null): Promise<number>;
    /** Every sink, then every source but the monitors of sinks. */
    getDevices(server?: string | null): { devices: LinuxDevice[] };
    getDevicesAsync(server?: string | null): Promise<{ devices: LinuxDevice[] }>;
    /**
     * Scales the channels of sink `id` (of source `id` with `input`) so that the loudest is `level`, 0 to
     * `maxVolume`; answers how many devices it set, 0 when there is none of that name (an empty name is none).
     */
    setDeviceLevel(id: string, input: boolean, level: number, server?: string | null): number;
    setDeviceLevelAsync(id: string, input: boolean, level: number, server?: string | null): Promise<number>;
    /** Mutes or unmutes sink or source `id`; answers as setDeviceLevel. */
    setDeviceMute(id: string, input: boolean, muted: boolean, server?: string | null): number;
    setDeviceMuteAsync(id: string, input: boolean, muted: boolean, server?: string | null): Promise<number>;
    /**
     * As setOutputsVolume, for the recording streams with `input`, and for the stream whose index is `stream` alone
     * where given; answers how many streams it set.
     */
    setStreamsVolume(pid: number, level: number, device: string | null, input: boolean, stream: string | null, server?: string | null): number;
    setStreamsVolumeAsync(pid: number, level: number, device: string | null, input: boolean, stream: string | null, server?: string | null): Promise<number>;
    setStreamsMuted(pid: number, muted: boolean, device: string | null, input: boolean, stream: string | null, server?: string | null): number;
    setStreamsMutedAsync(pid: number, muted: boolean, device: string | null, input: boolean, stream: string | null, server?: string | null): Promise<number>;
    /** Moves every stream of `pid` (recording, with `input`) to sink (source) `device`; answers how many are there after. */
    moveStreams(pid: number, device: string, input: boolean, server?: string | null): number;
    moveStreamsAsync(pid: number, device: string, input: boolean, server?: string | null): Promise<number>;
    /** Makes sink (source, with `input`) `device` the default; 1, or 0 when there is none of that name. */
    setDefault(device: string, input: boolean, server?: string | null): number;
    setDefaultAsync(device: string, input: boolean, server?: string | null): Promise<number>;
    /** The server's ceiling for sliders, `PA_VOLUME_UI_MAX` over the normal volume. */
    readonly maxVolume: number;
  }

  interface LinuxDevice {
    id: string;
    name: string;
    kind: 'output' | 'input';
    isDefault: boolean;
    volume: number | null;
    muted: boolean;
  }

  interface LinuxOutputs {
    devices: LinuxDevice[];
    streams: Array<{ id: number; name: string; title: string; device: string | null; volume: number; muted: boolean }>;
  }

  type Module = (WindowsModule | MacModule | LinuxModule) & Api;
}

// `default` is the package itself, so that a default import needs no
// esModuleInterop.
declare const mixerTrim: mixerTrim.Module & { readonly default: mixerTrim.Module };
export = mixerTrim;
