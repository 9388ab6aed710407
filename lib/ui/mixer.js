'use strict';
// The page of `mixer-trim ui`: rows of apps and devices from the server's
// events, and each change sent back as a POST of JSON. No framework, and
// nothing from the network.
(function () {
  let maxVolume = 1;
  const sections = {
    playing: document.getElementById('playing'),
    outputs: document.getElementById('outputs'),
    recording: document.getElementById('recording'),
    inputs: document.getElementById('inputs'),
  };
  const status = document.getElementById('status');

  function post(route, body, row) {
    const error = row.querySelector('.error');
    return fetch(route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then((res) => (res.ok ? null : res.json().then((answer) => answer.error, () => res.statusText)))
      .then((message) => { error.textContent = message || ''; },
        (failure) => { error.textContent = String(failure.message || failure); });
  }

  // A row's slider, mute button and meter; `send(kind, value)` makes the change.
  function makeRow(attrs, label, detail) {
    const row = document.createElement('div');
    row.className = 'row';
    for (const [key, value] of Object.entries(attrs)) row.setAttribute(key, value);
    const who = document.createElement('div');
    who.className = 'who';
    const name = document.createElement('span');
    const small = document.createElement('small');
    who.append(name, ' ', small);
    const slider = document.createElement('input');
    slider.type = 'range';
    slider.name = 'volume';
    slider.min = '0';
    slider.step = '0.01';
    const mute = document.createElement('button');
    mute.type = 'button';
    mute.name = 'mute';
    const meter = document.createElement('meter');
    meter.setAttribute('name', 'peak');
    meter.min = 0;
    meter.max = 1;
    meter.value = 0;
    const error = document.createElement('span');
    error.className = 'error';
    error.setAttribute('role', 'alert');
    row.append(who, slider, mute, meter, error);
    row.update = (text, sub, volume, muted) => {
      name.textContent = text;
      small.textContent = sub;
      slider.max = String(maxVolume);
      slider.setAttribute('aria-label', `Volume of ${text}`);
      mute.setAttribute('aria-label', `Mute ${text}`);
      meter.setAttribute('aria-label', `Level of ${text}`);
      slider.disabled = volume === null;
      // Not while the user moves it.
      if (volume !== null && !row.dragging) slider.value = String(volume);
      mute.disabled = muted === null;
      mute.setAttribute('aria-pressed', String(muted === true));
      mute.textContent = muted ? 'Unmute' : 'Mute';
    };
    row.slider = slider;
    row.mute = mute;
    row.meter = meter;
    row.dragging = false;
    slider.addEventListener('pointerdown', () => { row.dragging = true; });
    slider.addEventListener('pointerup', () => { row.dragging = false; });
    slider.addEventListener('blur', () => { row.dragging = false; });
    let pending = null;
    slider.addEventListener('input', () => {
      // At most one change a frame while it moves.
      if (pending) return;
      pending = requestAnimationFrame(() => {
        pending = null;
        row.send('volume', Number(slider.value));
      });
    });
    slider.addEventListener('change', () => row.send('volume', Number(slider.value)));
    mute.addEventListener('click', () => row.send('muted', mute.getAttribute('aria-pressed') !== 'true'));
    return row;
  }

  // Keeps one row per key in `box`, in the order given, and drops the rest.
  function sync(box, items, keyOf, make, update, empty) {
    const seen = new Set();
    let previous = null;
    for (const item of items) {
      const key = keyOf(item);
      seen.add(key);
      let row = box.querySelector(`[data-key="${CSS.escape(key)}"]`);
      if (!row) row = make(item, key);
      update(row, item);
      if (row.previousElementSibling !== previous || row.parentNode !== box) {
        if (previous) previous.after(row);
        else box.prepend(row);
      }
      previous = row;
    }
    for (const row of Array.from(box.querySelectorAll('.row'))) {
      if (!seen.has(row.getAttribute('data-key'))) row.remove();
    }
    let note = box.querySelector('.empty');
    if (items.length === 0 && !note) {
      note = document.createElement('p');
      note.className = 'empty';
      note.textContent = empty;
      box.append(note);
    } else if (items.length > 0 && note) {
      note.remove();
    }
  }

  function appRows(box, apps, kind) {
    const streams = (app) => (kind === 'input' ? app.inputs : app.outputs);
    const loudest = (list) => list.reduce((v, s) => (s.volume === null ? v : Math.max(v === null ? 0 : v, s.volume)), null);
    const mutedOf = (list) => (list.some((s) => s.muted === null) ? null : list.every((s) => s.muted));
    sync(box, apps.filter((a) => streams(a).length > 0), (a) => `${kind}:${a.pid}`, (app, key) => {
      const attrs = { 'data-key': key, 'data-pid': String(app.pid) };
      if (kind === 'input') attrs['data-kind'] = 'input';
      const row = makeRow(attrs);
      row.send = (what, value) => {
        const body = { pid: app.pid, [what]: value };
        if (kind === 'input') body.kind = 'input';
        return post(what === 'volume' ? '/api/app-volume' : '/api/app-mute', body, row);
      };
      return row;
    }, (row, app) => {
      const list = streams(app);
      row.update(app.title, app.title === app.name ? `pid ${app.pid}` : `${app.name}, pid ${app.pid}`,
        loudest(list), mutedOf(list));
    }, kind === 'input' ? 'Nothing records.' : 'Nothing plays.');
  }

  function deviceRows(box, devices, kind) {
    sync(box, devices.filter((d) => d.kind === kind), (d) => `${kind}:${d.id}`, (device, key) => {
      const row = makeRow({ 'data-key': key, 'data-device': device.id, 'data-kind': kind });
      row.send = (what, value) => post(what === 'volume' ? '/api/device-volume' : '/api/device-mute',
        { id: device.id, kind, [what]: value }, row);
      return row;
    }, (row, device) => {
      row.update(device.name, device.isDefault ? 'default' : '', device.volume, device.muted);
      row.classList.toggle('is-default', device.isDefault);
    }, `No ${kind} devices.`);
  }

  const events = new EventSource('events');
  events.addEventListener('hello', (event) => {
    maxVolume = JSON.parse(event.data).maxVolume;
    status.textContent = 'Live';
  });
  events.addEventListener('apps', (event) => {
    const apps = JSON.parse(event.data);
    appRows(sections.playing, apps, 'output');
    appRows(sections.recording, apps, 'input');
  });
  events.addEventListener('devices', (event) => {
    const devices = JSON.parse(event.data);
    deviceRows(sections.outputs, devices, 'output');
    deviceRows(sections.inputs, devices, 'input');
  });
  events.addEventListener('failure', (event) => {
    status.textContent = JSON.parse(event.data).error;
  });
  events.addEventListener('peaks', (event) => {
    const peaks = JSON.parse(event.data);
    const loud = new Map();
    for (const { pid, peak } of peaks.apps) loud.set(pid, Math.max(loud.get(pid) || 0, peak));
    for (const row of sections.playing.querySelectorAll('.row')) {
      row.meter.value = loud.get(Number(row.getAttribute('data-pid'))) || 0;
    }
    for (const { id, kind, peak } of peaks.devices) {
      const box = kind === 'input' ? sections.inputs : sections.outputs;
      const row = box.querySelector(`[data-device="${CSS.escape(id)}"]`);
      if (row) row.meter.value = peak;
    }
  });
  events.addEventListener('error', () => { status.textContent = 'Disconnected: is mixer-trim ui still running?'; });
}());
