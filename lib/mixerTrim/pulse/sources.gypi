# The Linux module's sources, relative to this folder. binding.gyp, the
# release's Linux build (scripts/build-linux.js) and the test build
# (test/CMakeLists.txt) all compile this one list.
{
  'sources': [
    'module.cpp',
    'calls.cpp',
    'watch.cpp',
    'connection_thread.cpp',
    'connection.cpp',
    'stream.cpp',
    'owners.cpp',
    'meters.cpp',
    'libpulse.cpp',
  ],
}
