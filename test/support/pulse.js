'use strict';
// The Linux module's test world: a private sound server (PulseAudio, or
// PipeWire with pipewire-pulse) with two null sinks (the default one and
// another), clients that play silence on it, and pactl to read back what the
// server holds. Every client is tracked from its spawn and stopped by its
// process group.
const fs = require('node:fs');
const path = require('node:path');
const { testBuild } = require('./build');
const { spawnTracked } = require('../../tools/children');
const { startServer, until, DEFAULT_SINK, OTHER_SINK, KINDS } = require('../../tools/private-pulse');

const buildDir = testBuild('linux');

function load() {
  return require(path.join(buildDir, 'pulse.node'));
}

// The command that plays silence: `pacat` for one stream, the streams test
// client for several from one process (both libpulse clients), `pw-cat` for
// a native PipeWire client. `properties` go on a pacat stream. A `square`
// client plays a full-scale square wave (SIGUSR1 turns it to silence and
// back).
function command({ streams, sink, name, native, properties, square }) {
  if (native) {
    return ['pw-cat', ['--playback', '--format=s16', '--rate=8000', '--channels=2',
      ...(sink ? [`--target=${sink}`] : []), '-']];
  }
  if (streams === 1 && name === undefined && !square) {
    return ['pacat', ['--playback', '--raw', ...(sink ? [`--device=${sink}`] : []),
      ...Object.entries(properties || {}).map(([k, v]) => `--property=${k}=${v}`), '/dev/zero']];
  }
  return [path.join(buildDir, 'streams'), [String(streams), sink || '', name || 'streams', ...(square ? ['square'] : [])]];
}

// PipeWire lists a new stream corked at level 0 for a moment before it
// plays at its real level.
const playing = (list) => list.every((s) => !s.corked);

// Waits until the server holds `count` streams more than `before`, all
// playing: for streams whose owner the server does not show. `guard` may
// throw to give up early.
function untilMore(server, before, count, what, guard = () => {}) {
  return until(what, () => {
    guard();
    const list = server.sinkInputs();
    return list.length === before + count && playing(list);
  });
}

// A client playing silence. Resolves once the server lists its streams under
// its pid, or, for an `anonymous` client whose pid the server does not show,
// once that many more streams play.
async function play(server, { streams = 1, sink, name, native = false, properties, anonymous = false, square = false } = {}) {
  const [program, args] = command({ streams, sink, name, native, properties, square });
  const zero = native ? fs.openSync('/dev/zero', 'r') : 'ignore';
  const before = server.sinkInputs().length;
  let child;
  try {
    child = spawnTracked(program, args, { env: server.env, stdio: [zero, 'ignore', 'ignore'] });
  } finally {
    if (native) fs.closeSync(zero);
  }
  const client = {
    pid: child.pid,
    child,
    async stop() {
      await child.stop();
      await until(`the streams of ${child.pid} to go`, () =>
        !server.streams().some((s) => s.owner === child.pid) && (!anonymous || server.sinkInputs().length <= before));
    },
  };
  const what = `${streams} stream(s) of process ${child.pid}`;
  const guard = () => {
    if (child.hasEnded()) throw new Error(`client ${program} (${child.pid}) ended before it played`);
  };
  try {
    if (anonymous) {
      await untilMore(server, before, streams, what, guard);
    } else {
      await until(what, () => {
        guard();
        const own = server.streams().filter((s) => s.owner === child.pid);
        return own.length === streams && playing(own);
      });
    }
  } catch (error) {
    await child.stop();
    throw error;
  }
  return client;
}

// Moves the stream `index` to `sink` and waits until the server shows it
// there. PipeWire may not take a move made while the stream is still being
// linked, so the move is made again every half second until it holds.
async function moveStream(server, index, sink) {
  const sinkIndex = () => {
    const found = JSON.parse(server.pactl('--format=json', 'list', 'sinks')).find((s) => s.name === sink);
    return found ? found.index : undefined;
  };
  let asked = 0;
  await until(`stream ${index} to move to ${sink}`, () => {
    const stream = server.sinkInputs().find((s) => s.index === index);
    if (stream && stream.sink === sinkIndex()) return true;
    if (Date.now() - asked >= 500) {
      asked = Date.now();
      server.pactl('move-sink-input', String(index), sink);
    }
    return false;
  });
}

// A Node.js process that runs `code` (with `args` after it in its argv);
// resolves its exit code, or the signal that ended it, killing it after
// `limit` ms (four times that under a sanitizer). The sanitizer lanes' preloaded runtime goes with it, since it
// loads the module.
async function nodeScript(code, { env = process.env, limit = 20000, args = [], uid } = {}) {
  const argv = [process.execPath, '-e', code, ...args];
  const preload = process.env.LD_PRELOAD;
  // A sanitizer's runtime makes Node.js alone take seconds to start.
  if (preload) limit *= 4;
  const options = { env, stdio: 'ignore', uid, gid: uid };
  const child = preload
    ? spawnTracked('env', [`LD_PRELOAD=${preload}`, ...argv], options)
    : spawnTracked(argv[0], argv.slice(1), options);
  const exit = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code === null ? signal : code)));
  const timer = setTimeout(() => child.stop(), limit);
  try {
    return await exit;
  } finally {
    clearTimeout(timer);
    await child.stop();
  }
}

// Lets go of the module's held connection before its server goes: a call to
// a server that is not there closes it.
function letGo() {
  try {
    load().getOutputs('unix:/nonexistent/mixer-trim');
  } catch (error) {
    // the refusal is the point
  }
}

module.exports = { load, startServer, play, until, untilMore, moveStream, nodeScript, letGo, buildDir, DEFAULT_SINK, OTHER_SINK, KINDS };
