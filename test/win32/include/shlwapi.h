// Stand-in for shlwapi.h: resolving a resource reference ("@file,-id").
#pragma once

#include <windows.h>

extern "C" {
HRESULT WINAPI SHLoadIndirectString(LPCWSTR pszSource, LPWSTR pszOutBuf, UINT cchOutBuf, void** ppvReserved);
}
