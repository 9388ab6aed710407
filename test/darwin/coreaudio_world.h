// The stand-in Core Audio world: what the tests set up and read back. Shared
// by the stand-in library and its control addon.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace coreaudiosim {

enum class Settable { kAll, kNone, kChannels };

struct Device {
  std::string uid;
  std::string name;
  bool output = false;  // has streams of that scope
  bool input = false;
  std::optional<float> volume;         // the main element's; nullopt: none
  std::map<uint32_t, float> channels;  // the channels' own volume elements
  std::map<uint32_t, bool> mutes;      // the channels' own mutes
  uint32_t stereo[2] = {1, 2};         // the preferred stereo pair
  std::optional<bool> muted;           // the main element's; nullopt: none
  // kChannels: the main element reads but only the channels are settable.
  Settable settable = Settable::kAll;
  float step = 0;   // a set lands on the nearest multiple; 0: exactly
  int latency = 0;  // ms before a set is read back and its listeners called
  bool defaultOutput = false;
  bool defaultInput = false;
};

struct Process {
  int pid = 0;
  std::string bundle;
  bool running = false;  // output
  bool runningInput = false;
  std::vector<std::string> outputs;  // UIDs, answered at output scope
  std::vector<std::string> inputs;   // and at input scope
};

struct World {
  std::vector<Device> devices;
  std::vector<Process> processes;
  int version = 14;  // below 14: no process objects
  // The next `grows` size queries of a list answer it one element short, as
  // when it grows before the read.
  int grows = 0;
};

void Reset(World world);
// Moves the world and calls the listeners for the difference on a thread
// of the world's own, as Core Audio does; waits until they have returned.
// With `restart`, the audio service restarts first.
void Change(World world, bool restart);
World Current();
size_t Listeners();
std::vector<std::string> Misuse();
// Core Audio strings still held by callers.
long LiveStrings();
// Whether listener calls still wait for the main run loop, and how many have.
bool RunLoopIsMain();
long Held();

}  // namespace coreaudiosim
