'use strict';
// The cause of a failed build of the native module, in a few words, for the
// install step to show and the loader to repeat. Written for every Node.js
// from 12.13 on.

function list(words) {
  return words.length < 2 ? words.join('') : `${words.slice(0, -1).join(', ')} or ${words[words.length - 1]}`;
}

// `output` is what node-gyp and the compiler printed; `found` says which
// tools were on PATH.
function buildFailure(output, { spawnError, compiler = true, make = true, python = true, platform = process.platform } = {}) {
  if (spawnError) return `node-gyp could not be run (${spawnError.message})`;
  const missing = [];
  if (!compiler) missing.push('C++ compiler');
  if (!make && platform !== 'win32') missing.push('make');
  if (!python) missing.push('Python');
  const says = (pattern) => pattern.test(output);
  const toolMissing = says(/find Python|Could not find any Python/i) || says(/not found: make/) ||
    says(/\b(c\+\+|g\+\+|clang\+\+|cc|gcc)\b:? (command )?not found/i) ||
    says(/\b(c\+\+|g\+\+|clang\+\+)\b: No such file or directory/);
  if (toolMissing && missing.length > 0) return `no ${list(missing)} on PATH`;
  if (says(/pulse\/pulseaudio\.h/)) {
    return 'libpulse headers missing (Debian and Ubuntu: libpulse-dev; Fedora: pulseaudio-libs-devel)';
  }
  const download = /(download|tarball|headers|https?:\/\/)/i;
  const network = /\b(404|ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|FetchError|self.signed|certificate)\b/;
  if (output.split('\n').some((line) => /gyp ERR!/.test(line) && download.test(line) && network.test(line))) {
    return 'Node.js headers could not be downloaded; set npm_config_nodedir to the folder Node.js was installed to ' +
      '(the one whose include/node holds node.h)';
  }
  if (missing.length > 0) return `no ${list(missing)} on PATH`;
  const first = output.split('\n').find((line) => /\berror\b/i.test(line) && !/^gyp (ERR|info)/.test(line));
  return first ? `the build failed: ${first.trim().slice(0, 300)}` : 'the build failed (see the install step\'s output)';
}

module.exports = { buildFailure };
