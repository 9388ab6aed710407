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
// kAudioHardwareServiceDeviceProperty_VirtualMainVolume: the device's one
// level where it offers it, whatever its channels.
constexpr AudioObjectPropertySelector kVirtualMainVolume = 0x766D7663;  // 'vmvc'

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

OSStatus ReadIds(AudioObjectID object, const AudioObjectPropertyAddress& address, std::vector<AudioObjectID>* out) {
  UInt32 size = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
  if (status != kAudioHardwareNoError) return status;
  out->assign(size / sizeof(AudioObjectID), kAudioObjectUnknown);
  if (out->empty()) return kAudioHardwareNoError;
  status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, out->data());
  // The list may have shrunk in between.
  out->resize(size / sizeof(AudioObjectID));
  return status;
}

bool HasScope(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyStreams, scope);
  UInt32 size = 0;
  // A device has a direction if its stream list there is not empty. A failed read counts as no
  // streams, so a device that has just gone is passed over.
  return AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) == kAudioHardwareNoError && size > 0;
}

// Where a device's level is: its virtual main volume, else the main
// element's scalar, else each of the first channels'.
std::vector<AudioObjectPropertyAddress> VolumeAddresses(AudioObjectID device, AudioObjectPropertyScope scope) {
  // ListDevices, ApplyDeviceChange and DeviceProperties all take their addresses from here, so the
  // level that is shown, set and listened to is the same control. An empty result means the device
  // has no level in this direction.
  AudioObjectPropertyAddress address = Address(kVirtualMainVolume, scope);
  if (AudioObjectHasProperty(device, &address)) return {address};
  address = Address(kAudioDevicePropertyVolumeScalar, scope);
  if (AudioObjectHasProperty(device, &address)) return {address};
  std::vector<AudioObjectPropertyAddress> channels;
  // Channels count from 1, because element 0 is the main element tried above.
  for (AudioObjectPropertyElement channel = 1; channel <= 2; ++channel) {
    address = Address(kAudioDevicePropertyVolumeScalar, scope, channel);
    if (AudioObjectHasProperty(device, &address)) channels.push_back(address);
  }
  return channels;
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

OSStatus ListDevices(std::vector<DeviceEntry>* devices) {
  std::vector<AudioObjectID> ids;
  const OSStatus status = ReadIds(kAudioObjectSystemObject, Address(kAudioHardwarePropertyDevices), &ids);
  if (status != kAudioHardwareNoError) return status;
  // Two passes over the same ids put all outputs before all inputs; a device with both kinds of
  // stream gets an entry in each.
  for (bool input : {false, true}) {
    const AudioObjectPropertyScope scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    const AudioObjectID default_device = DefaultDevice(input);
    for (AudioObjectID id : ids) {
      if (!HasScope(id, scope)) continue;
      // The values follow the order of DeviceEntry's fields. Its neighbouring bools would swap
      // without a compiler error if that order changed.
      DeviceEntry entry{id, std::string(), std::string(), input, id == default_device, false, 0.0f, false, false};
      // One that went away in between, or whose UID cannot be read, is left out.
      if (ReadText(id, kAudioDevicePropertyDeviceUID, &entry.uid) != kAudioHardwareNoError) continue;
      if (ReadText(id, kAudioObjectPropertyName, &entry.name) != kAudioHardwareNoError) entry.name = entry.uid;
      for (const AudioObjectPropertyAddress& address : VolumeAddresses(id, scope)) {
        Float32 level = 0;
        if (ReadValue(id, address, &level) != kAudioHardwareNoError) continue;
        // The loudest channel stands for the device: 0.4 and 0.8 are listed as 0.8.
        // ApplyDeviceChange scales from the same maximum, so a level that was set reads back on
        // the same measure.
        entry.volume = entry.has_volume ? std::max(entry.volume, level) : level;
        entry.has_volume = true;
      }
      UInt32 muted = 0;
      // The read itself decides whether there is a mute; a device without one is listed with
      // has_mute false, which the script sees as null.
      entry.has_mute = ReadValue(id, Address(kAudioDevicePropertyMute, scope), &muted) == kAudioHardwareNoError;
      entry.muted = entry.has_mute && muted != 0;
      devices->push_back(std::move(entry));
    }
  }
  return kAudioHardwareNoError;
}

OSStatus ListProcesses(bool* supported, std::vector<ProcessEntry>* processes) {
  const AudioObjectPropertyAddress list = Address(kProcessObjectList);
  *supported = AudioObjectHasProperty(kAudioObjectSystemObject, &list);
  // An older system is not an error: the status is good and the list stays empty.
  if (!*supported) return kAudioHardwareNoError;
  std::vector<AudioObjectID> ids;
  const OSStatus status = ReadIds(kAudioObjectSystemObject, list, &ids);
  if (status != kAudioHardwareNoError) return status;
  for (AudioObjectID id : ids) {
    ProcessEntry entry{0, std::string(), false, {}};
    UInt32 running = 0;
    std::vector<AudioObjectID> devices;
    // A process that ended in between is left out.
    if (ReadValue(id, Address(kProcessPid), &entry.pid) != kAudioHardwareNoError ||
        ReadValue(id, Address(kProcessRunningOutput), &running) != kAudioHardwareNoError)
      continue;
    entry.running = running != 0;
    // Only the pid and the running state are required. A process without a readable bundle or
    // device list is kept, with those left empty.
    if (ReadText(id, kProcessBundle, &entry.bundle) != kAudioHardwareNoError) entry.bundle.clear();
    if (ReadIds(id, Address(kProcessDevices), &devices) == kAudioHardwareNoError) {
      for (AudioObjectID device : devices) {
        std::string uid;
        if (ReadText(device, kAudioDevicePropertyDeviceUID, &uid) == kAudioHardwareNoError)
          entry.devices.push_back(uid);
      }
    }
    processes->push_back(std::move(entry));
  }
  return kAudioHardwareNoError;
}

// `count` is written only after a successful set, so the caller has to start it at 0, as Job does.
OSStatus ApplyDeviceChange(const DeviceChange& change, uint32_t* count) {
  std::vector<AudioObjectID> ids;
  OSStatus status = ReadIds(kAudioObjectSystemObject, Address(kAudioHardwarePropertyDevices), &ids);
  if (status != kAudioHardwareNoError) return status;
  const AudioObjectPropertyScope scope =
      change.input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
  for (AudioObjectID id : ids) {
    std::string uid;
    // The direction is part of the match: a UID that exists only as an output is not found for an
    // input change. An empty UID matches nothing.
    if (change.uid.empty() || !HasScope(id, scope) ||
        ReadText(id, kAudioDevicePropertyDeviceUID, &uid) != kAudioHardwareNoError || uid != change.uid)
      continue;
    if (change.is_mute) {
      const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyMute, scope);
      const UInt32 muted = change.muted ? 1 : 0;
      status = AudioObjectSetPropertyData(id, &address, 0, nullptr, sizeof muted, &muted);
    } else {
      const std::vector<AudioObjectPropertyAddress> addresses = VolumeAddresses(id, scope);
      // A device that is found but has no level is an error, unlike a UID that is not found, which
      // ends in success with a count of 0.
      if (addresses.empty()) return kAudioHardwareUnknownPropertyError;
      // The loudest channel becomes the level; the others keep their ratio.
      std::vector<Float32> levels(addresses.size(), 0.0f);
      Float32 loudest = 0;
      for (size_t i = 0; i < addresses.size(); ++i) {
        ReadValue(id, addresses[i], &levels[i]);
        loudest = std::max(loudest, levels[i]);
      }
      for (size_t i = 0; i < addresses.size() && status == kAudioHardwareNoError; ++i) {
        // Asked for 0.5 with channels at 0.4 and 0.8, this sets 0.25 and 0.5. If all are at 0
        // there is no ratio to keep and nothing to divide by, so each gets the level itself. The
        // loop stops at the first failure, and channels set before it keep their new level.
        const Float32 level = loudest > 0 ? change.level * levels[i] / loudest : change.level;
        status = AudioObjectSetPropertyData(id, &addresses[i], 0, nullptr, sizeof level, &level);
      }
    }
    if (status != kAudioHardwareNoError) return status;
    *count = 1;
    // The first match ends the search, so one call changes at most one device.
    return kAudioHardwareNoError;
  }
  return kAudioHardwareNoError;
}

std::vector<AudioObjectPropertyAddress> DeviceProperties(AudioObjectID device) {
  std::vector<AudioObjectPropertyAddress> out;
  for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput}) {
    // Without streams in a scope the device is not listed for it, so there is nothing to listen
    // for.
    if (!HasScope(device, scope)) continue;
    for (const AudioObjectPropertyAddress& address : VolumeAddresses(device, scope)) out.push_back(address);
    const AudioObjectPropertyAddress mute = Address(kAudioDevicePropertyMute, scope);
    if (AudioObjectHasProperty(device, &mute)) out.push_back(mute);
  }
  return out;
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
