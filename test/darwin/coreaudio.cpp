// A stand-in of Core Audio's hardware interface over a world of objects and
// properties, written from Apple's AudioHardware.h, AudioHardwareBase.h and
// AudioHardwareDeprecated.h documentation: the system object lists the
// devices, the defaults and (from macOS 14) the process objects; a device
// has its UID, name, streams per scope, a preferred stereo pair, and where
// it has them volumes and mutes on its main element and on its channels; a
// process object its pid, bundle identifier, whether it runs IO, output and
// input, and its devices per scope. Statuses as Apple documents them, ids
// that are never used twice, listeners held for the main run loop until the
// client says otherwise, and restarts of the audio service. `misuse`
// records a listener that blocks or calls in, and a listener left after the
// last watcher is counted in `Listeners()`.
#include <CoreAudio/CoreAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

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

// AudioHardwareDeprecated.h, kAudioHardwarePropertyRunLoop: from 10.6 the
// HAL delivers notifications on the process's main run loop
// (CFRunLoopGetMain()) unless the client sets the property to NULL, when it
// makes its own thread. No Node.js process runs that loop, so until then a
// listener call is held and never made. The setting is the client
// process's: no reset or restart changes it.
bool runLoopMain = true;
long held = 0;
// Moves on at a reset and a restart: a set still landing from before is dropped.
long generation = 0;

// AudioHardwareBase.h, AudioObjectID: ids are never used twice, so one that
// went away (a device unplugged, a process ended, every object at a restart
// of the service) answers kAudioHardwareBadObjectError for good.
AudioObjectID nextId = 100;
std::map<std::string, AudioObjectID> deviceIds;
std::map<int, AudioObjectID> processIds;

// Gives each object of the world its id: the one it had, or a new one.
void AssignIds(bool fresh) {
  if (fresh) {
    deviceIds.clear();
    processIds.clear();
  }
  std::set<std::string> uids;
  for (const Device& d : world.devices) {
    uids.insert(d.uid);
    if (!deviceIds.count(d.uid)) deviceIds[d.uid] = nextId++;
  }
  for (auto it = deviceIds.begin(); it != deviceIds.end();)
    it = uids.count(it->first) ? std::next(it) : deviceIds.erase(it);
  std::set<int> pids;
  for (const Process& p : world.processes) {
    pids.insert(p.pid);
    if (!processIds.count(p.pid)) processIds[p.pid] = nextId++;
  }
  for (auto it = processIds.begin(); it != processIds.end();)
    it = pids.count(it->first) ? std::next(it) : processIds.erase(it);
}

AudioObjectID DeviceId(const std::string& uid) {
  auto it = deviceIds.find(uid);
  return it == deviceIds.end() ? static_cast<AudioObjectID>(kAudioObjectUnknown) : it->second;
}

Device* FindDevice(AudioObjectID id) {
  for (Device& d : world.devices)
    if (DeviceId(d.uid) == id) return &d;
  return nullptr;
}

Process* FindProcess(AudioObjectID id) {
  if (world.version < 14) return nullptr;
  for (Process& p : world.processes) {
    auto it = processIds.find(p.pid);
    if (it != processIds.end() && it->second == id) return &p;
  }
  return nullptr;
}

struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* data;
};
std::vector<Listener> listeners;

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
  OSStatus status = kAudioHardwareNoError;
  std::vector<unsigned char> bytes;
  bool settable = false;
  bool string = false;  // a CFStringRef the reader owns
  bool list = false;    // of AudioObjectIDs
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
  if (!ids.empty()) std::memcpy(v.bytes.data(), ids.data(), v.bytes.size());
  v.list = true;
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

Value Status(OSStatus status) {
  Value v;
  v.status = status;
  return v;
}

Value Unknown() { return Status(kAudioHardwareUnknownPropertyError); }

bool ScopeOf(const Device& d, AudioObjectPropertyScope scope) {
  return (scope == kAudioObjectPropertyScopeOutput && d.output) || (scope == kAudioObjectPropertyScopeInput && d.input);
}

std::vector<AudioObjectID> DeviceIdsOf(const std::vector<std::string>& uids) {
  std::vector<AudioObjectID> ids;
  for (const std::string& uid : uids)
    if (DeviceId(uid) != kAudioObjectUnknown) ids.push_back(DeviceId(uid));
  return ids;
}

// A stand-in pointer for the main run loop: nobody runs it.
CFRunLoopRef const kMainRunLoop = reinterpret_cast<CFRunLoopRef>(&runLoopMain);

// What a property of an object holds now.
Value Read(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  if (object == kAudioObjectSystemObject) {
    switch (a.mSelector) {
      case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> ids;
        for (const Device& d : world.devices) ids.push_back(DeviceId(d.uid));
        return Ids(ids);
      }
      case kAudioHardwarePropertyDefaultOutputDevice:
      case kAudioHardwarePropertyDefaultInputDevice: {
        const bool out = a.mSelector == kAudioHardwarePropertyDefaultOutputDevice;
        AudioObjectID id = kAudioObjectUnknown;
        for (const Device& d : world.devices)
          if (out ? d.defaultOutput : d.defaultInput) id = DeviceId(d.uid);
        return Of(id, true);
      }
      case kAudioHardwarePropertyProcessObjectList: {
        if (world.version < 14) return Unknown();
        std::vector<AudioObjectID> ids;
        for (const Process& p : world.processes) ids.push_back(processIds[p.pid]);
        return Ids(ids);
      }
      case kAudioHardwarePropertyTranslatePIDToProcessObject:
        // Answered with its pid_t qualifier (AudioObjectGetPropertyData).
        if (world.version < 14) return Unknown();
        return Of<AudioObjectID>(kAudioObjectUnknown);
      case kAudioHardwarePropertyRunLoop:
        return Of<CFRunLoopRef>(runLoopMain ? kMainRunLoop : nullptr, true);
      case kAudioHardwarePropertyServiceRestarted:
        // Its value has no meaning: it is there to be listened to.
        return Of<Float32>(0);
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
      case kAudioDevicePropertyDeviceHasChanged:
        return Of<UInt32>(0);
      case kAudioDevicePropertyStreams:
        // One stream per scope the device has.
        return Ids(ScopeOf(*d, a.mScope) ? std::vector<AudioObjectID>{object * 10 + 1} : std::vector<AudioObjectID>{});
      case kAudioDevicePropertyPreferredChannelsForStereo: {
        // "channel numbers to use for stereo IO… there are no restrictions
        // on the channel numbers": two UInt32s, left then right.
        if (!ScopeOf(*d, a.mScope)) return Unknown();
        Value v;
        v.bytes.resize(sizeof d->stereo);
        std::memcpy(v.bytes.data(), d->stereo, sizeof d->stereo);
        return v;
      }
      case kAudioDevicePropertyVolumeScalar: {
        if (!ScopeOf(*d, a.mScope)) return Unknown();
        if (a.mElement == kAudioObjectPropertyElementMain) {
          if (!d->volume) return Unknown();
          return Of<Float32>(*d->volume, d->settable == Settable::kAll);
        }
        auto it = d->channels.find(a.mElement);
        if (it == d->channels.end()) return Unknown();
        return Of<Float32>(it->second, d->settable != Settable::kNone);
      }
      case kAudioDevicePropertyMute: {
        if (!ScopeOf(*d, a.mScope)) return Unknown();
        if (a.mElement == kAudioObjectPropertyElementMain) {
          if (!d->muted) return Unknown();
          return Of<UInt32>(*d->muted ? 1 : 0, d->settable == Settable::kAll);
        }
        auto it = d->mutes.find(a.mElement);
        if (it == d->mutes.end()) return Unknown();
        return Of<UInt32>(it->second ? 1 : 0, d->settable != Settable::kNone);
      }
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
      case kAudioProcessPropertyIsRunning:
        return Of<UInt32>(p->running || p->runningInput ? 1 : 0);
      case kAudioProcessPropertyIsRunningOutput:
        return Of<UInt32>(p->running ? 1 : 0);
      case kAudioProcessPropertyIsRunningInput:
        return Of<UInt32>(p->runningInput ? 1 : 0);
      case kAudioProcessPropertyDevices: {
        // "The scope will select the input or output device list"; the
        // global scope answers both.
        if (a.mScope == kAudioObjectPropertyScopeOutput) return Ids(DeviceIdsOf(p->outputs));
        if (a.mScope == kAudioObjectPropertyScopeInput) return Ids(DeviceIdsOf(p->inputs));
        std::vector<std::string> both = p->outputs;
        for (const std::string& uid : p->inputs)
          if (std::find(both.begin(), both.end(), uid) == both.end()) both.push_back(uid);
        return Ids(DeviceIdsOf(both));
      }
      default:
        return Unknown();
    }
  }
  return Status(kAudioHardwareBadObjectError);
}

void Check(const char* call) {
  // The call is only recorded and then goes on as usual; Misuse tells of it afterwards.
  if (inListener) misuse.push_back(std::string(call) + " inside a property listener");
}

std::chrono::milliseconds ListenerLimit() {
  // Read once, at the first use, so a later change of the variable has no effect. Unset means 10
  // ms; text that is not a number gives 0.
  static const long ms = [] {
    const char* given = std::getenv("COREAUDIOSIM_LISTENER_MS");
    return given ? std::atol(given) : 10L;
  }();
  return std::chrono::milliseconds(ms);
}

bool Same(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// One listener call to make: AudioObjectPropertyListenerProc's addresses
// "may contain addresses for properties for which the listener is not
// signed up", so each carries one it did not ask for after its own.
struct Delivery {
  Listener listener;
  void Call() const {
    AudioObjectPropertyAddress addresses[2] = {
        listener.address, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}};
    if (Same(addresses[0], addresses[1])) addresses[1].mSelector = kAudioDevicePropertyDeviceUID;
    listener.proc(listener.object, 2, addresses, listener.data);
  }
};

// Calls each listener as the HAL does on its own notification thread, once
// the client has asked for one; until then every call is held for the main
// run loop. A listener that takes long is recorded.
void Deliver(const std::vector<Delivery>& deliveries) {
  if (deliveries.empty()) return;
  {
    GUARD;
    if (runLoopMain) {
      held += static_cast<long>(deliveries.size());
      return;
    }
  }
  std::thread([&deliveries] {
    inListener = true;
    for (const Delivery& delivery : deliveries) {
      const auto started = std::chrono::steady_clock::now();
      delivery.Call();
      if (std::chrono::steady_clock::now() - started > ListenerLimit()) {
        GUARD;
        misuse.push_back("a property listener that blocked");
      }
    }
    inListener = false;
  }).join();
}

// The listeners of one property.
std::vector<Delivery> ListenersOf(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  std::vector<Delivery> out;
  for (const Listener& l : listeners)
    if (l.object == object && Same(l.address, a)) out.push_back(Delivery{l});
  return out;
}

// The properties that moved between two worlds, each once.
class Moved {
 public:
  void Add(AudioObjectID object, AudioObjectPropertySelector selector,
           AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
           AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
    if (object == kAudioObjectUnknown) return;
    if (seen_.insert(std::make_tuple(object, selector, scope, element)).second)
      order_.push_back({object, {selector, scope, element}});
  }
  std::vector<Delivery> Deliveries() const {
    std::vector<Delivery> out;
    for (const auto& [object, address] : order_)
      for (Delivery& d : ListenersOf(object, address)) out.push_back(std::move(d));
    return out;
  }

 private:
  std::set<std::tuple<AudioObjectID, UInt32, UInt32, UInt32>> seen_;
  std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> order_;
};

constexpr AudioObjectPropertyScope kScopes[] = {kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput};

// What the controls of a device are, apart from their values: a change of
// it is kAudioDevicePropertyDeviceHasChanged ("clients should re-evaluate
// everything… particularly the layout and values of the controls").
auto Layout(const Device& d) {
  std::vector<uint32_t> channels, mutes;
  for (const auto& c : d.channels) channels.push_back(c.first);
  for (const auto& m : d.mutes) mutes.push_back(m.first);
  return std::make_tuple(d.output, d.input, d.volume.has_value(), d.muted.has_value(), channels, mutes, d.stereo[0],
                         d.stereo[1], d.settable);
}

void DeviceMoves(const Device& was, const Device& now, Moved* moved) {
  const AudioObjectID id = DeviceId(now.uid);
  if (Layout(was) != Layout(now)) moved->Add(id, kAudioDevicePropertyDeviceHasChanged);
  for (AudioObjectPropertyScope scope : kScopes) {
    if (ScopeOf(was, scope) != ScopeOf(now, scope)) moved->Add(id, kAudioDevicePropertyStreams, scope);
    if (!ScopeOf(now, scope)) continue;
    if (was.volume != now.volume) moved->Add(id, kAudioDevicePropertyVolumeScalar, scope);
    if (was.muted != now.muted) moved->Add(id, kAudioDevicePropertyMute, scope);
    for (const auto& [channel, level] : now.channels) {
      auto it = was.channels.find(channel);
      if (it == was.channels.end() || it->second != level)
        moved->Add(id, kAudioDevicePropertyVolumeScalar, scope, channel);
    }
    for (const auto& [channel, muted] : now.mutes) {
      auto it = was.mutes.find(channel);
      if (it == was.mutes.end() || it->second != muted) moved->Add(id, kAudioDevicePropertyMute, scope, channel);
    }
    if (was.stereo[0] != now.stereo[0] || was.stereo[1] != now.stereo[1])
      moved->Add(id, kAudioDevicePropertyPreferredChannelsForStereo, scope);
  }
}

// A process object tells kAudioProcessPropertyIsRunning and its devices;
// kAudioProcessPropertyIsRunningOutput and IsRunningInput are never
// announced, as users of the HAL report.
void ProcessMoves(const Process& was, const Process& now, Moved* moved) {
  const AudioObjectID id = processIds[now.pid];
  const bool starts = (was.running || was.runningInput) != (now.running || now.runningInput);
  if (starts) moved->Add(id, kAudioProcessPropertyIsRunning);
  if (starts || was.outputs != now.outputs) {
    moved->Add(id, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput);
    moved->Add(id, kAudioProcessPropertyDevices);
  }
  if (starts || was.inputs != now.inputs) {
    moved->Add(id, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput);
    moved->Add(id, kAudioProcessPropertyDevices);
  }
}

std::string DefaultOf(const World& w, bool output) {
  for (const Device& d : w.devices)
    if (output ? d.defaultOutput : d.defaultInput) return d.uid;
  return std::string();
}

}  // namespace

void Reset(World next) {
  GUARD;
  world = std::move(next);
  ++generation;
  AssignIds(true);
  listeners.clear();
  misuse.clear();
  held = 0;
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

bool RunLoopIsMain() {
  GUARD;
  return runLoopMain;
}

long Held() {
  GUARD;
  return held;
}

void Change(World next, bool restart) {
  std::vector<Delivery> deliveries;
  {
    GUARD;
    const World before = world;
    const std::map<std::string, AudioObjectID> devicesBefore = deviceIds;
    world = std::move(next);
    if (restart) {
      // kAudioHardwarePropertyServiceRestarted: "When a reset happens, any
      // state the client has, such as cached data or added listeners, must
      // be re-established by the client." Every object is new.
      ++generation;
      AssignIds(true);
      listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                     [](const Listener& l) {
                                       return l.object != kAudioObjectSystemObject ||
                                              l.address.mSelector != kAudioHardwarePropertyServiceRestarted;
                                     }),
                      listeners.end());
      Moved moved;
      moved.Add(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
      deliveries = moved.Deliveries();
    } else {
      AssignIds(false);
      Moved moved;
      std::vector<AudioObjectID> was, now;
      for (const Device& d : before.devices) was.push_back(devicesBefore.at(d.uid));
      for (const Device& d : world.devices) now.push_back(DeviceId(d.uid));
      if (was != now) moved.Add(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
      if (DefaultOf(before, true) != DefaultOf(world, true))
        moved.Add(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
      if (DefaultOf(before, false) != DefaultOf(world, false))
        moved.Add(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
      for (const Device& d : world.devices)
        for (const Device& b : before.devices)
          if (b.uid == d.uid) DeviceMoves(b, d, &moved);
      auto pids = [](const World& w) {
        std::vector<int> out;
        if (w.version >= 14)
          for (const Process& p : w.processes) out.push_back(p.pid);
        return out;
      };
      if (pids(before) != pids(world)) moved.Add(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
      if (world.version >= 14)
        for (const Process& p : world.processes)
          for (const Process& b : before.processes)
            if (b.pid == p.pid) ProcessMoves(b, p, &moved);
      deliveries = moved.Deliveries();
    }
  }
  Deliver(deliveries);
}

}  // namespace coreaudiosim

using namespace coreaudiosim;

namespace {

// A level or mute the device takes: the value nearest to what was set, on
// its step.
void Apply(Device* d, const AudioObjectPropertyAddress& address, Float32 level, bool muted) {
  const bool main = address.mElement == kAudioObjectPropertyElementMain;
  if (address.mSelector == kAudioDevicePropertyVolumeScalar) {
    if (d->step > 0) level = std::round(level / d->step) * d->step;
    level = std::min(1.0f, std::max(0.0f, level));
    if (main)
      d->volume = level;
    else
      d->channels[address.mElement] = level;
  } else if (main) {
    d->muted = muted;
  } else {
    d->mutes[address.mElement] = muted;
  }
}

// A set that lands later: a control takes "the value nearest to what was
// set", and should not be "considered changed until the HAL has called the
// listeners", `latency` ms after the set.
void Land(const std::string& uid, AudioObjectPropertyAddress address, Float32 level, bool muted, long since) {
  std::vector<Delivery> deliveries;
  {
    GUARD;
    Device* d = nullptr;
    for (Device& each : world.devices)
      if (each.uid == uid) d = &each;
    if (since != generation || d == nullptr) return;
    Apply(d, address, level, muted);
    deliveries = ListenersOf(DeviceId(uid), address);
  }
  Deliver(deliveries);
}

bool IsList(const AudioObjectPropertyAddress& a, const Value& v) { return v.list && !a.mElement; }

}  // namespace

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
  // The list grows before the caller reads it.
  if (IsList(*address, v) && *size >= sizeof(AudioObjectID) && world.grows > 0) {
    --world.grows;
    *size -= sizeof(AudioObjectID);
  }
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* size, void* data) {
  GUARD;
  Check("AudioObjectGetPropertyData");
  if (!address || !size || !data) return kAudioHardwareIllegalOperationError;
  const Value v = Read(object, *address);
  if (v.status) return v.status;
  // Every value, a list's too, must fit whole.
  if (*size < v.bytes.size()) return kAudioHardwareBadPropertySizeError;
  if (address->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
    // The pid_t to translate is the qualifier; an unknown one is kAudioObjectUnknown.
    if (qualifierSize != sizeof(SInt32) || !qualifier) return kAudioHardwareBadPropertySizeError;
    SInt32 pid;
    std::memcpy(&pid, qualifier, sizeof pid);
    AudioObjectID id = kAudioObjectUnknown;
    for (const Process& p : world.processes)
      if (p.pid == pid) id = processIds[p.pid];
    std::memcpy(data, &id, sizeof id);
    *size = sizeof id;
    return kAudioHardwareNoError;
  }
  if (v.string) {
    // The caller owns the string it is handed (a CFStringRef to release).
    CFStringRef text = MakeString(v.text);
    std::memcpy(data, &text, sizeof text);
    *size = sizeof text;
    return kAudioHardwareNoError;
  }
  if (!v.bytes.empty()) std::memcpy(data, v.bytes.data(), v.bytes.size());
  *size = static_cast<UInt32>(v.bytes.size());
  return kAudioHardwareNoError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 size, const void* data) {
  GUARD;
  Check("AudioObjectSetPropertyData");
  if (!address || !data) return kAudioHardwareIllegalOperationError;
  const Value v = Read(object, *address);
  if (v.status) return v.status;
  if (!v.settable) return kAudioHardwareIllegalOperationError;
  if (size != v.bytes.size()) return kAudioHardwareBadPropertySizeError;
  if (object == kAudioObjectSystemObject && (address->mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
                                             address->mSelector == kAudioHardwarePropertyDefaultInputDevice)) {
    // The default devices are settable, to a device with streams of that scope.
    const bool output = address->mSelector == kAudioHardwarePropertyDefaultOutputDevice;
    AudioObjectID id;
    std::memcpy(&id, data, sizeof id);
    Device* chosen = FindDevice(id);
    if (!chosen || !ScopeOf(*chosen, output ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput))
      return kAudioHardwareIllegalOperationError;
    for (Device& d : world.devices) (output ? d.defaultOutput : d.defaultInput) = &d == chosen;
    std::vector<Delivery> deliveries = ListenersOf(kAudioObjectSystemObject, *address);
    std::thread([deliveries] { Deliver(deliveries); }).detach();
    return kAudioHardwareNoError;
  }
  if (object == kAudioObjectSystemObject) {
    if (address->mSelector != kAudioHardwarePropertyRunLoop) return kAudioHardwareIllegalOperationError;
    CFRunLoopRef loop;
    std::memcpy(&loop, data, sizeof loop);
    // NULL: the HAL's own notification thread. Any other loop is one this
    // world cannot run either.
    runLoopMain = loop != nullptr;
    return kAudioHardwareNoError;
  }
  Device* d = FindDevice(object);
  Float32 level = 0;
  UInt32 muted = 0;
  if (!d) return kAudioHardwareIllegalOperationError;
  if (address->mSelector == kAudioDevicePropertyVolumeScalar)
    std::memcpy(&level, data, sizeof level);
  else if (address->mSelector == kAudioDevicePropertyMute)
    std::memcpy(&muted, data, sizeof muted);
  else
    return kAudioHardwareIllegalOperationError;
  // Every listener of the property hears the change, the setter's own
  // included, from another thread.
  const AudioObjectPropertyAddress at = *address;
  if (d->latency <= 0) {
    Apply(d, at, level, muted != 0);
    std::vector<Delivery> deliveries = ListenersOf(object, at);
    std::thread([deliveries] { Deliver(deliveries); }).detach();
  } else {
    std::thread([uid = d->uid, at, level, muted, since = generation, latency = d->latency] {
      std::this_thread::sleep_for(std::chrono::milliseconds(latency));
      Land(uid, at, level, muted != 0, since);
    }).detach();
  }
  return kAudioHardwareNoError;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* data) {
  GUARD;
  Check("AudioObjectAddPropertyListener");
  if (!address || !proc) return kAudioHardwareIllegalOperationError;
  const Value v = Read(object, *address);
  if (v.status) return v.status;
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
