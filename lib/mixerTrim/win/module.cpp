// winaudio: the Windows engine, on Node-API so that one build loads in every
// Node.js and Electron, and in workers. It lists every active render
// endpoint and the sessions on each, and sets the level or the mute of a
// process's sessions, all on a thread of its own in the multithreaded
// apartment; the package's API is built on it, and mixerTrim keeps the raw
// functions. Its raw functions are the rows of calls.cpp's table.
#include <node_api.h>

#include "calls.h"

NAPI_MODULE(NODE_GYP_MODULE_NAME, mixer_trim::win::Init)
