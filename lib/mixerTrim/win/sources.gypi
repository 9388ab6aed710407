# The Windows engine's sources, relative to this folder. binding.gyp, the
# mingw-w64 cross-build (tools/build-win-cross.js) and the test build
# (test/CMakeLists.txt) all compile this one list: a file added here is
# compiled by every build, and one left out by none.
{
  'sources': [
    'module.cpp',
    'calls.cpp',
    'watch.cpp',
    'audio_thread.cpp',
    'notifications.cpp',
    'system.cpp',
    'host.cpp',
  ],
}
