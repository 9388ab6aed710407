#!/usr/bin/env node
'use strict';
// Makes prebuilds/<platform>-<arch>/ for the module of this platform:
//   Linux: node.napi.node (node.napi.armv8.node with --arch=arm64, cross-built
//     with g++-aarch64-linux-gnu), one Node-API build for every Node.js and
//     Electron on glibc 2.28 and later, made by build-linux.js;
//   macOS: node.napi.node (node.napi.armv8.node on arm64), made by prebuildify
//     (add --arch=arm64 or --arch=x64 for the other architecture);
//   Windows: <runtime>.abi<N>.node for each target given, for example
//     npm run prebuild -- -t 20.18.0 -t 22.11.0 -t electron@33.2.0
//     (this Node.js alone when none is given), each built by node-gyp.
// --tagged makes the per-ABI kind on any platform. For this Node.js it
// builds against the headers it was installed with when they are there, so
// that it needs no download. Further arguments go to prebuildify; --cwd
// names another copy of the package.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { modules } = require('../lib/native');

const root = path.join(__dirname, '..');
const name = modules[process.platform];
if (!name) {
  console.error(`prebuild: no native module for ${process.platform}`);
  process.exit(1);
}

const given = process.argv.slice(2);
const take = (flag) => {
  const at = given.findIndex((a) => a === flag || a.startsWith(`${flag}=`));
  if (at < 0) return undefined;
  const [arg] = given.splice(at, 1);
  return arg.includes('=') ? arg.slice(arg.indexOf('=') + 1) : given.splice(at, 1)[0];
};
const taggedFlag = given.indexOf('--tagged');
if (taggedFlag >= 0) given.splice(taggedFlag, 1);
const tagged = taggedFlag >= 0 || name === 'mixerTrim';
const targets = [];
for (let target; (target = take('-t') || take('--target')) !== undefined;) targets.push(target);
if (targets.length === 0) targets.push(process.versions.node);
const cwd = path.resolve(take('--cwd') || root);
const arch = take('--arch') || process.arch;

const prefix = path.join(path.dirname(process.execPath), '..');
const ownHeaders = fs.existsSync(path.join(prefix, 'include', 'node', 'node.h'));
// node-gyp from PATH, as `npm run` sets it.
const baseEnv = Object.assign({}, process.env, {
  PATH: [path.join(root, 'node_modules', '.bin'), process.env.PATH].join(path.delimiter),
});
function envFor(runtime, version) {
  const env = Object.assign({}, baseEnv);
  if (runtime === 'node' && version === process.versions.node && ownHeaders && !env.npm_config_nodedir) {
    env.npm_config_nodedir = prefix;
  }
  return env;
}

function resolve(request) {
  try {
    return require.resolve(request, { paths: [root] });
  } catch (error) {
    console.error(`prebuild: ${request.split('/')[0]} is not installed; run "npm ci" first`);
    process.exit(1);
  }
  return undefined;
}

function run(command, args, env) {
  const result = spawnSync(command, args, { cwd: root, env, stdio: 'inherit' });
  if (result.error) console.error(`prebuild: could not run ${path.basename(command)}: ${result.error.message}`);
  if (result.status !== 0) process.exit(result.status === null ? 1 : result.status);
}

if (!tagged && process.platform === 'linux') {
  // The portable build of the release (build-linux.js), in the folder and
  // under the name @electron/rebuild expects.
  const { build } = require('./build-linux');
  try {
    const file = build(arch, path.join(cwd, 'prebuilds', `linux-${arch}`));
    console.log(`prebuild: ${path.relative(cwd, file)}`);
  } catch (error) {
    console.error(`prebuild: ${error.message}`);
    process.exit(1);
  }
} else if (!tagged) {
  // One Node-API build; prebuildify names it as @electron/rebuild expects.
  const args = [resolve('prebuildify/bin.js'), '--napi', '--strip', `--cwd=${cwd}`, `--arch=${arch}`, '-t', targets[0]];
  if (arch === 'arm64') args.push('--tag-armv=8');
  run(process.execPath, args.concat(given), envFor('node', targets[0]));
  if (process.platform === 'darwin') {
    // Two modules on macOS: volume and the engine beside it, each under the
    // name lib/native.js looks for, whichever one prebuildify took.
    const { prebuildFile, MAC_ENGINE } = require('../lib/native');
    const built = path.join(cwd, 'lib', 'mixerTrim', 'build', 'Release');
    for (const module of [name, MAC_ENGINE]) {
      const file = path.join(cwd, path.relative(root, prebuildFile(module, 'darwin', arch, process.versions)));
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.copyFileSync(path.join(built, `${module}.node`), file);
      console.log(`prebuild: ${path.relative(cwd, file)}`);
    }
  }
} else {
  // One build per runtime and ABI, by node-gyp itself: prebuildify 5 starts
  // node-gyp.cmd without a shell, which Node.js refuses on Windows since
  // 20.12.2, and prebuildify 6 names its files without the runtime.
  const nodeAbi = require(resolve('node-abi'));
  const gyp = process.env.npm_config_node_gyp || resolve('node-gyp/bin/node-gyp.js');
  const out = path.join(cwd, 'prebuilds', `${process.platform}-${arch}`);
  fs.mkdirSync(out, { recursive: true });
  for (const target of targets) {
    const [runtime, version] = target.includes('@') ? target.split('@') : ['node', target];
    const abi = nodeAbi.getAbi(version, runtime);
    const args = [gyp, 'rebuild', '--release', `--directory=${cwd}`, `--target=${version}`, `--arch=${arch}`,
      `--devdir=${path.join(require('os').tmpdir(), 'mixer-trim-prebuild', runtime)}`];
    if (runtime === 'electron') args.push('--runtime=electron', '--dist-url=https://electronjs.org/headers');
    run(process.execPath, args, envFor(runtime, version));
    const file = path.join(out, `${runtime}.abi${abi}.node`);
    fs.copyFileSync(path.join(cwd, 'build', 'Release', `${name}.node`), file);
    console.log(`prebuild: ${path.relative(cwd, file)}`);
  }
}
