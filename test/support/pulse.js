'use strict';
// The Linux module's test world: a private PulseAudio server with two null
// sinks (the default one and another), clients that play silence on it, and
// pactl to read back what the server holds.
const { spawn } = require('node:child_process');
const path = require('node:path');

const buildDir = path.join(__dirname, '..', 'build', 'linux');
const { startServer, until, DEFAULT_SINK, OTHER_SINK } = require('../../scripts/private-pulse');

function load() {
  return require(path.join(buildDir, 'pulse.node'));
}

// A client playing silence: `pacat` for one stream, the streams test client
// for several from one process. Resolves once the server lists its streams.
async function play(server, { streams = 1, sink, name } = {}) {
  const child = streams === 1 && name === undefined
    ? spawn('pacat', ['--playback', '--raw', ...(sink ? [`--device=${sink}`] : []), '/dev/zero'], {
      env: server.env, stdio: 'ignore',
    })
    : spawn(path.join(buildDir, 'streams'), [String(streams), sink || '', name || 'streams'], {
      env: server.env, stdio: 'ignore',
    });
  let ended = false;
  child.on('exit', () => { ended = true; });
  await until(`${streams} stream(s) of process ${child.pid}`, () => {
    if (ended) throw new Error(`client ${child.pid} ended before it played`);
    return server.sinkInputs().filter((s) => s.properties['application.process.id'] === String(child.pid)).length === streams;
  });
  return {
    pid: child.pid,
    child,
    async stop() {
      if (ended) return;
      child.kill('SIGKILL');
      await until(`client ${child.pid} to end`, () => ended);
      await until(`the streams of ${child.pid} to go`, () =>
        !server.sinkInputs().some((s) => s.properties['application.process.id'] === String(child.pid)));
    },
  };
}

module.exports = { load, startServer, play, until, buildDir, DEFAULT_SINK, OTHER_SINK };
