// The stand-in Core Audio world: what the tests set up and read back. Shared
// by the stand-in library and its control addon.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace coreaudiosim {

struct Device {
  std::string uid;
  std::string name;
  bool output = false;  // has streams of that scope
  bool input = false;
  std::optional<float> volume;  // nullopt: no level control
  std::optional<bool> muted;    // nullopt: no mute
  bool settable = true;
  bool defaultOutput = false;
  bool defaultInput = false;
};

struct Process {
  int pid = 0;
  std::string bundle;
  bool running = false;
  std::vector<std::string> devices;  // UIDs
};

struct World {
  std::vector<Device> devices;
  std::vector<Process> processes;
  int version = 14;  // below 14: no process objects
};

void Reset(World world);
// Moves the world and calls the listeners for the difference on a thread
// of the world's own, as Core Audio does; waits until they have returned.
void Change(World world);
World Current();
size_t Listeners();
std::vector<std::string> Misuse();
// Core Audio strings still held by callers.
long LiveStrings();

}  // namespace coreaudiosim
