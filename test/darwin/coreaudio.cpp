// A stand-in of Core Audio's hardware interface over a world of objects and
// properties, written from Apple's AudioHardware.h documentation: the
// system object lists the devices, the defaults and (from macOS 14) the
// process objects; a device has its UID, name, streams per scope, and where
// it has them a volume and a mute on the main element; a process object its
// pid, bundle identifier, whether it runs output, and its devices. Statuses
// as Apple documents them. Listeners are called on a thread of the world's
// own; `misuse` records one that blocks or reads a property inside the call,
// and a listener left after the last watcher is counted in `Listeners()`.
#include <CoreAudio/CoreAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "coreaudio_world.h"

namespace coreaudiosim {
namespace {

// Answers Core Audio's property calls, and the few CFString calls that go with them, from one
// in-memory `world` that Reset and Change replace. A property call takes the lock, notes misuse
// through Check and asks Read for the value as bytes, from which it answers the size, the settable
// flag or the data. A write or a Change gathers the matching listeners under the lock and calls
// them after releasing it, on another thread. Objects go out as ids from DeviceId and ProcessId,
// and FindDevice and FindProcess turn these back into the world's entries.
std::recursive_mutex bigLock;
// Guards the world, the listeners, the misuse list and the id tables. Read, ListenersOf, DeviceId
// and Check do not take it themselves, so their callers must hold it.
#define GUARD std::lock_guard<std::recursive_mutex> guard(bigLock)
World world;
std::vector<std::string> misuse;
// Set per thread, so a listener may wake another thread and that one may read properties while the
// listener still runs.
thread_local bool inListener = false;
// Counts references, not objects: a string made and then retained once counts 2 until both are
// released. Atomic because the CF calls take no lock.
std::atomic<long> liveStrings{0};

// Devices number from 100 and processes from 500, so the two ranges stay apart for up to 400 UIDs.
// Read tries the device range first.
constexpr AudioObjectID kFirstDevice = 100;
constexpr AudioObjectID kFirstProcess = 500;

struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* data;
};
std::vector<Listener> listeners;

// Object ids stay with their UID (a device) or pid (a process) for as long
// as the world keeps them.
std::vector<std::string> deviceIds;
std::vector<int> processIds;

// The id is the UID's place in `deviceIds` plus 100, so the third UID ever seen is 102. Nothing is
// erased, not even by Reset, because that would shift the ids after it.
AudioObjectID DeviceId(const std::string& uid) {
  for (size_t i = 0; i < deviceIds.size(); ++i)
    if (deviceIds[i] == uid) return kFirstDevice + static_cast<AudioObjectID>(i);
  deviceIds.push_back(uid);
  return kFirstDevice + static_cast<AudioObjectID>(deviceIds.size() - 1);
}

AudioObjectID ProcessId(int pid) {
  for (size_t i = 0; i < processIds.size(); ++i)
    if (processIds[i] == pid) return kFirstProcess + static_cast<AudioObjectID>(i);
  processIds.push_back(pid);
  return kFirstProcess + static_cast<AudioObjectID>(processIds.size() - 1);
}

Device* FindDevice(AudioObjectID id) {
  // The range check comes first because the subtraction below is unsigned and indexes the table.
  // An id in range can still find nothing, when its device has left the world.
  if (id < kFirstDevice || id >= kFirstDevice + deviceIds.size()) return nullptr;
  for (Device& d : world.devices)
    if (d.uid == deviceIds[id - kFirstDevice]) return &d;
  return nullptr;
}

Process* FindProcess(AudioObjectID id) {
  if (world.version < 14 || id < kFirstProcess || id >= kFirstProcess + processIds.size()) return nullptr;
  for (Process& p : world.processes)
    if (p.pid == processIds[id - kFirstProcess]) return &p;
  return nullptr;
}

struct StringObject {
  std::string text;
  // The maker holds the first reference, so one CFRelease balances one MakeString.
  std::atomic<long> refs{1};
};

CFStringRef MakeString(const std::string& text) {
  ++liveStrings;
  return reinterpret_cast<CFStringRef>(new StringObject{text});
}

const StringObject* StringOf(CFStringRef string) { return reinterpret_cast<const StringObject*>(string); }

// One property's value as bytes, or its status.
struct Value {
  // Success is zero, which is why callers can test `if (v.status)`; the other fields count only
  // then.
  OSStatus status = kAudioHardwareNoError;
  std::vector<unsigned char> bytes;
  bool settable = false;
  bool string = false;  // a CFStringRef the reader owns
  std::string text;
};

template <class T>
Value Of(const T& value, bool settable = false) {
  Value v;
  v.bytes.resize(sizeof(T));
  std::memcpy(v.bytes.data(), &value, sizeof(T));
  v.settable = settable;
  return v;
}

Value Ids(const std::vector<AudioObjectID>& ids) {
  Value v;
  v.bytes.resize(ids.size() * sizeof(AudioObjectID));
  // An empty list is a success of zero bytes, unlike a missing property. The vectors' data may be
  // null then, which memcpy must not be given.
  if (!ids.empty()) std::memcpy(v.bytes.data(), ids.data(), v.bytes.size());
  return v;
}

Value Text(const std::string& text) {
  // The null pointer only holds the place, so a size query answers the size of a CFStringRef. The
  // string is made when the data is read, so asking for the size leaves no reference to release.
  Value v = Of<CFStringRef>(nullptr);
  v.string = true;
  v.text = text;
  return v;
}

Value Unknown() {
  Value v;
  v.status = kAudioHardwareUnknownPropertyError;
  return v;
}

bool ScopeOf(const Device& d, AudioObjectPropertyScope scope) {
  return (scope == kAudioObjectPropertyScopeOutput && d.output) || (scope == kAudioObjectPropertyScopeInput && d.input);
}

// What a property of an object holds now.
Value Read(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  if (object == kAudioObjectSystemObject) {
    switch (a.mSelector) {
      case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> ids;
        // Listing can give a device its first id, so even a read may change the id table.
        for (const Device& d : world.devices) ids.push_back(DeviceId(d.uid));
        return Ids(ids);
      }
      case kAudioHardwarePropertyDefaultOutputDevice:
      case kAudioHardwarePropertyDefaultInputDevice: {
        const bool out = a.mSelector == kAudioHardwarePropertyDefaultOutputDevice;
        // With no device marked as the default, the read still succeeds and answers
        // kAudioObjectUnknown.
        AudioObjectID id = kAudioObjectUnknown;
        for (const Device& d : world.devices)
          if (out ? d.defaultOutput : d.defaultInput) id = DeviceId(d.uid);
        return Of(id, true);
      }
      case kAudioHardwarePropertyProcessObjectList: {
        if (world.version < 14) return Unknown();
        std::vector<AudioObjectID> ids;
        for (const Process& p : world.processes) ids.push_back(ProcessId(p.pid));
        return Ids(ids);
      }
      default:
        return Unknown();
    }
  }
  if (Device* d = FindDevice(object)) {
    switch (a.mSelector) {
      case kAudioDevicePropertyDeviceUID:
        return Text(d->uid);
      case kAudioObjectPropertyName:
        return Text(d->name);
      // A scope the device lacks answers an empty list, not an error. Device 100 answers stream
      // 1001 in a scope it has.
      case kAudioDevicePropertyStreams:
        // One stream per scope the device has.
        return Ids(ScopeOf(*d, a.mScope) ? std::vector<AudioObjectID>{object * 10 + 1} : std::vector<AudioObjectID>{});
      case kAudioDevicePropertyVolumeScalar:
        // The property is missing when the device has no volume, lacks the scope, or is asked for
        // another element than the main one, such as a single channel.
        if (!d->volume || !ScopeOf(*d, a.mScope) || a.mElement != kAudioObjectPropertyElementMain) return Unknown();
        return Of<Float32>(*d->volume, d->settable);
      case kAudioDevicePropertyMute:
        if (!d->muted || !ScopeOf(*d, a.mScope) || a.mElement != kAudioObjectPropertyElementMain) return Unknown();
        return Of<UInt32>(*d->muted ? 1 : 0, d->settable);
      default:
        return Unknown();
    }
  }
  if (Process* p = FindProcess(object)) {
    switch (a.mSelector) {
      case kAudioProcessPropertyPID:
        return Of<SInt32>(p->pid);
      case kAudioProcessPropertyBundleID:
        return Text(p->bundle);
      case kAudioProcessPropertyIsRunningOutput:
        return Of<UInt32>(p->running ? 1 : 0);
      case kAudioProcessPropertyDevices: {
        std::vector<AudioObjectID> ids;
        // A UID that the world lacks still gets an id here; reading from that id then answers a
        // bad object.
        for (const std::string& uid : p->devices) ids.push_back(DeviceId(uid));
        return Ids(ids);
      }
      default:
        return Unknown();
    }
  }
  // Reached by an id never handed out and by one whose device or process is gone.
  // AudioObjectAddPropertyListener relies on this status being different from an unknown
  // property's.
  Value v;
  v.status = kAudioHardwareBadObjectError;
  return v;
}

void Check(const char* call) {
  // The call is only recorded and then goes on as usual; Misuse tells of it afterwards.
  if (inListener) misuse.push_back(std::string(call) + " inside a property listener");
}

using Delivery = std::function<void()>;

std::chrono::milliseconds ListenerLimit() {
  // Read once, at the first use, so a later change of the variable has no effect. Unset means 10
  // ms; text that is not a number gives 0.
  static const long ms = [] {
    const char* given = std::getenv("COREAUDIOSIM_LISTENER_MS");
    return given ? std::atol(given) : 10L;
  }();
  return std::chrono::milliseconds(ms);
}

// Calls each listener as Core Audio does: on a thread of its own, one
// address at a time; a listener that takes long is recorded.
void Deliver(const std::vector<Delivery>& deliveries) {
  if (deliveries.empty()) return;
  // The join keeps the reference to `deliveries` valid and makes Deliver wait for the last
  // listener. The caller must not hold the lock: it is recursive for its owner only, so this
  // thread would wait for it forever.
  std::thread([&deliveries] {
    inListener = true;
    for (const Delivery& deliver : deliveries) {
      const auto started = std::chrono::steady_clock::now();
      deliver();
      // Measured after the listener returns, so one that never returns holds up the delivery and
      // is not recorded.
      if (std::chrono::steady_clock::now() - started > ListenerLimit()) {
        GUARD;
        misuse.push_back("a property listener that blocked");
      }
    }
    inListener = false;
  }).join();
}

// The listeners of one property, called later for a change the engine made.
std::vector<Delivery> ListenersOf(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  std::vector<Delivery> out;
  for (const Listener& l : listeners) {
    if (l.object != object || l.address.mSelector != a.mSelector || l.address.mScope != a.mScope ||
        l.address.mElement != a.mElement)
      continue;
    // Captured by value, since the call comes after the lock is released, when the vector may have
    // changed. The address handed over points into that copy.
    out.push_back([l] { l.proc(l.object, 1, &l.address, l.data); });
  }
  return out;
}

bool Same(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

}  // namespace

void Reset(World next) {
  GUARD;
  // Unlike Change, this calls no listener and drops them all. The id tables and the count of live
  // strings carry over.
  world = std::move(next);
  listeners.clear();
  misuse.clear();
}

World Current() {
  GUARD;
  return world;
}

size_t Listeners() {
  GUARD;
  return listeners.size();
}

std::vector<std::string> Misuse() {
  GUARD;
  return misuse;
}

long LiveStrings() { return liveStrings.load(); }

void Change(World next) {
  std::vector<Delivery> deliveries;
  {
    GUARD;
    // Notifications come from comparing this copy with the new world, so an equal world sends
    // none.
    const World before = world;
    world = std::move(next);
    auto add = [&](AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
      const AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
      for (Delivery& d : ListenersOf(object, a)) deliveries.push_back(std::move(d));
    };
    // Compared in order, so moving a device within the list counts as a change too.
    auto uids = [](const World& w) {
      std::vector<std::string> out;
      for (const Device& d : w.devices) out.push_back(d.uid);
      return out;
    };
    if (uids(before) != uids(world))
      add(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
    auto defaultOf = [](const World& w, bool out) {
      for (const Device& d : w.devices)
        if (out ? d.defaultOutput : d.defaultInput) return d.uid;
      return std::string();
    };
    if (defaultOf(before, true) != defaultOf(world, true))
      add(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
    if (defaultOf(before, false) != defaultOf(world, false))
      add(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal);
    for (const Device& now : world.devices) {
      for (const Device& was : before.devices) {
        // Matched by UID, not by position. A new device has no match, so its first volume and mute
        // are not announced.
        if (was.uid != now.uid) continue;
        for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput}) {
          // Both scopes share one volume: going from 0.5 to 0.4 is announced twice on a device
          // with input and output, once on an output-only one.
          if (!ScopeOf(now, scope)) continue;
          if (was.volume != now.volume) add(DeviceId(now.uid), kAudioDevicePropertyVolumeScalar, scope);
          if (was.muted != now.muted) add(DeviceId(now.uid), kAudioDevicePropertyMute, scope);
        }
      }
    }
    // The process list, never a process's running output: Core Audio sends no
    // notification when kAudioProcessPropertyIsRunningOutput changes.
    auto pids = [](const World& w) {
      std::vector<int> out;
      // Older versions count as having no processes, so going from 13 to 14 with some present
      // changes the list.
      if (w.version >= 14)
        for (const Process& p : w.processes) out.push_back(p.pid);
      return out;
    };
    if (pids(before) != pids(world))
      add(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal);
  }
  Deliver(deliveries);
}

}  // namespace coreaudiosim

using namespace coreaudiosim;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  GUARD;
  Check("AudioObjectHasProperty");
  return address && Read(object, *address).status == kAudioHardwareNoError;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* settable) {
  GUARD;
  Check("AudioObjectIsPropertySettable");
  if (!address || !settable) return kAudioHardwareIllegalOperationError;
  const Value v = Read(object, *address);
  if (v.status) return v.status;
  *settable = v.settable;
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* size) {
  GUARD;
  Check("AudioObjectGetPropertyDataSize");
  if (!address || !size) return kAudioHardwareIllegalOperationError;
  const Value v = Read(object, *address);
  if (v.status) return v.status;
  *size = static_cast<UInt32>(v.bytes.size());
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* size, void* data) {
  GUARD;
  Check("AudioObjectGetPropertyData");
  if (!address || !size || !data) return kAudioHardwareIllegalOperationError;
  const Value v = Read(object, *address);
  if (v.status) return v.status;
  // A fixed-size value must fit whole; a list answers as many as fit.
  const bool list = address->mSelector == kAudioHardwarePropertyDevices ||
                    address->mSelector == kAudioHardwarePropertyProcessObjectList ||
                    address->mSelector == kAudioDevicePropertyStreams ||
                    address->mSelector == kAudioProcessPropertyDevices;
  // Checked before a string is made, so a refused read leaves nothing to release. A larger buffer
  // is fine; `*size` comes back as the bytes written.
  if (!list && *size < v.bytes.size()) return kAudioHardwareBadPropertySizeError;
  if (v.string) {
    // The caller owns the string it is handed (a CFStringRef to release).
    CFStringRef text = MakeString(v.text);
    std::memcpy(data, &text, sizeof text);
    *size = sizeof text;
    return kAudioHardwareNoError;
  }
  // Only whole ids are copied: with room for 6 bytes and two ids of 4 bytes each, one goes out and
  // `*size` becomes 4.
  const size_t n = list ? std::min<size_t>(*size / sizeof(AudioObjectID), v.bytes.size() / sizeof(AudioObjectID)) *
                              sizeof(AudioObjectID)
                        : v.bytes.size();
  if (n) std::memcpy(data, v.bytes.data(), n);
  *size = static_cast<UInt32>(n);
  return kAudioHardwareNoError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 size, const void* data) {
  std::vector<Delivery> deliveries;
  {
    GUARD;
    Check("AudioObjectSetPropertyData");
    if (!address || !data) return kAudioHardwareIllegalOperationError;
    const Value v = Read(object, *address);
    if (v.status) return v.status;
    if (!v.settable) return kAudioHardwareIllegalOperationError;
    // A write needs the exact size, where a read takes a larger buffer; the copies below depend on
    // it.
    if (size != v.bytes.size()) return kAudioHardwareBadPropertySizeError;
    // The system object's defaults read as settable but belong to no device, so a write to them
    // ends here.
    Device* d = FindDevice(object);
    if (!d) return kAudioHardwareIllegalOperationError;
    if (address->mSelector == kAudioDevicePropertyVolumeScalar) {
      // A level of 1.5 is stored as 1 and -0.2 as 0, and the call succeeds, so only reading back
      // shows the level kept.
      Float32 level;
      std::memcpy(&level, data, sizeof level);
      // The scalar is clamped to 0-1 by the device.
      d->volume = std::min(1.0f, std::max(0.0f, level));
    } else if (address->mSelector == kAudioDevicePropertyMute) {
      UInt32 muted;
      std::memcpy(&muted, data, sizeof muted);
      d->muted = muted != 0;
    } else {
      return kAudioHardwareIllegalOperationError;
    }
    // Gathered even when the value written equals the old one, unlike in Change. The detached
    // thread gets its own copy, since this call returns without waiting for the listeners.
    deliveries = ListenersOf(object, *address);
  }
  // Every listener of the property hears the change, the setter's own included.
  std::thread([deliveries] { Deliver(deliveries); }).detach();
  return kAudioHardwareNoError;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* data) {
  GUARD;
  Check("AudioObjectAddPropertyListener");
  if (!address || !proc) return kAudioHardwareIllegalOperationError;
  const Value v = Read(object, *address);
  // Only a missing object is refused; a property the object lacks can still be listened to.
  if (v.status == kAudioHardwareBadObjectError) return v.status;
  // Duplicates are kept: a listener added twice is called twice for a change and needs two
  // removals.
  listeners.push_back({object, *address, proc, data});
  return kAudioHardwareNoError;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc proc, void* data) {
  GUARD;
  Check("AudioObjectRemovePropertyListener");
  if (!address || !proc) return kAudioHardwareIllegalOperationError;
  // All four parts must match, and only the first match goes. The object is not looked up, so a
  // listener can be removed after its device has gone.
  for (auto it = listeners.begin(); it != listeners.end(); ++it) {
    if (it->object == object && Same(it->address, *address) && it->proc == proc && it->data == data) {
      listeners.erase(it);
      return kAudioHardwareNoError;
    }
  }
  return kAudioHardwareIllegalOperationError;
}

CFIndex CFStringGetLength(CFStringRef string) {
  // UTF-16 units: one per code point below U+10000, two above.
  CFIndex units = 0;
  for (unsigned char c : StringOf(string)->text) {
    // Continuation bytes are skipped and the lead byte of a four-byte sequence counts twice: C3 A9
    // gives 1 unit, F0 9F 98 80 gives 2.
    if ((c & 0xC0) != 0x80) ++units;
    if ((c & 0xF8) == 0xF0) ++units;
  }
  return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // A UTF-16 unit needs at most 3 bytes in UTF-8, and a surrogate pair needs 4 of the 6 allowed.
  // The terminating zero is not included.
  return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding) {
  const std::string& text = StringOf(string)->text;
  // The terminating zero needs room too: "abc" takes a size of 4. A refusal leaves the buffer
  // untouched.
  if (encoding != kCFStringEncodingUTF8 || static_cast<CFIndex>(text.size()) + 1 > size) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

// Answers NULL, as CoreFoundation may: callers must copy.
const char* CFStringGetCStringPtr(CFStringRef, CFStringEncoding) { return nullptr; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  // The encoding is ignored and the bytes are kept as given; a null text makes an empty string.
  return MakeString(text ? text : "");
}

CFTypeRef CFRetain(CFTypeRef object) {
  ++reinterpret_cast<StringObject*>(const_cast<void*>(object))->refs;
  // Counted here because CFRelease takes one off for each release, not only for the last.
  ++liveStrings;
  return object;
}

void CFRelease(CFTypeRef object) {
  auto* string = reinterpret_cast<StringObject*>(const_cast<void*>(object));
  --liveStrings;
  // The decrement and its result are one atomic step, so of several threads releasing at once only
  // one sees zero and deletes.
  if (--string->refs == 0) delete string;
}

}  // extern "C"
