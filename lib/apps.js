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

module.exports = { firstOfEach };
