// The Windows engine's notification client: one object that implements the
// three callback interfaces and tells its owner, and the registrations that
// a subscription holds, each undone on every way out.
#include "notifications.h"

#include <atomic>

#include "com.h"

namespace mixer_trim {
namespace win {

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

HRESULT Subscription::Start() {
  Stop();
  listener_ = new Listener(heard_);
  const HRESULT status = Register();
  if (FAILED(status)) Stop();
  return status;
}

HRESULT Subscription::Register() {
  Ref<IMMDeviceEnumerator> enumerator;
  RETURN_IF_FAILED(
      CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator, enumerator.PutVoid()));
  RETURN_IF_FAILED(enumerator->RegisterEndpointNotificationCallback(listener_));
  enumerator_ = enumerator.Detach();
  Ref<IMMDeviceCollection> collection;
  RETURN_IF_FAILED(static_cast<IMMDeviceEnumerator*>(enumerator_)
                       ->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.Put()));
  UINT count = 0;
  RETURN_IF_FAILED(collection->GetCount(&count));
  for (UINT i = 0; i < count; ++i) {
    Ref<IMMDevice> device;
    RETURN_IF_FAILED(collection->Item(i, device.Put()));
    Held* held = new Held();
    held_.push_back(held);
    RETURN_IF_FAILED(
        device->Activate(kIidIAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&held->manager)));
    RETURN_IF_FAILED(held->manager->RegisterSessionNotification(listener_));
    held->manager_registered = true;
    // New sessions are announced only once the existing ones were counted.
    Ref<IAudioSessionEnumerator> sessions;
    RETURN_IF_FAILED(held->manager->GetSessionEnumerator(sessions.Put()));
    int total = 0;
    RETURN_IF_FAILED(sessions->GetCount(&total));
    for (int k = 0; k < total; ++k) {
      Ref<IAudioSessionControl> control;
      RETURN_IF_FAILED(sessions->GetSession(k, control.Put()));
      RETURN_IF_FAILED(control->RegisterAudioSessionNotification(listener_));
      held->sessions.push_back(control.Detach());
    }
  }
  return S_OK;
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
