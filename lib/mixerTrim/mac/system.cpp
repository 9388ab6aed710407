// The macOS engine's Core Audio side. Every CFString Core Audio hands out is
// released on every way out.
#include "system.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdio>

namespace mixer_trim {
namespace mac {
namespace {

// The process objects' properties, from macOS 14: their own values, so that
// the engine builds with older SDKs too.
constexpr AudioObjectPropertySelector kProcessObjectList = 0x70727323;     // 'prs#'
constexpr AudioObjectPropertySelector kProcessPid = 0x70706964;            // 'ppid'
constexpr AudioObjectPropertySelector kProcessBundle = 0x70626964;         // 'pbid'
constexpr AudioObjectPropertySelector kProcessDevices = 0x70647623;        // 'pdv#'
constexpr AudioObjectPropertySelector kProcessRunningOutput = 0x7069726F;  // 'piro'
constexpr AudioObjectPropertySelector kProcessRunningInput = 0x70697269;   // 'piri'
constexpr AudioObjectPropertySelector kProcessRunning = 0x7069723F;        // 'pir?'

// The defaults fit properties of the system object and of processes; a device's streams, level and
// mute need the input or output scope passed.
AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                   AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
  return AudioObjectPropertyAddress{selector, scope, element};
}

// A CFString Core Audio handed over, released when it goes.
class Text {
 public:
  Text() = default;
  // A copy would release the same string a second time.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() {
    if (string_ != nullptr) CFRelease(string_);
  }
  // Takes the string as an out parameter. Use each Text for one read only: a second would
  // overwrite the first string without releasing it.
  CFStringRef* Put() { return &string_; }
  std::string Utf8() const {
    if (string_ == nullptr) return std::string();
    // The direct pointer is a shortcut that CFString may refuse for any string, so null here is no
    // error and the copy below takes over. The bytes are copied into the result before the string
    // is released.
    if (const char* direct = CFStringGetCStringPtr(string_, kCFStringEncodingUTF8)) return direct;
    // Room for the worst case plus the closing zero: at three bytes for each UTF-16 unit, a name
    // of 5 units needs 15 + 1 = 16.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string_), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<size_t>(size));
    if (!CFStringGetCString(string_, buffer.data(), size, kCFStringEncodingUTF8)) return std::string();
    return std::string(buffer.data());
  }

 private:
  CFStringRef string_ = nullptr;
};

// `out` is written only on success, so a caller's earlier text survives a failed read.
OSStatus ReadText(AudioObjectID object, AudioObjectPropertySelector selector, std::string* out) {
  const AudioObjectPropertyAddress address = Address(selector);
  Text text;
  UInt32 size = sizeof(CFStringRef);
  const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, text.Put());
  if (status == kAudioHardwareNoError) *out = text.Utf8();
  return status;
}

template <class T>
OSStatus ReadValue(AudioObjectID object, const AudioObjectPropertyAddress& address, T* out) {
  // T has to be the property's exact type, as its size is all that Core Audio is told about the
  // buffer: UInt32 for flags, Float32 for levels.
  UInt32 size = sizeof(T);
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, out);
}

bool HasScope(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyStreams, scope);
  UInt32 size = 0;
  // A device has a direction if its stream list there is not empty. A failed read counts as no
  // streams, so a device that has just gone is passed over.
  return AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) == kAudioHardwareNoError && size > 0;
}

bool Has(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return AudioObjectHasProperty(object, &address);
}

bool Settable(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  Boolean settable = false;
  return AudioObjectIsPropertySettable(object, &address, &settable) == kAudioHardwareNoError && settable;
}

// The channels a device uses for stereo at a scope, which may be any two:
// 1 and 2 where it names none.
std::vector<AudioObjectPropertyElement> StereoPair(AudioObjectID device, AudioObjectPropertyScope scope) {
  UInt32 pair[2] = {1, 2};
  UInt32 size = sizeof pair;
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyPreferredChannelsForStereo, scope);
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, pair) != kAudioHardwareNoError ||
      size != sizeof pair) {
    pair[0] = 1;
    pair[1] = 2;
  }
  if (pair[0] == pair[1]) return {pair[0]};
  return {pair[0], pair[1]};
}

// Where a device's level or mute (`selector`) is: its main element where
// that can be set; else the channels of its stereo pair where one of them
// can be; else whichever reads, the main element first.
std::vector<AudioObjectPropertyAddress> Controls(AudioObjectID device, AudioObjectPropertyScope scope,
                                                 AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress main = Address(selector, scope);
  const bool has_main = Has(device, main);
  if (has_main && Settable(device, main)) return {main};
  std::vector<AudioObjectPropertyAddress> pair;
  bool pair_settable = false;
  for (AudioObjectPropertyElement channel : StereoPair(device, scope)) {
    const AudioObjectPropertyAddress address = Address(selector, scope, channel);
    if (!Has(device, address)) continue;
    pair.push_back(address);
    pair_settable = pair_settable || Settable(device, address);
  }
  if (!pair.empty() && (pair_settable || !has_main)) return pair;
  if (has_main) return {main};
  return pair;
}

AudioObjectID DefaultDevice(bool input) {
  const AudioObjectPropertyAddress address =
      Address(input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice);
  AudioObjectID device = kAudioObjectUnknown;
  // On failure the unknown id is returned, which matches no listed device, so none is marked as
  // the default.
  if (ReadValue(kAudioObjectSystemObject, address, &device) != kAudioHardwareNoError) return kAudioObjectUnknown;
  return device;
}

}  // namespace

OSStatus ReadIds(AudioObjectID object, const AudioObjectPropertyAddress& address, std::vector<AudioObjectID>* out) {
  OSStatus status = kAudioHardwareNoError;
  // A list that grows after its size was asked no longer fits: ask again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UInt32 size = 0;
    status = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
    if (status != kAudioHardwareNoError) return status;
    out->assign(size / sizeof(AudioObjectID), kAudioObjectUnknown);
    if (out->empty()) return kAudioHardwareNoError;
    status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, out->data());
    if (status == kAudioHardwareBadPropertySizeError) continue;
    // It may have shrunk in between.
    out->resize(status == kAudioHardwareNoError ? size / sizeof(AudioObjectID) : 0);
    return status;
  }
  out->clear();
  return status;
}

OSStatus ListDevices(std::vector<DeviceEntry>* devices) {
  std::vector<AudioObjectID> ids;
  const OSStatus status = ReadIds(kAudioObjectSystemObject, Address(kAudioHardwarePropertyDevices), &ids);
  if (status != kAudioHardwareNoError) return status;
  for (bool input : {false, true}) {
    const AudioObjectPropertyScope scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    const AudioObjectID default_device = DefaultDevice(input);
    for (AudioObjectID id : ids) {
      if (!HasScope(id, scope)) continue;
      DeviceEntry entry{id, std::string(), std::string(), input, id == default_device, false, 0.0f, false, false};
      // One that went away in between, or whose UID cannot be read, is left out.
      if (ReadText(id, kAudioDevicePropertyDeviceUID, &entry.uid) != kAudioHardwareNoError) continue;
      if (ReadText(id, kAudioObjectPropertyName, &entry.name) != kAudioHardwareNoError) entry.name = entry.uid;
      // The louder of the pair is the level.
      for (const AudioObjectPropertyAddress& address : Controls(id, scope, kAudioDevicePropertyVolumeScalar)) {
        Float32 level = 0;
        if (ReadValue(id, address, &level) != kAudioHardwareNoError) continue;
        entry.volume = entry.has_volume ? std::max(entry.volume, level) : level;
        entry.has_volume = true;
      }
      // Muted when every control of the pair is.
      for (const AudioObjectPropertyAddress& address : Controls(id, scope, kAudioDevicePropertyMute)) {
        UInt32 muted = 0;
        if (ReadValue(id, address, &muted) != kAudioHardwareNoError) continue;
        entry.muted = (entry.has_mute ? entry.muted : true) && muted != 0;
        entry.has_mute = true;
      }
      devices->push_back(std::move(entry));
    }
  }
  return kAudioHardwareNoError;
}

namespace {

// The UIDs of a process's devices at one scope.
std::vector<std::string> ProcessDevices(AudioObjectID process, AudioObjectPropertyScope scope) {
  std::vector<AudioObjectID> devices;
  std::vector<std::string> uids;
  if (ReadIds(process, Address(kProcessDevices, scope), &devices) != kAudioHardwareNoError) return uids;
  for (AudioObjectID device : devices) {
    std::string uid;
    if (ReadText(device, kAudioDevicePropertyDeviceUID, &uid) == kAudioHardwareNoError) uids.push_back(uid);
  }
  return uids;
}

}  // namespace

OSStatus ListProcesses(bool* supported, std::vector<ProcessEntry>* processes) {
  const AudioObjectPropertyAddress list = Address(kProcessObjectList);
  *supported = AudioObjectHasProperty(kAudioObjectSystemObject, &list);
  if (!*supported) return kAudioHardwareNoError;
  std::vector<AudioObjectID> ids;
  const OSStatus status = ReadIds(kAudioObjectSystemObject, list, &ids);
  if (status != kAudioHardwareNoError) return status;
  for (AudioObjectID id : ids) {
    ProcessEntry entry{0, std::string(), false, false, {}, {}};
    UInt32 running = 0, recording = 0;
    // A process that ended in between is left out.
    if (ReadValue(id, Address(kProcessPid), &entry.pid) != kAudioHardwareNoError ||
        ReadValue(id, Address(kProcessRunningOutput), &running) != kAudioHardwareNoError)
      continue;
    entry.running = running != 0;
    entry.running_input =
        ReadValue(id, Address(kProcessRunningInput), &recording) == kAudioHardwareNoError && recording != 0;
    if (ReadText(id, kProcessBundle, &entry.bundle) != kAudioHardwareNoError) entry.bundle.clear();
    // "The scope will select the input or output device list."
    entry.devices = ProcessDevices(id, kAudioObjectPropertyScopeOutput);
    entry.inputs = ProcessDevices(id, kAudioObjectPropertyScopeInput);
    processes->push_back(std::move(entry));
  }
  return kAudioHardwareNoError;
}

namespace {

// The device of that UID with streams of that scope; kAudioObjectUnknown
// where there is none (an empty UID names none).
OSStatus FindDevice(const std::string& uid, AudioObjectPropertyScope scope, AudioObjectID* found) {
  *found = kAudioObjectUnknown;
  std::vector<AudioObjectID> ids;
  const OSStatus status = ReadIds(kAudioObjectSystemObject, Address(kAudioHardwarePropertyDevices), &ids);
  if (status != kAudioHardwareNoError) return status;
  for (AudioObjectID id : ids) {
    std::string read;
    if (uid.empty() || !HasScope(id, scope) ||
        ReadText(id, kAudioDevicePropertyDeviceUID, &read) != kAudioHardwareNoError || read != uid)
      continue;
    *found = id;
    break;
  }
  return kAudioHardwareNoError;
}

}  // namespace

OSStatus ApplyDeviceChange(const DeviceChange& change, uint32_t* count) {
  const AudioObjectPropertyScope scope =
      change.input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
  AudioObjectID id = kAudioObjectUnknown;
  OSStatus status = FindDevice(change.uid, scope, &id);
  if (status != kAudioHardwareNoError || id == kAudioObjectUnknown) return status;
  const std::vector<AudioObjectPropertyAddress> addresses =
      Controls(id, scope, change.is_mute ? kAudioDevicePropertyMute : kAudioDevicePropertyVolumeScalar);
  if (addresses.empty()) return kAudioHardwareUnknownPropertyError;
  if (change.is_mute) {
    const UInt32 muted = change.muted ? 1 : 0;
    for (size_t i = 0; i < addresses.size() && status == kAudioHardwareNoError; ++i)
      status = AudioObjectSetPropertyData(id, &addresses[i], 0, nullptr, sizeof muted, &muted);
  } else {
    // The louder of the pair becomes the level; the other keeps their ratio.
    std::vector<Float32> levels(addresses.size(), 0.0f);
    Float32 loudest = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
      ReadValue(id, addresses[i], &levels[i]);
      loudest = std::max(loudest, levels[i]);
    }
    for (size_t i = 0; i < addresses.size() && status == kAudioHardwareNoError; ++i) {
      const Float32 level = loudest > 0 ? change.level * levels[i] / loudest : change.level;
      status = AudioObjectSetPropertyData(id, &addresses[i], 0, nullptr, sizeof level, &level);
    }
  }
  if (status != kAudioHardwareNoError) return status;
  *count = 1;
  return kAudioHardwareNoError;
}

OSStatus SetDefaultDevice(const std::string& uid, bool input, uint32_t* count) {
  AudioObjectID id = kAudioObjectUnknown;
  OSStatus status = FindDevice(uid, input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput, &id);
  if (status != kAudioHardwareNoError || id == kAudioObjectUnknown) return status;
  // kAudioHardwarePropertyDefaultOutputDevice and ...InputDevice are settable.
  const AudioObjectPropertyAddress address =
      Address(input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice);
  status = AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof id, &id);
  if (status == kAudioHardwareNoError) *count = 1;
  return status;
}

std::vector<AudioObjectPropertyAddress> DeviceProperties(AudioObjectID device) {
  // kAudioDevicePropertyDeviceHasChanged: "clients should re-evaluate
  // everything… particularly the layout and values of the controls".
  std::vector<AudioObjectPropertyAddress> out{Address(kAudioDevicePropertyDeviceHasChanged)};
  for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput}) {
    // A scope's streams coming or going.
    out.push_back(Address(kAudioDevicePropertyStreams, scope));
    if (!HasScope(device, scope)) continue;
    const AudioObjectPropertyAddress pair = Address(kAudioDevicePropertyPreferredChannelsForStereo, scope);
    if (Has(device, pair)) out.push_back(pair);
    for (AudioObjectPropertySelector selector : {kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyMute})
      for (const AudioObjectPropertyAddress& address : Controls(device, scope, selector)) out.push_back(address);
  }
  return out;
}

std::vector<AudioObjectPropertyAddress> ProcessProperties() {
  // IsRunningOutput and IsRunningInput are asked for too, though the
  // system is not known to announce them.
  return {Address(kProcessRunning), Address(kProcessRunningOutput), Address(kProcessRunningInput),
          Address(kProcessDevices, kAudioObjectPropertyScopeOutput),
          Address(kProcessDevices, kAudioObjectPropertyScopeInput)};
}

std::string StatusText(OSStatus status) {
  char text[64];
  // Unsigned, so that the shifts below are well defined for negative statuses too.
  const uint32_t code = static_cast<uint32_t>(status);
  char chars[5] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                   static_cast<char>(code), 0};
  // All four bytes must be printable ASCII for the text form: 0x77686174 gives "Core Audio error
  // 'what' (2003329396)", while -50, which is 0xFFFFFFCE, gives "Core Audio error -50".
  const bool printable = std::all_of(chars, chars + 4, [](char c) { return c >= 0x20 && c < 0x7F; });
  if (printable)
    std::snprintf(text, sizeof text, "Core Audio error '%s' (%d)", chars, static_cast<int>(status));
  else
    std::snprintf(text, sizeof text, "Core Audio error %d", static_cast<int>(status));
  return text;
}

}  // namespace mac
}  // namespace mixer_trim
