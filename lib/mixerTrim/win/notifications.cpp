// The Windows engine's notification client: one object that implements the
// three callback interfaces and tells its owner, and the registrations that
// a subscription holds, each undone on every way out.
#include "notifications.h"

#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <atomic>

namespace mixer_trim {
namespace win {
namespace {

constexpr GUID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kClsidMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr GUID kIidIMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr GUID kIidIAudioSessionManager2 = {
    0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
constexpr GUID kIidIMMNotificationClient = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
constexpr GUID kIidIAudioSessionNotification = {
    0x641DD20B, 0x4D41, 0x49CC, {0xAB, 0xA3, 0x17, 0x4B, 0x94, 0x77, 0xBB, 0x08}};
constexpr GUID kIidIAudioSessionEvents = {0x24918ACC, 0x64B3, 0x37C1, {0x8C, 0xA9, 0x74, 0xA6, 0x6E, 0x99, 0x57, 0xA8}};

}  // namespace

// Every callback returns at once: it only tells the owner what kind of
// thing happened, and never calls back into the service.
class Listener : public IMMNotificationClient, public IAudioSessionNotification, public IAudioSessionEvents {
 public:
  explicit Listener(Subscription::Heard heard) : heard_(heard) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == kIidIUnknown || iid == kIidIMMNotificationClient) {
      *out = static_cast<IMMNotificationClient*>(this);
    } else if (iid == kIidIAudioSessionNotification) {
      *out = static_cast<IAudioSessionNotification*>(this);
    } else if (iid == kIidIAudioSessionEvents) {
      *out = static_cast<IAudioSessionEvents*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // Endpoints.
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return Tell(true); }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return Tell(true); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return Tell(true); }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole, LPCWSTR) override {
    return flow == eRender ? Tell(false) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return Tell(false); }
  // Sessions created: their own events are registered when the subscription is made again.
  HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl*) override { return Tell(true); }
  // A session's own events.
  HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return Tell(false); }
  HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return Tell(false); }
  HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState state) override {
    return Tell(state == AudioSessionStateExpired);
  }
  HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason) override { return Tell(true); }

 private:
  virtual ~Listener() = default;
  HRESULT Tell(bool structural) {
    heard_(structural);
    return S_OK;
  }

  Subscription::Heard heard_;
  std::atomic<ULONG> refs_{1};
};

// One endpoint's manager, and its sessions, each with what is registered on it.
struct Subscription::Held {
  IAudioSessionManager2* manager = nullptr;
  bool manager_registered = false;
  std::vector<IAudioSessionControl*> sessions;
};

#define RETURN_IF_FAILED(call)           \
  do {                                   \
    const HRESULT status_ = (call);      \
    if (FAILED(status_)) return status_; \
  } while (0)

HRESULT Subscription::Start() {
  Stop();
  listener_ = new Listener(heard_);
  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT status = CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator,
                                    reinterpret_cast<void**>(&enumerator));
  if (FAILED(status)) {
    Stop();
    return status;
  }
  status = enumerator->RegisterEndpointNotificationCallback(listener_);
  if (FAILED(status)) {
    enumerator->Release();
    Stop();
    return status;
  }
  enumerator_ = enumerator;
  status = [&]() -> HRESULT {
    IMMDeviceCollection* collection = nullptr;
    RETURN_IF_FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection));
    UINT count = 0;
    HRESULT result = collection->GetCount(&count);
    for (UINT i = 0; SUCCEEDED(result) && i < count; ++i) {
      IMMDevice* device = nullptr;
      result = collection->Item(i, &device);
      if (FAILED(result)) break;
      Held* held = new Held();
      held_.push_back(held);
      result =
          device->Activate(kIidIAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&held->manager));
      device->Release();
      if (FAILED(result)) break;
      result = held->manager->RegisterSessionNotification(listener_);
      if (FAILED(result)) break;
      held->manager_registered = true;
      // New sessions are announced only once the existing ones were counted.
      IAudioSessionEnumerator* sessions = nullptr;
      result = held->manager->GetSessionEnumerator(&sessions);
      if (FAILED(result)) break;
      int total = 0;
      result = sessions->GetCount(&total);
      for (int k = 0; SUCCEEDED(result) && k < total; ++k) {
        IAudioSessionControl* control = nullptr;
        result = sessions->GetSession(k, &control);
        if (FAILED(result)) break;
        result = control->RegisterAudioSessionNotification(listener_);
        if (FAILED(result)) {
          control->Release();
          break;
        }
        held->sessions.push_back(control);
      }
      sessions->Release();
    }
    collection->Release();
    return result;
  }();
  if (FAILED(status)) Stop();
  return status;
}

void Subscription::Stop() {
  for (Held* held : held_) {
    for (IAudioSessionControl* control : held->sessions) {
      control->UnregisterAudioSessionNotification(listener_);
      control->Release();
    }
    if (held->manager != nullptr) {
      if (held->manager_registered) held->manager->UnregisterSessionNotification(listener_);
      held->manager->Release();
    }
    delete held;
  }
  held_.clear();
  if (enumerator_ != nullptr) {
    auto* enumerator = static_cast<IMMDeviceEnumerator*>(enumerator_);
    enumerator->UnregisterEndpointNotificationCallback(listener_);
    enumerator->Release();
    enumerator_ = nullptr;
  }
  if (listener_ != nullptr) {
    listener_->Release();
    listener_ = nullptr;
  }
}

}  // namespace win
}  // namespace mixer_trim
