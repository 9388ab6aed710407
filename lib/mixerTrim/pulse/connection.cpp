// The Linux module's connection to a sound server: connect, subscribe, and
// the queries that list and set streams, each waiting no later than its
// call's deadline.
#include "connection.h"

#include <thread>

namespace mixer_trim {

namespace {

// A server whose listen queue is full refuses a connect just as a missing
// server does; a refused connect is tried again after each of these waits
// (under 40 ms in all), so that a missing server still fails fast.
constexpr std::chrono::milliseconds kRefusedRetries[] = {std::chrono::milliseconds(2), std::chrono::milliseconds(5),
                                                         std::chrono::milliseconds(10), std::chrono::milliseconds(20)};

bool Fail(int code, int* error) {
  *error = FailureCode(code);
  return false;
}

struct SinkLookup {
  bool found = false;
  uint32_t index = PA_INVALID_INDEX;
};

struct StreamList {
  uint32_t sink;
  std::vector<Stream>* streams;
};

void ServerInfo(pa_context*, const pa_server_info* info, void* data) {
  if (info != nullptr && info->default_sink_name != nullptr) *static_cast<std::string*>(data) = info->default_sink_name;
}

void SinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  auto* sink = static_cast<SinkLookup*>(data);
  sink->found = true;
  sink->index = info->index;
}

void SinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  auto* list = static_cast<StreamList*>(data);
  if (info->sink != list->sink) return;
  list->streams->push_back(StreamFrom(*info));
}

void ClientInfo(pa_context*, const pa_client_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  for (Stream& stream : *static_cast<std::vector<Stream>*>(data)) {
    if (stream.client == info->index) TakeOwnerFrom(info->proplist, &stream);
  }
}

}  // namespace

int Micros(Clock::duration left) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return us < 0 ? 0 : static_cast<int>(us);
}

int FailureCode(int error) { return error == PA_OK ? PA_ERR_UNKNOWN : error; }

bool Connection::Usable() const { return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Connection::Connect(const std::string& server, Clock::time_point deadline, int* error) {
  for (size_t attempt = 0;; ++attempt) {
    if (ConnectOnce(server, deadline, error)) {
      server_ = server;
      return true;
    }
    Drop();
    if (*error != PA_ERR_CONNECTIONREFUSED || attempt == sizeof kRefusedRetries / sizeof kRefusedRetries[0])
      return false;
    if (Clock::now() + kRefusedRetries[attempt] >= deadline) return false;
    std::this_thread::sleep_for(kRefusedRetries[attempt]);
  }
}

bool Connection::ConnectOnce(const std::string& server, Clock::time_point deadline, int* error) {
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "mixer-trim");
  if (context_ == nullptr) return Fail(PA_ERR_INTERNAL, error);
  // Never start a sound server on the application's behalf.
  if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return FailFromContext(error);
  for (;;) {
    switch (pa_context_get_state(context_)) {
      case PA_CONTEXT_READY:
        return true;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        return FailFromContext(error);
      default:
        if (!Iterate(deadline, error)) return false;
    }
  }
}

void Connection::Drop() {
  if (context_ == nullptr) return;
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  subscribed_ = false;
}

bool Connection::Subscribe(void (*changed)(void* data), void* data) {
  changed_ = changed;
  changed_data_ = data;
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
        auto* connection = static_cast<Connection*>(self);
        connection->changed_(connection->changed_data_);
      },
      this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  pa_operation* operation = pa_context_subscribe(context_, mask, nullptr, nullptr);
  if (operation == nullptr) {
    Drop();
    return false;
  }
  pa_operation_unref(operation);
  subscribed_ = true;
  return true;
}

bool Connection::DefaultSinkStreams(Clock::time_point deadline, std::vector<Stream>* streams, int* error) {
  std::string sink_name;
  if (!Run(pa_context_get_server_info(context_, ServerInfo, &sink_name), deadline, error)) return false;
  if (sink_name.empty()) return true;  // no default sink: nothing plays on it

  // A default sink that went away in between ends the lookup without an
  // answer: there is nothing on it.
  SinkLookup sink;
  if (!Run(pa_context_get_sink_info_by_name(context_, sink_name.c_str(), SinkInfo, &sink), deadline, error))
    return false;
  if (!sink.found) return true;

  StreamList list{sink.index, streams};
  if (!Run(pa_context_get_sink_input_info_list(context_, SinkInputInfo, &list), deadline, error)) return false;

  // One look at the clients, and only when a stream needs it: PulseAudio
  // copies the client's properties onto its streams, PipeWire not always.
  for (const Stream& stream : *streams) {
    if (stream.OwnerKnown() || stream.client == PA_INVALID_INDEX) continue;
    return Run(pa_context_get_client_info_list(context_, ClientInfo, streams), deadline, error);
  }
  return true;
}

struct Connection::Ack {
  uint32_t index;
  uint8_t channels;
  pa_operation* operation;
  int success;
  int error;

  static void Cancel(std::vector<Ack>* acks) {
    for (Ack& ack : *acks) {
      if (ack.operation == nullptr) continue;
      pa_operation_cancel(ack.operation);
      pa_operation_unref(ack.operation);
      ack.operation = nullptr;
    }
  }

  static void Acked(pa_context* context, int success, void* data) {
    auto* ack = static_cast<Ack*>(data);
    ack->success = success;
    // Read now: a later answer in the same round would overwrite it.
    if (!success) ack->error = pa_context_errno(context);
  }
};

bool Connection::SetLevels(uint32_t pid, pa_volume_t volume, const std::vector<Stream>& streams,
                           Clock::time_point deadline, uint32_t* set, int* error) {
  // Id 0 is a stream whose owner nobody knows, not a process: it names none.
  if (pid == 0) return true;
  std::vector<Ack> acks;
  for (const Stream& stream : streams) {
    if (stream.pid == pid) acks.push_back(Ack{stream.index, stream.channels, nullptr, -1, PA_OK});
  }
  for (Ack& ack : acks) {
    pa_cvolume channels;
    pa_cvolume_set(&channels, ack.channels, volume);
    ack.operation = pa_context_set_sink_input_volume(context_, ack.index, &channels, Ack::Acked, &ack);
    if (ack.operation == nullptr) {
      Ack::Cancel(&acks);
      return FailFromContext(error);
    }
  }
  for (Ack& ack : acks) {
    pa_operation* operation = ack.operation;
    ack.operation = nullptr;
    if (!Run(operation, deadline, error)) {
      Ack::Cancel(&acks);
      return false;
    }
    // A stream that ended since it was listed is one stream fewer.
    if (ack.success > 0) {
      ++*set;
    } else if (ack.error != PA_ERR_NOENTITY) {
      Ack::Cancel(&acks);
      return Fail(ack.error, error);
    }
  }
  return true;
}

bool Connection::FailFromContext(int* error) { return Fail(pa_context_errno(context_), error); }

// A thread asked to stop waits out no server: nobody is left for the answer.
bool Connection::Iterate(Clock::time_point deadline, int* error) {
  if (stopping_) return Fail(PA_ERR_KILLED, error);
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return Fail(PA_ERR_TIMEOUT, error);
  if (pa_mainloop_prepare(loop_, Micros(left)) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
    return Fail(PA_ERR_INTERNAL, error);
  return true;
}

void Connection::Wait(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return;
  if (pa_mainloop_prepare(loop_, Micros(left)) >= 0 && pa_mainloop_poll(loop_) >= 0) pa_mainloop_dispatch(loop_);
}

// A cancelled operation cannot call back into data that is gone.
bool Connection::Run(pa_operation* operation, Clock::time_point deadline, int* error) {
  if (operation == nullptr) return FailFromContext(error);
  bool ok = true;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      ok = FailFromContext(error);
      break;
    }
    if (!Iterate(deadline, error)) {
      ok = false;
      break;
    }
  }
  if (ok && pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) ok = FailFromContext(error);
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return ok;
}

}  // namespace mixer_trim
