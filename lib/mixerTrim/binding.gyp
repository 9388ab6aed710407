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
      }],
    }],
  ],
}
