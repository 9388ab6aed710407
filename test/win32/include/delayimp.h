// Stand-in for delayimp.h: the delay-load helper's notification interface.
// Declared the way mingw-w64 declares it (a non-const hook pointer).
#pragma once

#include <windows.h>

struct DelayLoadProc {
  BOOL fImportByName;
  union {
    LPCSTR szProcName;
    DWORD dwOrdinal;
  };
};

struct DelayLoadInfo {
  DWORD cb;
  const void* pidd;
  FARPROC* ppfn;
  LPCSTR szDll;
  DelayLoadProc dlp;
  HMODULE hmodCur;
  FARPROC pfnCur;
  DWORD dwLastError;
};
typedef DelayLoadInfo* PDelayLoadInfo;

enum {
  dliStartProcessing,
  dliNotePreLoadLibrary,
  dliNotePreGetProcAddress,
  dliFailLoadLib,
  dliFailGetProc,
  dliNoteEndProcessing,
};

typedef FARPROC(WINAPI* PfnDliHook)(unsigned dliNotify, PDelayLoadInfo pdli);

extern "C" PfnDliHook __pfnDliNotifyHook2;
