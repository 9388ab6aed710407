// What the Windows engine's system side shares: the interface identifiers
// and the holders, which mixertrim.cpp includes too, and the status rule.
#pragma once

#include <windows.h>

#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <string>

#include "holders.h"
#include "identifiers.h"

namespace mixer_trim {
namespace win {

// Returns the status of a call that failed.
#define RETURN_IF_FAILED(call)           \
  do {                                   \
    const HRESULT status_ = (call);      \
    if (FAILED(status_)) return status_; \
  } while (0)

}  // namespace win
}  // namespace mixer_trim
