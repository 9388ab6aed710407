'use strict';
// Apps as the tests that predate the recording streams compare them: what
// an App told before it gained inputs, a path, an icon and stream ids.
// Written for any Node.js.
const plain = ({ device, volume, muted }) => ({ device, volume, muted });

function documented(apps) {
  return apps.map((app) => {
    const { inputs, path, icon, outputs, ...rest } = app; // eslint-disable-line no-unused-vars
    return { ...rest, outputs: outputs.map(plain) };
  });
}

module.exports = { documented, plain };
