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

// One App per process from its outputs (each { pid, name, title, device,
// volume, muted }), in the order each process first appears: loud as its
// loudest output, muted when every output is.
function appsOf(outputs) {
  const apps = new Map();
  for (const output of outputs) {
    let app = apps.get(output.pid);
    if (!app) {
      app = { pid: output.pid, name: output.name, title: output.title, volume: 0, muted: true, outputs: [] };
      apps.set(output.pid, app);
    }
    app.outputs.push({ device: output.device, volume: output.volume, muted: output.muted });
    app.volume = Math.max(app.volume, output.volume);
    app.muted = app.muted && output.muted;
  }
  return Array.from(apps.values());
}

// An engine's answer, { devices, streams } (the Linux module's and the
// Windows engine's alike), as the API's Apps and Devices. A stream of id 0 is
// the server's own on Linux, nobody's application (`ownerless`), and System
// Sounds on Windows, an app.
function appsFromOutputs(outputs, { ownerless = false } = {}) {
  const streams = ownerless ? outputs.streams.filter((s) => s.id !== 0) : outputs.streams;
  return appsOf(streams.map((s) => ({
    pid: s.id, name: s.name, title: s.title, device: s.device, volume: s.volume, muted: s.muted,
  })));
}

// A device of an engine's answer as the API's Device; `kind` left out keeps
// every kind.
function devicesFromOutputs(outputs, kind) {
  const all = outputs.devices.map((d) => ({
    id: d.id, name: d.name, kind: d.kind, isDefault: d.isDefault, volume: d.volume, muted: d.muted,
  }));
  return kind === undefined || kind === 'all' ? all : all.filter((d) => d.kind === kind);
}

// The API's device option as an engine takes it: null for every device, a
// string for the one it names.
function deviceArgument(id) {
  return id === undefined ? null : id;
}

// An App of a platform that knows one output per app, with no device and no
// mute of its own.
function singleOutput(pid, name, volume, extra) {
  return Object.assign({ pid, name, title: name, volume, muted: null, outputs: [{ device: null, volume, muted: null }] },
    extra);
}

module.exports = { firstOfEach, appsOf, singleOutput, appsFromOutputs, devicesFromOutputs, deviceArgument };
