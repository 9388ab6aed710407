// Opens libpulse and resolves the functions the module calls (libpulse.h).
#define MIXER_TRIM_LIBPULSE_LOADER
#include "libpulse.h"

#include <dlfcn.h>

namespace mixer_trim {
namespace libpulse {

Table table;

namespace {

// What the first look found: empty when the table is complete.
std::string Open() {
  // Local: its symbols must not stand in for another copy the host loaded.
  void* library = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    return std::string(kSoname) + " could not be loaded (" + (error != nullptr ? error : "not found") +
           "); install the PulseAudio client library (Debian and Ubuntu: libpulse0; Fedora: pulseaudio-libs; "
           "Arch: libpulse)";
  }
  Table found{};
#define MIXER_TRIM_PULSE_RESOLVE(name)                                        \
  found.name = reinterpret_cast<decltype(found.name)>(dlsym(library, #name)); \
  if (found.name == nullptr) return std::string(kSoname) + " has no " #name "; it is older than this module needs"
  MIXER_TRIM_PULSE_FUNCTIONS(MIXER_TRIM_PULSE_RESOLVE)
#undef MIXER_TRIM_PULSE_RESOLVE
  table = found;
  return std::string();
}

}  // namespace

bool Load(std::string* why) {
  // A thread-safe one-time look; the library stays open for the process.
  static const std::string failure = Open();
  if (why != nullptr) *why = failure;
  return failure.empty();
}

}  // namespace libpulse
}  // namespace mixer_trim
