'use strict';
// The Electron helper. Written for every Node.js from 12.13 on.
const { checkMetrics } = require('./checks');

// The pid of the process that plays an Electron app's sound: Chromium's
// audio service utility process, from app.getAppMetrics(). null when the
// metrics show none (the service may then run inside the main process).
function audioServicePid(metrics) {
  checkMetrics(metrics);
  const audio = metrics.find((m) => m && m.type === 'Utility' &&
    (m.serviceName === 'audio.mojom.AudioService' || m.name === 'Audio Service'));
  return audio && typeof audio.pid === 'number' ? audio.pid : null;
}

module.exports = { audioServicePid };
