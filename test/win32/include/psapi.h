// Stand-in for psapi.h: the process image name query that kernel32 exports.
#pragma once

#include <windows.h>

extern "C" DWORD WINAPI K32GetProcessImageFileNameA(HANDLE hProcess, LPSTR lpImageFileName, DWORD nSize);
