'use strict';
// A private sound server that speaks PulseAudio's protocol, in a temp runtime
// folder: either PulseAudio itself, or PipeWire with WirePlumber and
// pipewire-pulse on a session bus of their own. Either way a null sink is the
// default sink and another one stands beside it, and nothing needs hardware.
// Used by the demo on machines without a sound server, by the tests and by
// the benchmark. Every process it starts is stopped by its process group.
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnTracked, helperEnv, alive } = require('./children');

const DEFAULT_SINK = 'trim_default';
const OTHER_SINK = 'trim_other';
const KINDS = ['pulseaudio', 'pipewire'];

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

function removeDir(dir) {
  // fs.rmSync is not in Node.js 12.
  if (fs.rmSync) fs.rmSync(dir, { recursive: true, force: true });
  else fs.rmdirSync(dir, { recursive: true });
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (error) {
    return '';
  }
}

// A pid that the session's shell wrote to a file.
function pidFrom(file) {
  const text = readText(file).trim();
  return /^\d+$/.test(text) ? Number(text) : undefined;
}

// How each kind starts its daemons; `start` resolves the pid of the process
// that answers the PulseAudio protocol.
const daemons = {
  pulseaudio: {
    programs: ['pulseaudio', 'pactl'],
    socket: (dir) => path.join(dir, 'native'),
    start(server) {
      const script = path.join(server.dir, 'server.pa');
      fs.writeFileSync(script, [
        `load-module module-native-protocol-unix socket=${server.socket} auth-anonymous=1`,
        `load-module module-null-sink sink_name=${DEFAULT_SINK}`,
        `load-module module-null-sink sink_name=${OTHER_SINK}`,
        `set-default-sink ${DEFAULT_SINK}`,
        '',
      ].join('\n'));
      const child = server.spawn('pulseaudio', [
        '-n', '-F', script, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
        '--system=no', '--log-target=stderr', '--log-level=error',
      ]);
      return { protocolChild: child, pid: () => child.pid, daemons: () => [child.pid] };
    },
    // The script has made the sinks.
    setup() {},
    restart(server) {
      return this.start(server);
    },
  },
  pipewire: {
    programs: ['dbus-run-session', 'pipewire', 'wireplumber', 'pipewire-pulse', 'pactl'],
    // pipewire-pulse listens in PULSE_RUNTIME_PATH.
    socket: (dir) => path.join(dir, 'runtime', 'native'),
    start(server) {
      // WirePlumber: no hardware monitors, and new streams start at full
      // level instead of the level last stored for their application.
      const lua = path.join(server.env.XDG_CONFIG_HOME, 'wireplumber');
      fs.mkdirSync(path.join(lua, 'main.lua.d'), { recursive: true });
      fs.mkdirSync(path.join(lua, 'bluetooth.lua.d'), { recursive: true });
      fs.writeFileSync(path.join(lua, 'main.lua.d', '60-private.lua'), [
        'stream_defaults.properties["restore-props"] = false',
        'stream_defaults.properties["restore-target"] = false',
        'alsa_monitor.enabled = false',
        'v4l2_monitor.enabled = false',
        'libcamera_monitor.enabled = false',
        '',
      ].join('\n'));
      fs.writeFileSync(path.join(lua, 'bluetooth.lua.d', '60-private.lua'), 'bluez_monitor.enabled = false\n');
      const pids = path.join(server.dir, 'pids');
      fs.mkdirSync(pids);
      // The session bus lives as long as the shell; the shell waits for
      // PipeWire's socket before it starts the other two.
      const script = [
        'pipewire & echo $! > "$1/pipewire"',
        'n=0; while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done',
        'wireplumber & echo $! > "$1/wireplumber"',
        'pipewire-pulse & echo $! > "$1/pipewire-pulse"',
        'wait',
      ].join('\n');
      const env = Object.assign({}, server.env);
      delete env.DBUS_SESSION_BUS_ADDRESS;
      const child = server.spawn('dbus-run-session', ['--', '/bin/sh', '-c', script, 'session', pids], { env });
      server.busEnv = env;
      const daemons = () => ['pipewire', 'wireplumber', 'pipewire-pulse'].map((name) => pidFrom(path.join(pids, name)));
      return { protocolChild: child, pid: () => pidFrom(path.join(pids, 'pipewire-pulse')), daemons };
    },
    // Sinks loaded through the protocol belong to pipewire-pulse, and go
    // with it.
    setup(server) {
      server.pactl('load-module', 'module-null-sink', `sink_name=${DEFAULT_SINK}`);
      server.pactl('load-module', 'module-null-sink', `sink_name=${OTHER_SINK}`);
      server.pactl('set-default-sink', DEFAULT_SINK);
    },
    // Only pipewire-pulse is replaced; PipeWire and WirePlumber go on.
    restart(server, previous) {
      const child = server.spawn('pipewire-pulse', [], { env: server.busEnv });
      const others = previous.daemons().slice(0, 2);
      return { protocolChild: child, pid: () => child.pid, daemons: () => [...others, child.pid] };
    },
  },
};

// Starts a server of that kind; `env` is what a client needs to reach it.
async function startServer({ kind = 'pulseaudio' } = {}) {
  if (!daemons[kind]) throw new Error(`no such sound server kind "${kind}" (${KINDS.join(', ')})`);
  const daemon = daemons[kind];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `mixertrim-${kind}-`));
  // Its state, a client's cookie and every socket stay in the temp folder.
  const home = {
    HOME: dir,
    XDG_RUNTIME_DIR: dir,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_STATE_HOME: path.join(dir, 'state'),
    XDG_DATA_HOME: path.join(dir, 'data'),
    PULSE_RUNTIME_PATH: path.join(dir, 'runtime'),
    PULSE_STATE_PATH: path.join(dir, 'state'),
  };
  const socket = daemon.socket(dir);
  const env = Object.assign(helperEnv(process.env), home, { PULSE_SERVER: `unix:${socket}` });
  delete env.PIPEWIRE_REMOTE;
  const log = path.join(dir, 'server.log');
  const children = [];

  const server = {
    kind,
    dir,
    socket,
    env,
    // Every daemon of the server, with its output in the server's log.
    spawn(command, args, options) {
      const out = fs.openSync(log, 'a');
      try {
        const child = spawnTracked(command, args, Object.assign({ env, stdio: ['ignore', out, out] }, options));
        children.push(child);
        return child;
      } finally {
        fs.closeSync(out);
      }
    },
    pactl(...args) {
      return execFileSync('pactl', args, { env, encoding: 'utf8', timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'] });
    },
    sinkInputs() {
      return JSON.parse(server.pactl('--format=json', 'list', 'sink-inputs'));
    },
    // The sink inputs with `owner`: the process id that the stream or its
    // client gives, as a number; 0 when neither does.
    streams() {
      const clients = new Map(JSON.parse(server.pactl('--format=json', 'list', 'clients'))
        .map((c) => [c.index, c.properties]));
      return server.sinkInputs().map((s) => {
        const client = clients.get(Number(s.client)) || {};
        return Object.assign(s, {
          owner: processId(s.properties['application.process.id']) || processId(client['application.process.id']),
        });
      });
    },
    // How many clients the server holds with that application name.
    clientsNamed(name) {
      return JSON.parse(server.pactl('--format=json', 'list', 'clients'))
        .filter((c) => c.properties['application.name'] === name).length;
    },
    // The pid of the process that answers the protocol.
    get pid() {
      return running.pid();
    },
    // Every daemon's pid: the processes whose work a client causes.
    get daemons() {
      return running.daemons().filter((pid) => pid !== undefined);
    },
    // Stops and resumes that process without closing its socket.
    freeze() {
      process.kill(server.pid, 'SIGSTOP');
    },
    thaw() {
      process.kill(server.pid, 'SIGCONT');
    },
    // Kills that process, leaving its socket file behind as a crash does.
    async kill() {
      const pid = server.pid;
      process.kill(pid, 'SIGKILL');
      await until(`the ${kind} server ${pid} to end`, () => !alive(pid));
    },
    // A new process in place of a killed one, with the same sinks.
    async restart() {
      running = daemon.restart(server, running);
      await ready();
    },
    async stop() {
      for (const child of children.splice(0)) await child.stop('SIGTERM');
      removeDir(dir);
    },
  };

  async function ready() {
    await until(`the ${kind} server to answer`, () => {
      if (running.protocolChild.hasEnded()) throw new Error(`${kind} ended at start:\n${readText(log)}`);
      if (!fs.existsSync(socket)) return false;
      try {
        server.pactl('info');
        return true;
      } catch (error) {
        return false;
      }
    }, 20000);
    daemon.setup(server);
    await until('the default sink', () => /Default Sink: trim_default\n/.test(server.pactl('info')));
  }

  for (const program of daemon.programs) {
    if (!onPath(program)) {
      removeDir(dir);
      throw new Error(`cannot start the ${kind} server: ${program} is not installed`);
    }
  }
  let running;
  try {
    running = daemon.start(server);
    await ready();
  } catch (error) {
    await server.stop();
    throw error;
  }
  return server;
}

function processId(text) {
  return /^\d+$/.test(text || '') && Number(text) <= 0xffffffff ? Number(text) : 0;
}

function onPath(program) {
  return (process.env.PATH || '').split(path.delimiter).some((d) => d && fs.existsSync(path.join(d, program)));
}

module.exports = { startServer, until, removeDir, DEFAULT_SINK, OTHER_SINK, KINDS };
