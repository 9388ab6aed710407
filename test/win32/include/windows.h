// Stand-in for the Windows SDK's windows.h: the types, constants and kernel
// calls the module uses, with the SDK's names and values. Text is 16-bit on
// Windows; here every wchar_t carries one UTF-16 code unit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define WINAPI
#define STDMETHODCALLTYPE

// Gives the module and sim.cpp one set of platform types, constants and kernel calls. Fixed-width
// integers keep HRESULT and DWORD at 32 bits even where long has 64. Errors travel two ways: an
// HRESULT carries its own status, while many kernel calls return null, FALSE or 0 and may leave a
// reason in GetLastError, kept per thread. objbase.h is included last, after the names above are
// declared.
typedef int32_t HRESULT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int BOOL;
typedef unsigned int UINT;
typedef unsigned int UINT32;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BOOL* LPBOOL;
typedef void* HANDLE;
typedef struct HINSTANCE__* HMODULE;
typedef intptr_t(WINAPI* FARPROC)();

#define TRUE 1
#define FALSE 0

#define S_OK ((HRESULT)0)
// A success code other than S_OK: SUCCEEDED accepts it. CoInitializeEx returns it for a repeated
// call, which still needs its own CoUninitialize.
#define S_FALSE ((HRESULT)1)
// The cast matters where long has 64 bits: 0x80004001L is positive there, and only as a 32-bit
// HRESULT does it become -2147467263, which FAILED recognises.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_NOTFOUND ((HRESULT)0x80070490L)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000

#define CP_ACP 0
#define CP_UTF8 65001

#define PROCESS_VM_READ 0x0010
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000

// Shares its number space with real exit codes, so a process that exited with 259 looks as if it
// were still running.
#define STILL_ACTIVE 259L
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_PARAMETER 87L

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED 0xFFFFFFFF

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
// A pointer, unlike REFIID, so that an event context can be null.
typedef const GUID* LPCGUID;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef UINT* PUINT;

extern "C" {
// lpdwSize goes in as the capacity with the terminator and comes out as the length without it: a
// path of 10 units needs 11 and reports 10.
BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize);
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
BOOL WINAPI CloseHandle(HANDLE hObject);
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);
// With bManualReset FALSE, a successful wait clears the signal, so one SetEvent releases one
// waiter; with TRUE it stays set.
HANDLE WINAPI CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// A length of -1 includes the terminator: "ab" gives 3 units, but an explicit 2 gives 2 with no
// terminator. A cchWideChar of 0 writes nothing and returns the size needed.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
// Returns the length without the terminator, or 0 when there is no text or the buffer is too
// small. System texts in sim.cpp end in a line break that the caller may need to trim.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list* Arguments);
}

#include <objbase.h>
