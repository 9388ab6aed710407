'use strict';
// The sources of a native module as its sources.gypi lists them (the one
// list binding.gyp includes), relative to lib/mixerTrim/. Read here for the
// builds that are not gyp's: the mingw-w64 cross-build and the release's
// Linux build. Written for any Node.js.
const fs = require('fs');
const path = require('path');

const product = path.join(__dirname, '..', 'lib', 'mixerTrim');

// `folder` is the module's folder below lib/mixerTrim ('win', 'pulse'), in
// `root` (another copy of lib/mixerTrim) when given.
function gypSources(folder, root = product) {
  const file = path.join(root, folder, 'sources.gypi');
  const text = fs.readFileSync(file, 'utf8').replace(/#.*$/gm, '');
  const list = text.match(/'sources'\s*:\s*\[([^\]]*)\]/);
  if (!list) throw new Error(`${file} has no 'sources' list`);
  const sources = [...list[1].matchAll(/'([^']+)'/g)].map((m) => `${folder}/${m[1]}`);
  if (sources.length === 0) throw new Error(`${file} lists no sources`);
  return sources;
}

module.exports = { gypSources };
