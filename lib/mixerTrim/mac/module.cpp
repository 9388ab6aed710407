// coreaudio: the macOS engine, on Node-API so that one build loads in every
// Node.js and Electron, and in workers. It lists every audio device with its
// own level and mute, and from macOS 14 the processes that use audio, sets a
// device's level and mute, and watches, all on a thread of its own over Core
// Audio's documented hardware interface. It links CoreAudio and
// CoreFoundation only, so it loads on every Mac. Its raw functions are the
// rows of calls.cpp's table.
#include <node_api.h>

#include "calls.h"

NAPI_MODULE(NODE_GYP_MODULE_NAME, mixer_trim::mac::Init)
