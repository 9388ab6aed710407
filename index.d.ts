// Types of mixer-trim. Which module is loaded depends on the platform; check
// `platform` to narrow the export to that module's functions.

declare namespace mixerTrim {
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

  /**
   * The Linux module, over PulseAudio (or PipeWire's PulseAudio server), with
   * the Windows module's surface. Each `Session` is a playback stream of the
   * default sink: `name` is the executable name of the stream or else of its
   * client, else the application name of either, else ""; `value` the
   * average of its channels over the normal volume; `id` the process id of
   * the stream or else of its client, 0 when neither has one (a stream of
   * the server's own).
   */
  interface LinuxModule {
    readonly platform: 'pulse';
    /**
     * One object per playback stream of the default sink, in the server's order.
     * @throws {Error} the server library's text, for example "Connection
     *   refused" when no server runs, or "Timeout".
     */
    getProcesses(): Session[];
    /**
     * Sets every channel of the first stream of process `pid` on the default
     * sink. No stream of that process is no error. Both arguments are
     * converted as `Number()` does, the level to single precision. Unlike
     * Windows, where 0 is the system sounds session, a pid that converts to
     * 0 (`0`, `NaN`, `undefined`) names no stream: nothing changes.
     * @throws {RangeError} "The level must be from 0.0 to 1.0" (NaN included).
     * @throws {Error} the server library's text, as for getProcesses.
     */
    setVolume(pid: number, level: number): void;
  }

  type Module = WindowsModule | MacModule | LinuxModule;
}

declare const mixerTrim: mixerTrim.Module;
export = mixerTrim;
