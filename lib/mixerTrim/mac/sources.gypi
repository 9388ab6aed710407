# The macOS engine's sources, relative to this folder. binding.gyp and the
# test build (test/CMakeLists.txt) compile this one list.
{
  'sources': [
    'module.cpp',
    'calls.cpp',
    'audio_thread.cpp',
    'system.cpp',
  ],
}
