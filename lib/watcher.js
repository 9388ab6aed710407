'use strict';
// watchApps()'s watcher. Written for every Node.js from 12.13 on.
const { EventEmitter } = require('events');
const { outward } = require('./checks');

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Emits 'change' with every App once at the start and whenever the list, a
// volume or a mute changed; 'devices' with every Device once at the start
// and whenever the devices or the default changed; 'error' with a coded
// error once for each spell of failures (and keeps watching), after which
// the first good listing is 'devices' and 'change' even where nothing
// changed; 'close' once closed. On Linux the server's own announcements drive it; elsewhere it
// looks every `interval` ms.
class AppWatcher extends EventEmitter {
  // `source` lists the apps and devices as a Promise of { apps, devices }
  // (or { devices, error } where only the apps failed)
  // and, where the platform has one, watches the system's own announcements.
  constructor(source, options) {
    super();
    const persistent = options.persistent === undefined ? true : Boolean(options.persistent);
    this._source = source;
    this._last = undefined;
    this._devices = undefined;
    this._failing = false;
    this._running = false;
    this._again = false;
    this._closed = false;
    if (source.watch) {
      this._native = source.watch((error) => {
        if (error) this._fail(error);
        else this._refresh();
      }, persistent);
    } else {
      this._timer = setInterval(() => this._refresh(), options.interval);
      if (!persistent) this._timer.unref();
    }
    this._refresh();
  }

  // One failure is told; those that follow it before the next listing that
  // works (the watch's own and the listing's, say) are the same spell.
  _fail(error) {
    if (this._closed || this._failing) return;
    this._failing = true;
    // An app that listens for no error is not stopped by one.
    if (this.listenerCount('error') > 0) this.emit('error', outward(error));
  }

  // One listing at a time; a change during one is looked at after it. The
  // listeners run outside the listing's Promise: one that throws is the
  // app's uncaught exception, as with any EventEmitter, and the watcher goes on.
  _refresh() {
    if (this._closed) return;
    if (this._running) {
      this._again = true;
      return;
    }
    this._running = true;
    this._source.list().then((seen) => process.nextTick(() => this._settled(seen, undefined)),
      (error) => process.nextTick(() => this._settled(undefined, error)));
  }

  // `seen` may hold the devices and, instead of the apps, the error that
  // kept them from being listed.
  _settled(seen, error) {
    this._running = false;
    if (error === undefined && seen.error !== undefined) error = seen.error;
    const ok = error === undefined && !this._closed;
    const known = !this._closed && seen !== undefined && seen.devices !== undefined;
    // The first good listing after a spell of failures is told even where
    // nothing moved, so that whoever showed the error learns it ended.
    const recovered = ok && this._failing;
    const changed = ok && (recovered || !same(seen.apps, this._last));
    const moved = known && (recovered || !same(seen.devices, this._devices));
    if (known) this._devices = seen.devices;
    if (ok) {
      this._failing = false;
      this._last = seen.apps;
    }
    if (this._again) {
      this._again = false;
      this._refresh();
    }
    if (error !== undefined) this._fail(error);
    // Devices first, as a 'change' listener may look up an app's device; each
    // on its own tick, so that a listener that throws keeps neither from the other.
    if (moved) process.nextTick(() => this._closed || this.emit('devices', seen.devices));
    if (changed) process.nextTick(() => this._closed || this.emit('change', seen.apps));
  }

  close() {
    if (this._closed) return;
    this._closed = true;
    if (this._native) this._native.close();
    if (this._timer) clearInterval(this._timer);
    process.nextTick(() => this.emit('close'));
  }

  ref() {
    if (this._native) this._native.ref();
    if (this._timer) this._timer.ref();
    return this;
  }

  unref() {
    if (this._native) this._native.unref();
    if (this._timer) this._timer.unref();
    return this;
  }
}

module.exports = { AppWatcher };
