// The macOS engine's system side: the audio devices, their own levels and
// mutes, the defaults and (from macOS 14) the processes that use audio,
// read and set through Core Audio's hardware interface. Plain C++, no
// Node-API types; every call runs on the engine's thread.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mixer_trim {
namespace mac {

// One device in one direction: a device with output and input streams is
// listed once as each.
struct DeviceEntry {
  AudioObjectID object;
  std::string uid;
  std::string name;
  bool input;
  bool is_default;
  bool has_volume;
  float volume;
  bool has_mute;
  bool muted;
};

// Every device with streams of each scope, the outputs first; a device whose
// UID cannot be read is left out.
OSStatus ListDevices(std::vector<DeviceEntry>* devices);

struct ProcessEntry {
  int32_t pid;
  std::string bundle;
  // Whether it plays, and whether it records.
  bool running;
  bool running_input;
  // The UIDs of the devices it plays on (output scope) and records from
  // (input scope).
  std::vector<std::string> devices;
  std::vector<std::string> inputs;
};

// The processes that use audio; `supported` is false before macOS 14, where
// the system has no process objects.
OSStatus ListProcesses(bool* supported, std::vector<ProcessEntry>* processes);

// A device's own level (the louder of its stereo pair becomes `level`, the
// other keeps their ratio) or mute. `count` is 1 when it was set, 0 when no device
// of that direction has the UID.
struct DeviceChange {
  std::string uid;
  bool input;
  bool is_mute;
  float level;
  bool muted;
};
OSStatus ApplyDeviceChange(const DeviceChange& change, uint32_t* count);

// Makes the device of that UID (with streams of that scope) the system's
// default output or input; `count` is 1 when it did, 0 when no device of
// that direction has the UID.
OSStatus SetDefaultDevice(const std::string& uid, bool input, uint32_t* count);

// The properties whose change the engine listens for on a device: its
// controls, and what tells that their layout changed.
std::vector<AudioObjectPropertyAddress> DeviceProperties(AudioObjectID device);

// The same on a process object: whether it runs, and its devices.
std::vector<AudioObjectPropertyAddress> ProcessProperties();

// The ids of a list property: the devices, the process objects. A list
// that grows between the size and the read is read again.
OSStatus ReadIds(AudioObjectID object, const AudioObjectPropertyAddress& address, std::vector<AudioObjectID>* out);

// Core Audio's status as text: its four characters where it has them.
std::string StatusText(OSStatus status);

}  // namespace mac
}  // namespace mixer_trim
