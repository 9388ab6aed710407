// The raw interface of the two Node-API engines as the package's adapters
// call it (lib/linux.js over the Linux module, lib/win32.js over the Windows
// engine): the boundary between the JavaScript layer and native code. Users'
// types are index.d.ts; the Linux module's raw functions are documented in
// docs/raw-modules.md.

/** A sink or source, or an endpoint: its own level (null without one) and mute (null without one). */
export interface EngineDevice {
  id: string;
  name: string;
  kind: 'output' | 'input';
  isDefault: boolean;
  volume: number | null;
  muted: boolean | null;
}

/** Every device, the inputs after the outputs. */
export interface EngineDevices {
  devices: EngineDevice[];
}

/** A stream or a session: `id` is its process id (0: the server's own on Linux, System Sounds on Windows). */
export interface EngineStream {
  id: number;
  name: string;
  title: string;
  device: string;
  volume: number;
  muted: boolean;
}

/** One look at the system: every device and every stream on each. */
export interface EngineOutputs {
  devices: EngineDevice[];
  streams: EngineStream[];
}

/** The device a change is for: null for every device, else its id (an empty one names none). */
export type DeviceArgument = string | null;

/** A coded error of an engine: its code and the system's text. */
export interface EngineError extends Error {
  code: string;
}

/**
 * One reading of the meters: a pair for each stream or session, and a triple
 * for each device; each peak from 0 to 1.
 */
export interface EngineReading {
  /** [pid, peak, pid, peak, ...] */
  streams: number[];
  /** [id, input, peak, ...] */
  devices: (string | boolean | number)[];
}

export interface EngineWatch {
  close(): void;
  ref(): void;
  unref(): void;
}

/**
 * A listing packed for the adapters (lib/answers.js reads it): every number
 * in one Float64Array and each distinct string once. Internal: not passed on
 * to the package's exports.
 */
export type Packed = [Float64Array, string[]];

/** The Linux module: `server` is a PULSE_SERVER value, or null for the calling thread's process.env. */
export interface LinuxEngine {
  packOutputs(server: string | null): Packed;
  packOutputsAsync(server: string | null): Promise<Packed>;
  packDevices(server: string | null): Packed;
  packDevicesAsync(server: string | null): Promise<Packed>;
  getOutputs(server: string | null): EngineOutputs;
  getOutputsAsync(server: string | null): Promise<EngineOutputs>;
  /** How many streams were set. */
  setOutputsVolume(pid: number, level: number, device: DeviceArgument, server: string | null): number;
  setOutputsVolumeAsync(pid: number, level: number, device: DeviceArgument, server: string | null): Promise<number>;
  setOutputsMuted(pid: number, muted: boolean, device: DeviceArgument, server: string | null): number;
  setOutputsMutedAsync(pid: number, muted: boolean, device: DeviceArgument, server: string | null): Promise<number>;
  /** `quiet`: never ask a quiet server whether it lives. */
  watch(listener: (error: EngineError | null) => void, persistent: boolean, server: string | null, quiet?: boolean): EngineWatch;
  /** A device held at `level` (and `muted`, unless null) by the connection thread; the listener hears each restore. */
  holdDevice(listener: (error: EngineError | null, from?: { volume: number; muted: boolean }) => void, persistent: boolean,
    server: string | null, name: string, input: boolean, level: number, muted: boolean | null): EngineWatch;
  /** `what`: the sum of 1 (streams), 2 (sinks) and 4 (sources); `pids`, when given, the only processes metered. */
  watchMeters(listener: (error: EngineError | null, reading?: EngineReading) => void, persistent: boolean,
    server: string | null, interval: number, what: number, pids?: number[]): EngineWatch;
  getDevices(server: string | null): EngineDevices;
  getDevicesAsync(server: string | null): Promise<EngineDevices>;
  /** How many devices were set: 0 or 1. */
  setDeviceLevel(id: string, input: boolean, level: number, server: string | null): number;
  setDeviceLevelAsync(id: string, input: boolean, level: number, server: string | null): Promise<number>;
  setDeviceMute(id: string, input: boolean, muted: boolean, server: string | null): number;
  setDeviceMuteAsync(id: string, input: boolean, muted: boolean, server: string | null): Promise<number>;
  /** How many streams were set: of the app's recording ones with `input`, the one of index `stream` where given. */
  setStreamsVolume(pid: number, level: number, device: DeviceArgument, input: boolean, stream: string | null,
    server: string | null): number;
  setStreamsVolumeAsync(pid: number, level: number, device: DeviceArgument, input: boolean, stream: string | null,
    server: string | null): Promise<number>;
  setStreamsMuted(pid: number, muted: boolean, device: DeviceArgument, input: boolean, stream: string | null,
    server: string | null): number;
  setStreamsMutedAsync(pid: number, muted: boolean, device: DeviceArgument, input: boolean, stream: string | null,
    server: string | null): Promise<number>;
  /** How many streams of the app are on the sink (source, with `input`) named `device` afterwards. */
  moveStreams(pid: number, device: string, input: boolean, server: string | null): number;
  moveStreamsAsync(pid: number, device: string, input: boolean, server: string | null): Promise<number>;
  /** 1 when the sink (source) named `device` was made the default, 0 when there is none of that name. */
  setDefault(device: string, input: boolean, server: string | null): number;
  setDefaultAsync(device: string, input: boolean, server: string | null): Promise<number>;
  readonly maxVolume: number;
}

/** The Windows engine (winaudio). */
export interface WindowsEngine {
  packOutputs(): Packed;
  packOutputsAsync(): Promise<Packed>;
  /** The sessions of the render and the capture endpoints. */
  packApps(): Packed;
  packAppsAsync(): Promise<Packed>;
  packDevices(): Packed;
  packDevicesAsync(): Promise<Packed>;
  getOutputs(): EngineOutputs;
  getOutputsAsync(): Promise<EngineOutputs>;
  /** Every active endpoint, render then capture. */
  getDevices(): EngineDevices;
  getDevicesAsync(): Promise<EngineDevices>;
  /** How many endpoints were set: 0 or 1. */
  setDeviceLevel(id: string, input: boolean, level: number): number;
  setDeviceLevelAsync(id: string, input: boolean, level: number): Promise<number>;
  setDeviceMute(id: string, input: boolean, muted: boolean): number;
  setDeviceMuteAsync(id: string, input: boolean, muted: boolean): Promise<number>;
  setOutputsVolume(pid: number, level: number, device: DeviceArgument): number;
  setOutputsVolumeAsync(pid: number, level: number, device: DeviceArgument): Promise<number>;
  setOutputsMuted(pid: number, muted: boolean, device: DeviceArgument): number;
  setOutputsMutedAsync(pid: number, muted: boolean, device: DeviceArgument): Promise<number>;
  /** How many sessions were set: on the capture endpoints with `input`, the one whose instance identifier is `stream` where given. */
  setStreamsVolume(pid: number, level: number, device: DeviceArgument, input: boolean, stream: string | null): number;
  setStreamsVolumeAsync(pid: number, level: number, device: DeviceArgument, input: boolean, stream: string | null): Promise<number>;
  setStreamsMuted(pid: number, muted: boolean, device: DeviceArgument, input: boolean, stream: string | null): number;
  setStreamsMutedAsync(pid: number, muted: boolean, device: DeviceArgument, input: boolean, stream: string | null): Promise<number>;
  /** A system without notifications (Wine) tells each watcher once, with ERR_MIXER_TRIM_UNSUPPORTED. */
  watch(listener: (error: EngineError | null) => void, persistent: boolean): EngineWatch;
  /** `what`: the sum of 1 (sessions), 2 (render endpoints) and 4 (capture ones). */
  getPeaks(what: number): EngineReading;
  getPeaksAsync(what: number): Promise<EngineReading>;
}
