// Stand-in for propsys.h and propidl.h: the property store of a device and
// the variant it answers in.
#pragma once

#include <windows.h>

#include <cstring>

typedef unsigned short VARTYPE;
enum VARENUM { VT_EMPTY = 0, VT_LPWSTR = 31 };

struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LPWSTR pwszVal;
    ULONG ulVal;
  };
};

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
typedef const PROPERTYKEY& REFPROPERTYKEY;

#define STGM_READ 0x00000000L

inline void PropVariantInit(PROPVARIANT* value) { std::memset(value, 0, sizeof *value); }

extern "C" {
HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar);
}

struct IPropertyStore : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* cProps) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY* pkey) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
};
