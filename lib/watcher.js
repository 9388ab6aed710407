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

  // One listing at a time; a change during one is looked at after it.
  _refresh() {
    if (this._closed) return;
    if (this._running) {
      this._again = true;
      return;
    }
    this._running = true;
    this._source.list().then((apps) => {
      if (this._closed || same(apps, this._last)) return;
      this._last = apps;
      this.emit('change', apps);
    }, (error) => this._fail(error)).then(() => {
      this._running = false;
      if (this._again) {
        this._again = false;
        this._refresh();
      }
    });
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
