# The entry that node-gyp, @electron/rebuild and prebuildify look for. The
# modules' targets live in lib/mixerTrim/binding.gyp; this builds the one of
# the platform and copies it to lib/mixerTrim/build/Release, where index.js
# finds a local build.
{
  'variables': {
    'module%': '',
    'conditions': [
      ['OS=="win"', {'module%': 'mixerTrim'}],
      ['OS=="mac"', {'module%': 'volume'}],
      ['OS=="linux"', {'module%': 'pulse'}],
    ],
  },
  'targets': [{
    'target_name': 'mixer_trim',
    'type': 'none',
    # node-gyp would add its own delay-load hook's source to every target;
    # this one builds nothing, and the module carries a hook of its own.
    'win_delay_load_hook': 'false',
    'conditions': [
      ['module!=""', {
        'dependencies': ['lib/mixerTrim/binding.gyp:<(module)'],
      }],
      # The Windows engine beside mixerTrim.
      ['OS=="win"', {
        'dependencies': ['lib/mixerTrim/binding.gyp:winaudio'],
      }],
      # The macOS engine beside volume.
      ['OS=="mac"', {
        'dependencies': ['lib/mixerTrim/binding.gyp:coreaudio'],
        'copies': [{
          'destination': 'lib/mixerTrim/build/Release',
          'files': ['<(PRODUCT_DIR)/coreaudio.node'],
        }],
      }],
      ['module!="" and OS!="win"', {
        'copies': [{
          'destination': 'lib/mixerTrim/build/Release',
          'files': ['<(PRODUCT_DIR)/<(module).node'],
        }],
      }],
      # gyp's copy step for Visual Studio sets ERRORLEVEL to 0 before it tests
      # it, which hides the real status: a failed copy would pass and leave a
      # stale module or none. The engine's copy stops the command when it
      # fails; mixerTrim's is the command's last, so its status is the build's.
      ['OS=="win"', {
        'msvs_postbuild': 'if not exist "<(module_root_dir)\\lib\\mixerTrim\\build\\Release" '
          'mkdir "<(module_root_dir)\\lib\\mixerTrim\\build\\Release"\r\n'
          'copy /Y "$(OutDir)winaudio.node" "<(module_root_dir)\\lib\\mixerTrim\\build\\Release\\winaudio.node"\r\n'
          'if errorlevel 1 exit /b 1\r\n'
          'copy /Y "$(OutDir)<(module).node" "<(module_root_dir)\\lib\\mixerTrim\\build\\Release\\<(module).node"',
      }],
    ],
  }],
}
