{
  'targets': [],
  'conditions': [
    ['OS=="win"', {
      'targets': [{
        'target_name': 'mixerTrim',
        'sources': ['mixertrim.cpp'],
        # The module binds to its host through its own delay-load hook.
        'win_delay_load_hook': 'false',
        'defines!': ['_HAS_EXCEPTIONS=0'],
        'defines': ['_HAS_EXCEPTIONS=1', 'NOMINMAX'],
        'libraries!': [
          '-luser32.lib', '-lgdi32.lib', '-lwinspool.lib', '-lcomdlg32.lib',
          '-ladvapi32.lib', '-lshell32.lib', '-loleaut32.lib', '-luuid.lib',
          '-lodbc32.lib',
        ],
        'libraries': ['-lkernel32.lib', '-lole32.lib', '-ldelayimp.lib'],
        'msvs_settings': {
          'VCCLCompilerTool': {'ExceptionHandling': 1},
          'VCLinkerTool': {'DelayLoadDLLs': ['node.exe']},
        },
      }, {
        # The engine: Node-API 4, one build for every Node.js and Electron.
        'target_name': 'winaudio',
        # Its sources: the one list that every build reads.
        'includes': ['win/sources.gypi'],
        # It binds to its host through its own delay-load hook (win/host.cpp).
        'win_delay_load_hook': 'false',
        'defines!': ['_HAS_EXCEPTIONS=0'],
        'defines': ['_HAS_EXCEPTIONS=1', 'NOMINMAX', 'NAPI_VERSION=4'],
        'libraries!': [
          '-luser32.lib', '-lgdi32.lib', '-lwinspool.lib', '-lcomdlg32.lib',
          '-ladvapi32.lib', '-lshell32.lib', '-loleaut32.lib', '-luuid.lib',
          '-lodbc32.lib',
        ],
        'libraries': ['-lkernel32.lib', '-lole32.lib', '-lshlwapi.lib', '-lversion.lib', '-ldelayimp.lib'],
        'msvs_settings': {
          'VCCLCompilerTool': {'ExceptionHandling': 1},
          'VCLinkerTool': {'DelayLoadDLLs': ['node.exe']},
        },
      }],
    }],
    ['OS=="mac"', {
      'targets': [{
        # The engine: Node-API 4, one build for every Node.js and Electron,
        # over Core Audio's hardware interface; it links CoreAudio and
        # CoreFoundation only, so it loads on every Mac.
        'target_name': 'coreaudio',
        'includes': ['mac/sources.gypi'],
        'defines': ['NAPI_VERSION=4'],
        'link_settings': {
          'libraries': [
            '$(SDKROOT)/System/Library/Frameworks/CoreAudio.framework',
            '$(SDKROOT)/System/Library/Frameworks/CoreFoundation.framework',
          ],
        },
        'xcode_settings': {
          'MACOSX_DEPLOYMENT_TARGET': '10.13',
          'CLANG_CXX_LANGUAGE_STANDARD': 'c++17',
          'GCC_ENABLE_CPP_EXCEPTIONS': 'YES',
        },
      }, {
        'target_name': 'volume',
        'sources': ['volume.mm'],
        # Assertions check every Node-API status, so they stay in every build.
        'defines!': ['NDEBUG'],
        # Frameworks as paths, which every gyp generator turns into a real
        # framework reference (Xcode included) and make into -framework with
        # its search folder. Volume is linked by its install name,
        # @rpath/Volume.framework/Versions/A/Volume.
        'mac_framework_dirs': ['/Library/Frameworks'],
        'link_settings': {
          'libraries': [
            '$(SDKROOT)/System/Library/Frameworks/Foundation.framework',
            '/Library/Frameworks/Volume.framework',
          ],
        },
        'xcode_settings': {
          'MACOSX_DEPLOYMENT_TARGET': '10.10',
          'CLANG_CXX_LANGUAGE_STANDARD': 'c++17',
          'CLANG_ENABLE_OBJC_ARC': 'NO',
          'GCC_ENABLE_CPP_EXCEPTIONS': 'NO',
          'OTHER_LDFLAGS': ['-Wl,-rpath,/Library/Frameworks'],
        },
      }],
    }],
    ['OS=="linux"', {
      'targets': [{
        'target_name': 'pulse',
        # Its sources: the one list that every build reads.
        'includes': ['pulse/sources.gypi'],
        # libpulse is opened at run time (pulse/libpulse.cpp); only its headers are needed.
        'libraries': ['-ldl'],
      }],
    }],
  ],
}
