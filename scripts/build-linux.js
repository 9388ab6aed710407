#!/usr/bin/env node
'use strict';
// Builds the Linux module as a prebuild that loads on every glibc
// distribution from glibc 2.28 on (Node.js's own floor), for x64 or, with
// Debian's g++-aarch64-linux-gnu, arm64:
//   node scripts/build-linux.js [--arch=x64|arm64]
// into prebuilds/linux-<arch>/ under the name @electron/rebuild looks for.
// libstdc++ and libgcc are linked in, libpulse is opened at run time, the
// symbols this toolchain's glibc versions above 2.28 are bound to their older
// versions (linux/glibc_compat.c), and only the Node-API entry is exported.
// check(file) is the same rules read back from the file's symbol table.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { gypSources } = require('./gyp-sources');

const root = path.join(__dirname, '..');
const product = path.join(root, 'lib', 'mixerTrim');

const ARCHES = {
  x64: { prefix: '', file: 'node.napi.node', format: 'elf64-x86-64', package: 'g++' },
  arm64: { prefix: 'aarch64-linux-gnu-', file: 'node.napi.armv8.node', format: 'elf64-littleaarch64', package: 'g++-aarch64-linux-gnu' },
};
const GLIBC_FLOOR = [2, 28];
// Bound to an older version by glibc_compat.c.
const WRAPPED = ['pthread_create', 'pthread_join', 'pthread_once', 'pthread_key_create', '__pthread_key_create',
  'pthread_key_delete', 'pthread_getspecific', 'pthread_setspecific', 'pthread_setname_np', 'dlopen', 'dlsym',
  'dlerror', '__libc_single_threaded', 'arc4random', '_dl_find_object'];
const EXPORTED = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

function run(command, args, hint) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (result.error) {
    throw new Error(`cannot run ${command}: ${result.error.message}${result.error.code === 'ENOENT' ? ` (${hint})` : ''}`);
  }
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

function nodeHeaders() {
  const own = path.join(path.dirname(process.execPath), '..', 'include', 'node');
  for (const dir of [process.env.NODE_HEADERS, own, '/usr/include/node']) {
    if (dir && fs.existsSync(path.join(dir, 'node_api.h'))) return dir;
  }
  throw new Error('no Node-API headers (node_api.h) found; set NODE_HEADERS to their folder');
}

function build(arch, outDir = path.join(root, 'prebuilds', `linux-${arch}`)) {
  const toolchain = ARCHES[arch];
  if (!toolchain) throw new Error(`no Linux prebuild for ${arch} (known: ${Object.keys(ARCHES).join(', ')})`);
  const cxx = `${toolchain.prefix}g++`;
  const cc = `${toolchain.prefix}gcc`;
  const hint = `install ${toolchain.package}`;
  const obj = fs.mkdtempSync(path.join(os.tmpdir(), `mixer-trim-linux-${arch}-`));
  try {
    const common = ['-O2', '-g0', '-fPIC', '-pthread', '-fvisibility=hidden', '-Wall', '-Wextra', '-Werror'];
    const objects = gypSources('pulse').map((source) => {
      const object = path.join(obj, `${path.basename(source, '.cpp')}.o`);
      run(cxx, [...common, '-std=gnu++17', '-fno-exceptions', '-fno-rtti', '-DBUILDING_NODE_EXTENSION',
        '-DNODE_GYP_MODULE_NAME=pulse', '-isystem', nodeHeaders(), '-c', path.join(product, source), '-o', object], hint);
      return object;
    });
    const compat = path.join(obj, 'glibc_compat.o');
    run(cc, [...common, '-std=gnu11', '-c', path.join(__dirname, 'linux', 'glibc_compat.c'), '-o', compat], hint);
    const exportsMap = path.join(obj, 'exports.map');
    fs.writeFileSync(exportsMap, `{ global: ${EXPORTED.join('; ')}; local: *; };\n`);
    fs.mkdirSync(outDir, { recursive: true });
    const target = path.join(outDir, toolchain.file);
    run(cxx, ['-shared', '-o', target, ...objects, compat, '-static-libstdc++', '-static-libgcc', '-pthread',
      ...WRAPPED.map((s) => `-Wl,--wrap=${s}`), `-Wl,--version-script=${exportsMap}`, '-Wl,--exclude-libs,ALL',
      '-Wl,-z,noexecstack', '-Wl,-z,relro', '-Wl,-z,now', '-s',
      // Where glibc 2.28 keeps the pthread and dl functions.
      '-Wl,--no-as-needed', '-l:libpthread.so.0', '-l:libdl.so.2', '-Wl,--as-needed'], hint);
    check(target, arch);
    return target;
  } finally {
    fs.rmSync(obj, { recursive: true, force: true });
  }
}

// The file's problems as a prebuild, read from its headers and dynamic
// symbol table: [] when it loads on every glibc from the floor on.
function problems(file, arch) {
  // The host's objdump reads only its own architecture's files.
  const objdump = `${ARCHES[arch].prefix}objdump`;
  const headers = run(objdump, ['-p', file], 'install binutils');
  const symbols = run(objdump, ['-T', file], 'install binutils');
  const found = [];
  const format = run(objdump, ['-f', file], 'install binutils');
  if (!format.includes(ARCHES[arch].format) || !/\bDYNAMIC\b/.test(format)) found.push(`not an ${arch} file: ${format.trim()}`);
  const needed = [...headers.matchAll(/NEEDED\s+(\S+)/g)].map((m) => m[1]);
  for (const lib of needed) {
    if (!/^(libc|libm|libdl|libpthread|ld-linux[-\w]*)\.so\.\d+$/.test(lib)) found.push(`needs ${lib}`);
  }
  for (const line of symbols.split('\n')) {
    const version = line.match(/\((GLIBC(XX|CXX)?_[\d.]+)\)\s+(\S+)$/) || line.match(/\s(GLIBC(XX|CXX)?_[\d.]+)\s+(\S+)$/);
    if (!version) continue;
    if (version[2]) {
      found.push(`${version[3]} needs ${version[1]}`);
      continue;
    }
    const [major, minor] = version[1].slice('GLIBC_'.length).split('.').map(Number);
    if (major > GLIBC_FLOOR[0] || (major === GLIBC_FLOOR[0] && minor > GLIBC_FLOOR[1])) {
      found.push(`${version[3]} needs ${version[1]}`);
    }
  }
  for (const line of symbols.split('\n')) {
    const undefinedPulse = line.match(/\*UND\*.*\s(pa_\w+)$/);
    if (undefinedPulse) found.push(`${undefinedPulse[1]} is linked, not opened at run time`);
    const defined = line.match(/\s(?:DF|DO)\s+\.\w+\s+\S+\s+(?:\S+\s+)?(\S+)$/);
    if (defined && !EXPORTED.includes(defined[1])) found.push(`exports ${defined[1]}`);
  }
  return found;
}

function check(file, arch) {
  const found = problems(file, arch);
  if (found.length > 0) throw new Error(`${path.relative(root, file)} is not a portable prebuild:\n  ${found.join('\n  ')}`);
}

module.exports = { ARCHES, GLIBC_FLOOR, build, problems };

if (require.main === module) {
  const given = process.argv.slice(2).find((a) => a.startsWith('--arch='));
  const arch = given ? given.slice('--arch='.length) : process.arch;
  try {
    const file = build(arch);
    console.log(`prebuild: ${path.relative(root, file)}`);
  } catch (error) {
    console.error(`build-linux: ${error.message}`);
    process.exit(1);
  }
}
