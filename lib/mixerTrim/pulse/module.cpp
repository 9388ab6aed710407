// pulse: per-application volume on Linux over PulseAudio (and PipeWire's
// PulseAudio server), with the Windows module's script surface:
// getProcesses() lists the playback streams of the default sink as
// { name, value, id }, and setVolume(pid, level) sets the level of every
// stream of that process on it. Beside them: Promise forms that never wait on
// the script thread, and watch(), which reports changes that the server
// announces. Its raw functions are the rows of calls.cpp's table; see
// docs/development.md for where each concern lives.
#include <node_api.h>

#include "calls.h"

NAPI_MODULE(NODE_GYP_MODULE_NAME, mixer_trim::Init)
