'use strict';
// For development scripts that use what older Node.js releases lack: says so
// and exits, instead of failing on the first newer call. Written for any
// Node.js.
module.exports = function needsNode(major, what) {
  const running = Number(process.versions.node.split('.')[0]);
  if (running >= major) return;
  process.stderr.write(`${what} needs Node.js ${major} or later; this is ${process.version}.\n`);
  process.exit(1);
};
