// What the stand-in Volume framework lets the tests see.
#pragma once

#include <string>
#include <vector>

namespace framework {
long LiveInstances();
std::vector<std::string> TakeMessages();  // the messages since the last call, oldest first
}  // namespace framework
