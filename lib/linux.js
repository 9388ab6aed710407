'use strict';
// The API's adapter for Linux, over pulse: the streams on every sink as
// Apps with one output per stream (the recording streams as their inputs),
// the sinks as devices, with Promise forms that never wait on the script
// thread and the server's own announcements
// to watch. Written for every Node.js from 12.13 on.
const { deviceArgument: device } = require('./apps');
const { appsOf, devicesOf } = require('./answers');
const { codedError, isOurs } = require('./errors');
const { meteredOf } = require('./meters');

// Linux process ids fit in 32 bits.
const MAX_PID = 0xffffffff;

// A call's server: PULSE_SERVER as the calling thread's process.env has it
// when the call is made (a worker's own), read once, here, where it costs
// the least; unset, the module takes libpulse's default. A watcher's is
// fixed when it starts: its listings go where its announcements come from,
// whatever PULSE_SERVER says later.
function serverNow() {
  const server = process.env.PULSE_SERVER;
  return typeof server === 'string' ? server : null;
}

// Streams of the server's own (pid 0) are nobody's application.
const appsFrom = (packed, kind) => appsOf(packed, true, kind);

// Which server a call tried, as a failure names it: the address that
// PULSE_SERVER gave, or where libpulse's default is.
function serverText(server) {
  if (server !== null) return `the sound server at PULSE_SERVER ${JSON.stringify(server)}`;
  const runtime = process.env.XDG_RUNTIME_DIR;
  return runtime ? `the default sound server, unix:${runtime}/pulse/native (PULSE_SERVER is not set)`
    : 'the default sound server (neither PULSE_SERVER nor XDG_RUNTIME_DIR is set)';
}

// A failure to reach a server says which one; other errors stay as they are.
function naming(error, server) {
  if (!error || error.code !== 'ERR_MIXER_TRIM_NO_SERVER' || isOurs(error)) return error;
  return codedError('ERR_MIXER_TRIM_NO_SERVER', `${String(error.message).trim()}: ${serverText(server)}`,
    { cause: error });
}

// A call made on the server that PULSE_SERVER names now; a Promise form
// rejects as the sync form throws.
const onServer = (call) => (...args) => {
  const server = serverNow();
  try {
    return call(server, ...args);
  } catch (error) {
    throw naming(error, server);
  }
};
// The same for a Promise form, whose answer `map` makes the API's (the
// set calls': whether anything was found): one derived Promise per call,
// since a burst of listings pays for each.
/**
 * @param {(server: string | null, ...args: any[]) => Promise<any>} call
 * @param {(value: any, ...args: any[]) => any} [map]
 */
const onServerAsync = (call, map = (count) => count > 0) => (/** @type {any[]} */ ...args) => {
  const server = serverNow();
  return call(server, ...args).then((value) => map(value, ...args), (error) => {
    throw naming(error, server);
  });
};

// Its calls: list, devices, set and mute (which answer whether they found
// the process), their Promise forms, and a watch source that lists from the
// server it watches.
/** @param {import('./engines').LinuxEngine} native */
function linuxAdapter(native) {
  return {
    list: onServer((server, kind) => appsFrom(native.packOutputs(server), kind)),
    listAsync: onServerAsync((server) => native.packOutputsAsync(server), appsFrom),
    devices: onServer((server, kind) => devicesOf(native.packDevices(server), kind)),
    devicesAsync: onServerAsync((server) => native.packDevicesAsync(server), devicesOf),
    setDevice: onServer((server, id, input, volume) => native.setDeviceLevel(id, input, volume, server) > 0),
    setDeviceAsync: onServerAsync((server, id, input, volume) => native.setDeviceLevelAsync(id, input, volume, server)),
    muteDevice: onServer((server, id, input, muted) => native.setDeviceMute(id, input, muted, server) > 0),
    muteDeviceAsync: onServerAsync((server, id, input, muted) => native.setDeviceMuteAsync(id, input, muted, server)),
    set: onServer((server, pid, volume, id, kind, stream) =>
      native.setStreamsVolume(pid, volume, device(id), kind === 'input', device(stream), server) > 0),
    setAsync: onServerAsync((server, pid, volume, id, kind, stream) =>
      native.setStreamsVolumeAsync(pid, volume, device(id), kind === 'input', device(stream), server)),
    mute: onServer((server, pid, muted, id, kind, stream) =>
      native.setStreamsMuted(pid, muted, device(id), kind === 'input', device(stream), server) > 0),
    muteAsync: onServerAsync((server, pid, muted, id, kind, stream) =>
      native.setStreamsMutedAsync(pid, muted, device(id), kind === 'input', device(stream), server)),
    // pa_context_move_sink_input_by_index and _source_output_, and
    // pa_context_set_default_sink and _source, through the batches.
    move: onServer((server, pid, id, input) => native.moveStreams(pid, id, input, server) > 0),
    moveAsync: onServerAsync((server, pid, id, input) => native.moveStreamsAsync(pid, id, input, server)),
    setDefault: onServer((server, id, input) => native.setDefault(id, input, server) > 0),
    setDefaultAsync: onServerAsync((server, id, input) => native.setDefaultAsync(id, input, server)),
    maxVolume: native.maxVolume,
    // The server sends the peaks; the meters follow the server the watcher
    // started on, as a watcher does.
    peakSource(settings) {
      const server = serverNow();
      return {
        start: (onReading, onError, persistent) => native.watchMeters((error, raw) => {
          if (error) onError(naming(error, server));
          else onReading(raw);
        // Pid 0 is no process here: a stream whose owner is unknown.
        }, persistent, server, settings.interval, meteredOf(settings), settings.pids && settings.pids.filter((pid) => pid > 0)),
      };
    },
    // An app's hold rides on a watch that asks nothing of a quiet server.
    holdSource() {
      const server = serverNow();
      return {
        watch: (listener, persistent) => native.watch((error) => listener(error && naming(error, server)), persistent,
          server, true),
      };
    },
    // A device's hold is the connection thread's own: it hears the server's
    // news and sets the level back without a word to the script.
    holdDevice({ id, input, volume, muted }) {
      const server = serverNow();
      return (onRestore, onError, persistent) => native.holdDevice((error, from) => {
        if (error) onError(naming(error, server));
        else onRestore(from);
      }, persistent, server, id, input, volume, muted === undefined ? null : muted);
    },
    // A watcher follows the server it was started on, whatever PULSE_SERVER
    // says later.
    watchSource({ kind = 'output' } = {}) {
      const server = serverNow();
      return {
        list: () => native.packOutputsAsync(server).then((packed) => ({
          apps: appsFrom(packed, kind), devices: devicesOf(packed, 'output'),
        }), (error) => {
          throw naming(error, server);
        }),
        watch: (listener, persistent) => native.watch((error) => listener(error && naming(error, server)), persistent, server),
      };
    },
  };
}

module.exports = { adapter: linuxAdapter, MAX_PID };
