'use strict';
// A private PulseAudio server in a temp runtime folder: a null sink as the
// default sink and another one beside it, no module that needs hardware or a
// session bus. Used by the demo on machines without a sound server, and by
// the tests.
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const DEFAULT_SINK = 'trim_default';
const OTHER_SINK = 'trim_other';

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function until(what, test, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Starts the server; `env` is what a client needs to reach it.
async function startServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixertrim-pulse-'));
  const socket = path.join(dir, 'native');
  const script = path.join(dir, 'server.pa');
  fs.writeFileSync(script, [
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    `load-module module-null-sink sink_name=${DEFAULT_SINK}`,
    `load-module module-null-sink sink_name=${OTHER_SINK}`,
    `set-default-sink ${DEFAULT_SINK}`,
    '',
  ].join('\n'));
  // Its state, and a client's cookie, stay in the temp folder.
  const home = {
    HOME: dir,
    XDG_RUNTIME_DIR: dir,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    PULSE_RUNTIME_PATH: path.join(dir, 'runtime'),
    PULSE_STATE_PATH: path.join(dir, 'state'),
  };
  const env = Object.assign({}, process.env, home, { PULSE_SERVER: `unix:${socket}` });
  const daemon = spawn('pulseaudio', [
    '-n', '-F', script, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '--system=no', '--log-target=stderr', '--log-level=error',
  ], { env: Object.assign({}, process.env, home), stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  daemon.stderr.on('data', (chunk) => { log += chunk; });
  let exited = false;
  let startError;
  daemon.on('error', (error) => { startError = error; exited = true; });
  daemon.on('exit', () => { exited = true; });
  const killAtExit = () => { if (!exited) process.kill(daemon.pid, 'SIGKILL'); };
  process.on('exit', killAtExit);

  const server = {
    dir,
    socket,
    env,
    pid: daemon.pid,
    pactl(...args) {
      return execFileSync('pactl', args, { env, encoding: 'utf8' });
    },
    sinkInputs() {
      return JSON.parse(server.pactl('--format=json', 'list', 'sink-inputs'));
    },
    async stop() {
      if (!exited) {
        process.kill(daemon.pid, 'SIGTERM');
        await until('the server to stop', () => exited);
      }
      process.removeListener('exit', killAtExit);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await until('the server to answer', () => {
      if (startError) throw new Error(`cannot start pulseaudio: ${startError.message}`);
      if (exited) throw new Error(`pulseaudio ended at start:\n${log}`);
      if (!fs.existsSync(socket)) return false;
      try {
        server.pactl('info');
        return true;
      } catch (error) {
        return false;
      }
    });
  } catch (error) {
    await server.stop();
    throw error;
  }
  return server;
}

module.exports = { startServer, until, DEFAULT_SINK, OTHER_SINK };
