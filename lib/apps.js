'use strict';
// What the platform adapters share in making Apps of a module's entries.
// Written for every Node.js from 12.13 on.

// The first entry of each process, in the module's order.
function firstOfEach(entries, pidOf) {
  const seen = new Set();
  return entries.filter((entry) => {
    const pid = pidOf(entry);
    if (seen.has(pid)) return false;
    seen.add(pid);
    return true;
  });
}

// The API's device option as an engine takes it: null for every device, a
// string for the one it names.
function deviceArgument(id) {
  return id === undefined ? null : id;
}

// An App of a platform that knows one output per app, with no device and no
// mute of its own, nothing that records and no stream ids.
function singleOutput(pid, name, volume, extra) {
  return Object.assign({
    pid, name, title: name, volume, muted: null, outputs: [{ device: null, volume, muted: null, id: null, name: null }],
    inputs: [], path: null, icon: null,
  }, extra);
}

module.exports = { firstOfEach, singleOutput, deviceArgument };
