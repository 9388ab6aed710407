'use strict';
// Where the test builds are: test/build, or the tree that
// MIXERTRIM_TEST_BUILD names (the sanitizer builds, a build for an older
// Node.js). Written for any Node.js.
const path = require('path');

function testBuild(platform) {
  return path.join(process.env.MIXERTRIM_TEST_BUILD || path.join(__dirname, '..', 'build'), platform);
}

module.exports = { testBuild };
