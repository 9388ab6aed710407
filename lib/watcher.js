'use strict';
// watchApps()'s watcher. Written for every Node.js from 12.13 on.
const { EventEmitter } = require('events');
const { outward } = require('./checks');

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Emits 'change' with every App once at the start and whenever the list or a
// volume changed, 'error' with a coded error (and keeps watching), 'close'
// once closed. On Linux the server's own announcements drive it; elsewhere it
// looks every `interval` ms.
class AppWatcher extends EventEmitter {
  // `source` lists the apps as a Promise and, where the platform has one,
  // watches the system's own announcements.
  constructor(source, options) {
    super();
    const persistent = options.persistent === undefined ? true : Boolean(options.persistent);
    this._source = source;
    this._last = undefined;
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

  _fail(error) {
    // An app that listens for no error is not stopped by one.
    if (!this._closed && this.listenerCount('error') > 0) this.emit('error', outward(error));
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
    this._source.list().then((apps) => process.nextTick(() => this._settled(apps, undefined)),
      (error) => process.nextTick(() => this._settled(undefined, error)));
  }

  _settled(apps, error) {
    this._running = false;
    const changed = error === undefined && !this._closed && !same(apps, this._last);
    if (changed) this._last = apps;
    if (this._again) {
      this._again = false;
      this._refresh();
    }
    if (error !== undefined) this._fail(error);
    else if (changed) this.emit('change', apps);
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
