#include "rtc/rtc_engine/data_track_tasks.hpp"

#include "logging/log.hpp"

namespace tavix::rtc_engine {

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::rtc_engine";

// The close ends the wait for the next output: the channel is closed from
// the receiving side, which the manager, told to shut down, no longer uses.
template <class T>
CancellationToken::Registration end_on_close(const CancellationToken& close, const ManagerOutputs<T>& outputs) {
  std::weak_ptr<BoundedChannel<T>> weak = outputs;
  return close.on_cancel([weak] {
    if (auto ch = weak.lock()) ch->close();
  });
}

// The current session once no reconnection runs; none when the engine closed.
Task<std::shared_ptr<RtcSession>> current_session(RtcEngine& engine) {
  co_await engine.wait_reconnection();
  if (engine.is_closed()) co_return nullptr;
  co_return engine.session();
}
}  // namespace

namespace data_track {
PublicationUpdates publication_updates(const google::protobuf::RepeatedPtrField<livekit::ParticipantInfo>& participants,
                                       const std::string& local_identity, bool complete) {
  PublicationUpdates out;
  out.complete = complete;
  for (const auto& p : participants) {
    if (p.identity() == local_identity) continue;
    ParticipantDataTracks entry;
    entry.identity = p.identity();
    entry.sid = p.sid();
    entry.left = p.state() == livekit::ParticipantInfo_State_DISCONNECTED;
    if (!entry.left) entry.tracks.assign(p.data_tracks().begin(), p.data_tracks().end());
    out.participants.push_back(std::move(entry));
  }
  return out;
}
}  // namespace data_track

Task<void> data_track_output_task(RtcEngine engine, ManagerOutputs<data_track::LocalOutput> outputs,
                                  std::function<void(data_track::LocalInput)> manager_input, CancellationToken close) {
  auto registration = end_on_close(close, outputs);
  for (;;) {
    auto output = co_await outputs->receive();
    if (!output || close.is_cancelled()) break;
    auto session = co_await current_session(engine);
    if (!session) continue;
    if (auto* publish = std::get_if<data_track::PublishRequest>(&*output)) {
      auto opened = co_await session->ensure_data_track_connected();
      if (!opened) TAVIX_ERROR(kTarget, "Failed to open data track publish transport: {}", opened.error().display());
      livekit::SignalRequest req;
      auto* r = req.mutable_publish_data_track_request();
      r->set_pub_handle(publish->handle);
      r->set_name(publish->name);
      r->set_encryption(publish->encryption);
      session->signal_client()->send(req);
    } else if (auto* unpublish = std::get_if<data_track::UnpublishRequest>(&*output)) {
      livekit::SignalRequest req;
      req.mutable_unpublish_data_track_request()->set_pub_handle(unpublish->handle);
      session->signal_client()->send(req);
    } else if (auto* frame = std::get_if<data_track::Frame>(&*output)) {
      session->push_data_track_frame(std::move(*frame));
    }
  }
  if (close.is_cancelled() && manager_input) manager_input(data_track::Shutdown{});
}

Task<void> remote_data_track_output_task(RtcEngine engine, ManagerOutputs<data_track::RemoteOutput> outputs,
                                         std::function<void(data_track::RemoteInput)> manager_input,
                                         std::function<void(data_track::RemoteOutput)> room_event,
                                         CancellationToken close) {
  auto registration = end_on_close(close, outputs);
  for (;;) {
    auto output = co_await outputs->receive();
    if (!output || close.is_cancelled()) break;
    if (auto* update = std::get_if<livekit::UpdateDataSubscription>(&*output)) {
      auto session = co_await current_session(engine);
      if (!session) continue;
      livekit::SignalRequest req;
      *req.mutable_update_data_subscription() = std::move(*update);
      session->signal_client()->send(req);
    } else if (room_event) {
      room_event(std::move(*output));
    }
  }
  if (close.is_cancelled() && manager_input) manager_input(data_track::Shutdown{});
}

}  // namespace tavix::rtc_engine
