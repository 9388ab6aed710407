// The limits both engines share, in one place: how long a call waits for
// the system, and the highest process id. The package's JavaScript bounds
// the Windows engine's Promise forms with the same 5 seconds
// (lib/win32.js), and checks pids against the same range.
#pragma once

#include <chrono>

namespace mixer_trim {
namespace common {

// A call waits no longer than this for its answer.
constexpr std::chrono::milliseconds kCallTimeout{5000};

// Process ids of both systems are 32-bit.
constexpr double kMaxPid = 4294967295.0;

}  // namespace common
}  // namespace mixer_trim
