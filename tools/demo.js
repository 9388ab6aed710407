#!/usr/bin/env node
'use strict';
// The package's main job end to end: list what plays, set one stream's level,
// list again. On Linux it plays a silent client of its own and changes only
// that client's level; where no sound server answers it first starts a private
// one with a null sink.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { run } = require('../bin/mixer-trim');
const { spawnTracked } = require('./children');

const root = path.join(__dirname, '..');

function loadModule() {
  try {
    return require(root);
  } catch (error) {
    if (!/module is not built/.test(error.message)) throw error;
  }
  console.log('The native module is not built yet; building it with node-gyp.');
  const env = Object.assign({}, process.env);
  // Offline, node-gyp finds this Node.js's own headers when they are installed.
  const prefix = path.join(path.dirname(process.execPath), '..');
  if (!env.npm_config_nodedir && fs.existsSync(path.join(prefix, 'include', 'node', 'node.h'))) {
    env.npm_config_nodedir = prefix;
  }
  spawnSync(process.execPath, [path.join(root, 'scripts', 'install.js')], { stdio: 'inherit', env });
  return require(root);
}

const cli = (mixer, ...argv) => {
  const code = run(argv, { load: () => mixer });
  if (code !== 0) throw new Error(`mixer-trim ${argv.join(' ')} failed`);
};

async function linux(mixer) {
  const { startServer, until } = require('./private-pulse');
  let server;
  try {
    mixer.getProcesses();
    console.log('A sound server answers; the demo plays a silent client of its own on it.');
  } catch (error) {
    console.log(`No sound server answers (${error.message}); starting a private PulseAudio server with a null sink.`);
    server = await startServer();
    process.env.PULSE_SERVER = server.env.PULSE_SERVER;
  }

  const client = spawnTracked('pacat', ['--playback', '--raw', '/dev/zero'], { stdio: 'ignore' });
  let clientError;
  client.on('error', (error) => { clientError = error; });
  try {
    await until('the silent client to play', () => {
      if (clientError) throw new Error(`cannot run pacat (Debian: pulseaudio-utils): ${clientError.message}`);
      return mixer.getProcesses().some((s) => s.id === client.pid);
    });
    console.log(`\nPlaying: pacat (pid ${client.pid}) plays silence.\n\n$ mixer-trim list`);
    cli(mixer, 'list');
    const before = mixer.getAppVolumeSync(client.pid);
    console.log(`\n$ mixer-trim set ${client.pid} 0.25`);
    cli(mixer, 'set', String(client.pid), '0.25');
    console.log('\n$ mixer-trim list');
    cli(mixer, 'list');
    const after = mixer.getAppVolumeSync(client.pid);
    console.log(`\npacat's level went from ${before.toFixed(2)} to ${after.toFixed(2)}.`);
    if (Math.abs(after - 0.25) > 0.001) throw new Error('the level did not change');
  } finally {
    await client.stop();
    if (server) await server.stop();
  }
}

async function main() {
  const mixer = loadModule();
  if (mixer.platform !== 'pulse') {
    console.log(`$ mixer-trim list   (module ${mixer.platform})`);
    cli(mixer, 'list');
    return;
  }
  await linux(mixer);
}

main().catch((error) => {
  console.error(`demo: ${error.message}`);
  process.exit(1);
});
