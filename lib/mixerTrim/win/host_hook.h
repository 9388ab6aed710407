// The delay-load hook of both Windows modules: their host's functions are
// imported from "node.exe", and this hands the loader whatever executable
// hosts the module instead (electron.exe, a renamed app). Header-only, and
// included by exactly one source of each module, since it defines the
// loader's hook pointer.
#pragma once

#include <windows.h>

#include <delayimp.h>

namespace {

bool IsHostLibrary(const char* name) {
  static constexpr char kHost[] = "node.exe";
  for (size_t i = 0;; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHost[i]) return false;
    if (c == '\0') return true;
  }
}

FARPROC WINAPI HostModuleHook(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr || !IsHostLibrary(info->szDll))
    return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
}

}  // namespace

// MSVC's delayimp.h declares the hook pointer const, mingw-w64's does not.
#if defined(_MSC_VER)
extern "C" const PfnDliHook __pfnDliNotifyHook2 = HostModuleHook;
#else
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = HostModuleHook;
}
#endif
