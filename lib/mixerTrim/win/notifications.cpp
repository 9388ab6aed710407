// The Windows engine's notification clients, and the subscription that holds
// them with the endpoints and sessions they are registered on, each undone
// on every way out.
#include "notifications.h"

#include <algorithm>
#include <set>
#include <utility>

#include "com.h"

namespace mixer_trim {
namespace win {

// The order of the two steps matters: the news is linked in completely before the event is set, so
// the thread that wakes finds it in the list. Safe to call from several service threads at once.
void Inbox::Push(News* news) {
  news->next = head_.load(std::memory_order_relaxed);
  // A failed exchange writes the current head into news->next, so the retry needs no body. The
  // release order pairs with the acquire in TakeAll: the engine's thread sees every field written
  // before the push.
  while (!head_.compare_exchange_weak(news->next, news, std::memory_order_release, std::memory_order_relaxed)) {
  }
  SetEvent(wake_);
}

News* Inbox::TakeAll() {
  // The whole list is detached in one exchange and nodes are never popped singly, so a push
  // running at the same time lands either in this batch or in the next one.
  News* taken = head_.exchange(nullptr, std::memory_order_acquire);
  News* oldest = nullptr;
  // Pushing puts the newest first, so the list is reversed: A, B, C pushed in turn is held as C,
  // B, A and returned as A, B, C. Order matters to Apply, where a session's creation must come
  // before its end. An empty list gives null.
  while (taken != nullptr) {
    News* next = taken->next;
    taken->next = oldest;
    oldest = taken;
    taken = next;
  }
  return oldest;
}

namespace {

// Each subscription's news carries its own number, so that a callback that
// arrives late for one that was let go of changes nothing in the next.
std::atomic<unsigned> epochs{0};

// A notification client: its callbacks return at once. They only push news,
// never wait on a lock and never call back into the service.
template <class Interface>
class Sink : public Interface {
 public:
  Sink(Inbox* inbox, unsigned epoch, const GUID& iid) : inbox_(inbox), epoch_(epoch), iid_(iid) {}
  // The subscription its news now belongs to.
  void Renew(unsigned epoch) { epoch_ = epoch; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid != kIidIUnknown && iid != iid_) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Sink() = default;
  HRESULT Tell(News::Kind kind, const std::wstring& device = std::wstring(),
               const std::wstring& instance = std::wstring(), IAudioSessionControl* session = nullptr) {
    News* news = new (std::nothrow) News{kind, epoch_.load(), device, instance, session, nullptr};
    if (news == nullptr) {
      if (session != nullptr) session->Release();
      return S_OK;
    }
    inbox_->Push(news);
    return S_OK;
  }

 private:
  Inbox* inbox_;
  std::atomic<unsigned> epoch_;
  GUID iid_;
  // Starts at one, the creator's own reference, which whoever registers the sink must release
  // after unregistering it or when registration fails.
  std::atomic<ULONG> refs_{1};
};

// Back-off for what fails: tried again no sooner than this, twice as long
// each time it fails again, up to the longest.
constexpr std::chrono::milliseconds kRetryFirst{250};
constexpr std::chrono::milliseconds kRetryLongest{2000};

}  // namespace

class EndpointSink : public Sink<IMMNotificationClient> {
 public:
  EndpointSink(Inbox* inbox, unsigned epoch) : Sink(inbox, epoch, kIidIMMNotificationClient) {}
  // Which endpoint, so that one that went and came back in one batch is
  // still taken in afresh.
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD) override {
    return Tell(News::Kind::kEndpoints, id != nullptr ? id : L"");
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override {
    return Tell(News::Kind::kEndpoints, id != nullptr ? id : L"");
  }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
    return Tell(News::Kind::kEndpoints, id != nullptr ? id : L"");
  }
  // Called once per role: the answer marks the multimedia default.
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    return flow == eRender && role == eMultimedia ? Tell(News::Kind::kChanged) : S_OK;
  }
  // Only the name is in the answer; the thread knows whether the endpoint is one of its own.
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
    if (id == nullptr || key.fmtid != kFriendlyName.fmtid || key.pid != kFriendlyName.pid) return S_OK;
    return Tell(News::Kind::kChanged, id);
  }
};

// One per endpoint: the interface does not say which endpoint a new session is on, so the sink
// carries the id for Apply to look up.
class ManagerSink : public Sink<IAudioSessionNotification> {
 public:
  ManagerSink(Inbox* inbox, unsigned epoch, std::wstring device)
      : Sink(inbox, epoch, kIidIAudioSessionNotification), device_(std::move(device)) {}
  // The session is kept, as the service releases its own reference when the
  // call returns; it is registered on the engine's thread.
  HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* session) override {
    if (session == nullptr) return S_OK;
    session->AddRef();
    return Tell(News::Kind::kSessionCreated, device_, std::wstring(), session);
  }

 private:
  std::wstring device_;
};

class SessionSink : public Sink<IAudioSessionEvents> {
 public:
  SessionSink(Inbox* inbox, unsigned epoch, std::wstring device, std::wstring instance)
      : Sink(inbox, epoch, kIidIAudioSessionEvents), device_(std::move(device)), instance_(std::move(instance)) {}
  HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return Tell(News::Kind::kChanged); }
  HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
  // The engine's own sets are told too: a watcher hears every change, whoever made it.
  HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return Tell(News::Kind::kChanged); }
  HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
  // Active and inactive sessions are both listed: only expiry changes the answer.
  HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState state) override {
    return state == AudioSessionStateExpired ? Tell(News::Kind::kSessionExpired, device_, instance_) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason reason) override {
    return reason == DisconnectReasonServerShutdown ? Tell(News::Kind::kServiceGone)
                                                    : Tell(News::Kind::kSessionGone, device_, instance_);
  }

 private:
  std::wstring device_;
  std::wstring instance_;
};

class VolumeSink : public Sink<IAudioEndpointVolumeCallback> {
 public:
  VolumeSink(Inbox* inbox, unsigned epoch, std::wstring device)
      : Sink(inbox, epoch, kIidIAudioEndpointVolumeCallback), device_(std::move(device)) {}
  // The data is the service's, read during the call only; nothing of it is needed.
  HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA) override {
    // The id lets Apply ignore a change on an endpoint that has been let go of since.
    return Tell(News::Kind::kChanged, device_);
  }

 private:
  std::wstring device_;
};

namespace {

// The process's one endpoint client. The enumerator holds no reference to
// it, and IMMDeviceEnumerator::UnregisterEndpointNotificationCallback does
// not promise to wait for a call in flight: so it is never deleted, and
// each subscription renews its number (a late call's news then only makes
// the next one look again).
EndpointSink* SharedEndpointSink(Inbox* inbox) {
  static EndpointSink* sink = new EndpointSink(inbox, 0);
  return sink;
}

}  // namespace

// Both marks stay set until the next Start, whatever later calls return; a success changes
// nothing.
void Subscription::Note(HRESULT status) {
  if (ServiceGone(status)) gone_ = true;
  if (status == E_NOTIMPL) unsupported_ = status;
}

HRESULT Subscription::Start() {
  Stop();
  epoch_ = ++epochs;
  unsupported_ = S_OK;
  gone_ = false;
  retry_at_ = std::chrono::steady_clock::time_point::max();
  retry_delay_ = kRetryFirst;
  Ref<IMMDeviceEnumerator> enumerator;
  RETURN_IF_FAILED(
      CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidIMMDeviceEnumerator, enumerator.PutVoid()));
  EndpointSink* sink = SharedEndpointSink(inbox_);
  sink->Renew(epoch_);
  RETURN_IF_FAILED(enumerator->RegisterEndpointNotificationCallback(sink));
  endpoint_sink_ = sink;
  enumerator_ = std::move(enumerator);
  SyncEndpoints();
  // The endpoint builder answers while the audio service is down: what the
  // audio service itself was asked tells.
  if (gone_) {
    Stop();
    return AUDCLNT_E_SERVICE_NOT_RUNNING;
  }
  Schedule();
  return S_OK;
}

bool Subscription::SyncEndpoints(const std::set<std::wstring>& renewed) {
  Ref<IMMDeviceCollection> collection;
  UINT count = 0;
  // Render and capture endpoints alike: the apps that record are followed as
  // those that play.
  HRESULT status = enumerator_->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, collection.Put());
  if (SUCCEEDED(status)) status = collection->GetCount(&count);
  Note(status);
  if (FAILED(status)) return false;
  bool changed = false;
  std::set<std::wstring> present;
  for (UINT i = 0; i < count; ++i) {
    Ref<IMMDevice> device;
    TaskText id;
    status = collection->Item(i, device.Put());
    if (SUCCEEDED(status)) status = device->GetId(id.Put());
    Note(status);
    if (FAILED(status)) continue;
    present.insert(id.Text());
    auto held = endpoints_.find(id.Text());
    if (held != endpoints_.end()) {
      if (renewed.count(id.Text()) == 0) continue;
      // "Release the IAudioClient interface and any other WASAPI interfaces
      // that it has acquired on the device" (Recovering from an
      // Invalid-Device Error): its objects are made again.
      Release(&held->second);
      endpoints_.erase(held);
    }
    endpoints_[id.Text()].device = std::move(device);
    changed = true;
  }
  for (auto it = endpoints_.begin(); it != endpoints_.end();) {
    if (present.count(it->first) != 0) {
      ++it;
      continue;
    }
    Release(&it->second);
    it = endpoints_.erase(it);
    changed = true;
  }
  for (auto& [id, endpoint] : endpoints_)
    if (!endpoint.complete || !endpoint.volume_done) Complete(id, &endpoint);
  return changed;
}

void Subscription::Complete(const std::wstring& id, Endpoint* endpoint) {
  // The endpoint's own level first; one that fails is tried again later and
  // holds up nothing of its sessions.
  if (!endpoint->volume_done) {
    HRESULT status =
        endpoint->device->Activate(kIidIAudioEndpointVolume, CLSCTX_ALL, nullptr, endpoint->volume.PutVoid());
    auto* sink = SUCCEEDED(status) ? new (std::nothrow) VolumeSink(inbox_, epoch_, id) : nullptr;
    if (SUCCEEDED(status))
      status = sink == nullptr ? E_OUTOFMEMORY : endpoint->volume->RegisterControlChangeNotify(sink);
    if (FAILED(status) && sink != nullptr) sink->Release();
    if (SUCCEEDED(status)) endpoint->volume_sink = sink;
    // An endpoint without a level control of its own has nothing to hear.
    if (status == E_NOINTERFACE || status == E_NOTIMPL) status = S_OK;
    Note(status);
    if (FAILED(status))
      endpoint->volume.Reset();
    else
      endpoint->volume_done = true;
  }
  if (endpoint->complete) return;
  if (endpoint->manager.Get() == nullptr) {
    const HRESULT status =
        endpoint->device->Activate(kIidIAudioSessionManager2, CLSCTX_ALL, nullptr, endpoint->manager.PutVoid());
    Note(status);
    if (FAILED(status)) return;
  }
  if (endpoint->sink == nullptr) {
    auto* sink = new (std::nothrow) ManagerSink(inbox_, epoch_, id);
    if (sink == nullptr) return;
    const HRESULT status = endpoint->manager->RegisterSessionNotification(sink);
    Note(status);
    if (FAILED(status)) {
      sink->Release();
      return;
    }
    endpoint->sink = sink;
  }
  // The first count starts the announcements of new sessions.
  Ref<IAudioSessionEnumerator> sessions;
  int count = 0;
  HRESULT status = endpoint->manager->GetSessionEnumerator(sessions.Put());
  if (SUCCEEDED(status)) status = sessions->GetCount(&count);
  Note(status);
  if (FAILED(status)) return;
  for (int k = 0; k < count; ++k) {
    Ref<IAudioSessionControl> control;
    status = sessions->GetSession(k, control.Put());
    Note(status);
    if (SUCCEEDED(status)) Take(id, endpoint, control.Get());
  }
  endpoint->complete = true;
}

void Subscription::Schedule() {
  bool failing = false;
  for (const auto& [id, endpoint] : endpoints_)
    failing = failing || !endpoint.complete || !endpoint.volume_done || !endpoint.pending.empty();
  if (!failing) {
    retry_at_ = std::chrono::steady_clock::time_point::max();
    retry_delay_ = kRetryFirst;
  } else if (retry_at_ == std::chrono::steady_clock::time_point::max()) {
    retry_at_ = std::chrono::steady_clock::now() + retry_delay_;
  }
}

bool Subscription::Retry() {
  if (std::chrono::steady_clock::now() < retry_at_) return false;
  bool changed = false;
  for (auto& [id, endpoint] : endpoints_) {
    const bool was = endpoint.complete;
    if (!endpoint.complete || !endpoint.volume_done) Complete(id, &endpoint);
    if (!was && endpoint.complete) changed = true;
    std::map<std::wstring, Ref<IAudioSessionControl2>> pending;
    pending.swap(endpoint.pending);
    for (auto& [instance, control] : pending) {
      Register(id, &endpoint, instance, std::move(control));
      if (endpoint.sessions.count(instance) != 0) changed = true;
    }
  }
  // Still failing: the next try waits twice as long.
  retry_at_ = std::chrono::steady_clock::time_point::max();
  retry_delay_ = std::min(retry_delay_ * 2, kRetryLongest);
  Schedule();
  return changed;
}

bool Subscription::Take(const std::wstring& device, Endpoint* endpoint, IAudioSessionControl* session) {
  Ref<IAudioSessionControl2> control;
  TaskText instance;
  AudioSessionState state = AudioSessionStateExpired;
  HRESULT status = session->QueryInterface(kIidIAudioSessionControl2, control.PutVoid());
  if (SUCCEEDED(status)) status = control->GetSessionInstanceIdentifier(instance.Put());
  Note(status);
  if (FAILED(status)) return false;
  if (endpoint->sessions.count(instance.Text()) != 0 || endpoint->pending.count(instance.Text()) != 0) return false;
  status = control->GetState(&state);
  Note(status);
  if (FAILED(status)) return false;
  // "Sndvol always displays the volume and mute controls for
  // system-notification sounds regardless of the state of the session"
  // (Audio Sessions).
  if (state == AudioSessionStateExpired && control->IsSystemSoundsSession() != S_OK) return false;
  Register(device, endpoint, instance.Text(), std::move(control));
  return true;
}

void Subscription::Register(const std::wstring& device, Endpoint* endpoint, const std::wstring& instance,
                            Ref<IAudioSessionControl2> control) {
  auto* sink = new (std::nothrow) SessionSink(inbox_, epoch_, device, instance);
  const HRESULT status = sink == nullptr ? E_OUTOFMEMORY : control->RegisterAudioSessionNotification(sink);
  Note(status);
  if (FAILED(status)) {
    if (sink != nullptr) sink->Release();
    endpoint->pending[instance] = std::move(control);
    return;
  }
  endpoint->pending.erase(instance);
  const bool system = control->IsSystemSoundsSession() == S_OK;
  endpoint->sessions[instance] = Session{std::move(control), sink, system};
}

// Each callback is unregistered through the interface it was registered on, so an interface is
// reset only after its sinks are gone. `complete` is left as it is, since both callers discard the
// entry afterwards.
void Subscription::Release(Endpoint* endpoint) {
  for (auto& [instance, session] : endpoint->sessions) {
    session.control->UnregisterAudioSessionNotification(session.sink);
    session.sink->Release();
  }
  endpoint->sessions.clear();
  endpoint->pending.clear();
  if (endpoint->sink != nullptr) {
    endpoint->manager->UnregisterSessionNotification(endpoint->sink);
    endpoint->sink->Release();
    endpoint->sink = nullptr;
  }
  endpoint->manager.Reset();
  if (endpoint->volume_sink != nullptr) {
    endpoint->volume->UnregisterControlChangeNotify(endpoint->volume_sink);
    endpoint->volume_sink->Release();
    endpoint->volume_sink = nullptr;
  }
  endpoint->volume.Reset();
  endpoint->volume_done = false;
  endpoint->device.Reset();
}

void Subscription::Stop() {
  for (auto& [id, endpoint] : endpoints_) Release(&endpoint);
  endpoints_.clear();
  if (endpoint_sink_ != nullptr) {
    enumerator_->UnregisterEndpointNotificationCallback(endpoint_sink_);
    endpoint_sink_ = nullptr;
  }
  enumerator_.Reset();
  retry_at_ = std::chrono::steady_clock::time_point::max();
}

Outcome Subscription::Apply() {
  Outcome outcome;
  News* news = inbox_->TakeAll();
  bool endpoints = false;
  std::set<std::wstring> renewed;
  while (news != nullptr) {
    News* next = news->next;
    if (news->epoch == epoch_ && active()) {
      auto endpoint = endpoints_.find(news->device);
      switch (news->kind) {
        case News::Kind::kChanged:
          // A name changed on an endpoint of another flow, or one not held, is not in the answer.
          if (news->device.empty() || endpoint != endpoints_.end()) outcome.changed = true;
          break;
        case News::Kind::kEndpoints:
          endpoints = true;
          if (!news->device.empty()) renewed.insert(news->device);
          break;
        case News::Kind::kSessionCreated:
          if (endpoint != endpoints_.end() && Take(news->device, &endpoint->second, news->session))
            outcome.changed = true;
          break;
        case News::Kind::kSessionExpired:
        case News::Kind::kSessionGone:
          if (endpoint != endpoints_.end()) {
            auto session = endpoint->second.sessions.find(news->instance);
            // System Sounds stays, whatever its state.
            const bool kept = session != endpoint->second.sessions.end() && session->second.system &&
                              news->kind == News::Kind::kSessionExpired;
            if (session != endpoint->second.sessions.end() && !kept) {
              session->second.control->UnregisterAudioSessionNotification(session->second.sink);
              session->second.sink->Release();
              endpoint->second.sessions.erase(session);
            }
            if (!kept) endpoint->second.pending.erase(news->instance);
          }
          outcome.changed = true;
          break;
        case News::Kind::kServiceGone:
          outcome.service_gone = true;
          break;
      }
    }
    if (news->session != nullptr) news->session->Release();
    delete news;
    news = next;
  }
  if (active() && !outcome.service_gone) {
    if (endpoints && SyncEndpoints(renewed)) outcome.changed = true;
    if (Retry()) outcome.changed = true;
    Schedule();
  }
  outcome.found_gone = gone_;
  return outcome;
}

bool Subscription::Alive() {
  // Ask the audio service itself: the enumerator is the endpoint builder's,
  // which goes on answering when the audio service has died.
  for (auto& [id, endpoint] : endpoints_) {
    for (auto& [instance, session] : endpoint.sessions) {
      AudioSessionState state;
      return !ServiceGone(session.control->GetState(&state));
    }
  }
  for (auto& [id, endpoint] : endpoints_) {
    if (endpoint.manager.Get() == nullptr) continue;
    Ref<IAudioSessionEnumerator> sessions;
    return !ServiceGone(endpoint.manager->GetSessionEnumerator(sessions.Put()));
  }
  // Nothing of the audio service's is held (no active endpoint): the
  // enumerator is all there is to ask.
  Ref<IMMDeviceCollection> collection;
  return !ServiceGone(enumerator_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.Put()));
}

// The pointers are borrowed, without a reference added: they hold only until the next Apply, Start
// or Stop. Sessions still in `pending` are left out.
KnownSessions Subscription::Known() const {
  KnownSessions known;
  for (const auto& [id, endpoint] : endpoints_) {
    // Creates the entry even for an endpoint without sessions, whose list then stays empty.
    std::vector<IAudioSessionControl2*>& list = known[id];
    for (const auto& [instance, session] : endpoint.sessions) list.push_back(session.control.Get());
  }
  return known;
}

}  // namespace win
}  // namespace mixer_trim
