// Stand-in for the delay-load helper library that a Windows module links
// statically: it reads the module's notification hook when it binds an import.
#include "world.h"

namespace {
struct HookRegistration {
  HookRegistration() { win32sim::SetDelayHook(&__pfnDliNotifyHook2); }
} registration;
}  // namespace
