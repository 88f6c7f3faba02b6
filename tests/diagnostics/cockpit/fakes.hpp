#pragma once
// Small in-memory stand-ins for what diagnostics talks to: a room with
// canned statistics reports, analytics and a sleeper the test releases poll
// by poll. Page events go to the shared recorder; the log is seen through
// tavix_test/log_capture.hpp.

#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "diagnostics/cockpit/host.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "diagnostics/records/stats_records.hpp"
#include "rtc/room/room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::diagnostics::testing {

// The statistics records a fake report is written in, as the engine would
// type them.
rtc::StatsReport engine_report(const records::StatsReport& report);

// A room whose publications are given as diagnostics' own snapshots: they
// become detached room-model participants, and a track's statistics come
// from the canned reports. Like the room model, it answers for a publication
// without a track (or not subscribed) without asking for statistics.
class FakeRoom final : public room::RoomView {
 public:
  explicit FakeRoom(Executor ex) : ex_(ex) {}

  std::vector<records::LocalPublicationInfo> locals;
  std::vector<records::RemotePublicationInfo> remotes;
  std::map<std::string, Result<records::StatsReport>> reports;  // by SID
  std::vector<room::DataPacket> published;
  std::string publish_error;  // non-empty: publish_data fails with it
  int stats_requests = 0;

  room::LocalParticipant local_participant() const override {
    std::lock_guard lock(mutex_);
    livekit::ParticipantInfo info;
    info.set_identity("alice");
    for (const auto& p : locals) *info.add_tracks() = track(p.sid, p.name, "video", p.muted);
    return room::detached_local_participant(info);
  }
  std::map<std::string, room::RemoteParticipant> remote_participants() const override {
    std::lock_guard lock(mutex_);
    std::map<std::string, livekit::ParticipantInfo> infos;
    for (const auto& p : remotes) {
      auto& info = infos[p.owner_identity];
      info.set_identity(p.owner_identity);
      *info.add_tracks() = track(p.sid, p.name, p.track_kind, p.muted);
    }
    std::map<std::string, room::RemoteParticipant> out;
    for (const auto& [identity, info] : infos) {
      auto participant = room::detached_remote_participant(info);
      for (const auto& p : remotes)
        if (p.owner_identity == identity) participant.get_track_publication(p.sid)->set_subscribed(p.desired);
      out.emplace(identity, std::move(participant));
    }
    return out;
  }
  Task<room::RoomResult<rtc::StatsReport>> track_stats(std::string sid) override { co_return lookup(sid); }
  room::RoomEventReceiver subscribe() override {
    auto ch = std::make_shared<UnboundedChannel<room::RoomEvent>>(ex_);
    std::lock_guard lock(mutex_);
    subscribers_.push_back(ch);
    return ch;
  }
  Task<room::RoomResult<>> publish_data(room::DataPacket packet) override {
    std::lock_guard lock(mutex_);
    published.push_back(std::move(packet));
    if (!publish_error.empty()) co_return tavix::unexpected(room::RoomModelError::internal(publish_error));
    co_return room::RoomResult<>{};
  }
  Task<room::RoomResult<>> close() override {
    close_events();
    co_return room::RoomResult<>{};
  }

  void set_report(const std::string& sid, records::StatsReport report) {
    std::lock_guard lock(mutex_);
    reports[sid] = std::move(report);
  }
  void dispatch(const room::RoomEvent& ev) {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->send(ev);
  }
  void close_events() {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->close();
  }
  std::vector<room::DataPacket> published_packets() {
    std::lock_guard lock(mutex_);
    return published;
  }

 private:
  static livekit::TrackInfo track(const std::string& sid, const std::string& name, const std::string& kind,
                                  bool muted) {
    livekit::TrackInfo t;
    t.set_sid(sid);
    t.set_name(name);
    t.set_type(kind == "audio" ? livekit::AUDIO : livekit::VIDEO);
    t.set_muted(muted);
    return t;
  }
  bool has_track(const std::string& sid) {
    for (const auto& p : locals)
      if (p.sid == sid) return p.has_track;
    for (const auto& p : remotes)
      if (p.sid == sid) return p.has_track && p.subscribed;
    return false;
  }
  room::RoomResult<rtc::StatsReport> lookup(const std::string& sid) {
    std::lock_guard lock(mutex_);
    if (!has_track(sid))
      return tavix::unexpected(room::RoomModelError::request(livekit::RequestResponse_Reason_NOT_FOUND, sid));
    ++stats_requests;
    auto it = reports.find(sid);
    if (it == reports.end()) return tavix::unexpected(room::RoomModelError::internal("no stats"));
    if (!it->second) return tavix::unexpected(room::RoomModelError::internal(it->second.error()));
    return engine_report(*it->second);
  }
  Executor ex_;
  mutable std::mutex mutex_;
  std::vector<room::RoomEventReceiver> subscribers_;
};

inline rtc::StatsReport engine_report(const records::StatsReport& report) {
  rtc::StatsReport out;
  for (const auto& entry : report) {
    if (auto* o = std::get_if<records::OutboundRtpStats>(&entry)) {
      rtc::OutboundRtpStats r;
      r.stream.kind = o->kind;
      r.sent.bytes_sent = o->bytes_sent;
      r.outbound.frame_width = o->frame_width;
      r.outbound.frame_height = o->frame_height;
      r.outbound.frames_per_second = o->frames_per_second;
      r.outbound.encoder_implementation = o->encoder_implementation;
      r.outbound.power_efficient_encoder = o->power_efficient_encoder.value_or(false);
      r.outbound.active = o->active;
      if (o->quality_limitation_reason) r.outbound.quality_limitation_reason = *o->quality_limitation_reason;
      r.outbound.target_bitrate = o->target_bitrate;
      r.outbound.frames_encoded = o->frames_encoded;
      r.outbound.key_frames_encoded = o->key_frames_encoded;
      r.outbound.nack_count = o->nack_count;
      r.outbound.fir_count = o->fir_count;
      r.outbound.pli_count = o->pli_count;
      out.push_back(r);
    } else if (auto* ri = std::get_if<records::RemoteInboundRtpStats>(&entry)) {
      rtc::RemoteInboundRtpStats r;
      r.remote_inbound.round_trip_time = ri->round_trip_time;
      r.received.jitter = ri->jitter;
      r.remote_inbound.fraction_lost = ri->fraction_lost;
      r.received.packets_lost = ri->packets_lost;
      out.push_back(r);
    } else if (auto* i = std::get_if<records::InboundRtpStats>(&entry)) {
      rtc::InboundRtpStats r;
      r.stream.kind = i->kind;
      r.inbound.bytes_received = i->bytes_received;
      r.inbound.frame_width = i->frame_width;
      r.inbound.frame_height = i->frame_height;
      r.inbound.frames_per_second = i->frames_per_second;
      r.inbound.decoder_implementation = i->decoder_implementation;
      r.received.packets_lost = i->packets_lost;
      r.inbound.frames_decoded = i->frames_decoded;
      r.inbound.key_frames_decoded = i->key_frames_decoded;
      r.inbound.frames_dropped = i->frames_dropped;
      r.inbound.nack_count = i->nack_count;
      r.inbound.fir_count = i->fir_count;
      r.inbound.pli_count = i->pli_count;
      r.received.jitter = i->jitter;
      r.inbound.jitter_buffer_delay = i->jitter_buffer_delay;
      r.inbound.jitter_buffer_target_delay = i->jitter_buffer_target_delay;
      r.inbound.jitter_buffer_minimum_delay = i->jitter_buffer_minimum_delay;
      r.inbound.jitter_buffer_emitted_count = i->jitter_buffer_emitted_count;
      out.push_back(r);
    } else {
      out.push_back(rtc::CodecStats{});
    }
  }
  return out;
}

using test::RecordingEvents;

class RecordingAnalytics final : public Analytics {
 public:
  void capture(std::string_view event, json::OrderedJson properties) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), json::dump(properties));
  }
  void capture_reconnect() override {
    std::lock_guard lock(mutex_);
    events.emplace_back("reconnect", "{\"outcome\":\"recovered\"}");
  }
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mutex_);
    return events;
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events;
};

class FakeMemory final : public MemoryProbe {
 public:
  std::optional<std::uint64_t> private_bytes;
  std::optional<std::uint64_t> handles;
  int reads = 0;
  MemoryInfo cached_memory_info() override {
    ++reads;
    return MemoryInfo{private_bytes};
  }
  std::optional<std::uint64_t> open_handle_count() override {
    ++reads;
    return handles;
  }
};

// Each sleep waits for the test to release one poll, then moves the manual
// clock forward by the sleep.
class GateSleeper final : public Sleeper {
 public:
  GateSleeper(Executor ex, ManualClocks& clocks) : gate_(ex), clocks_(clocks) {}
  Task<void> sleep_for(std::chrono::milliseconds d) override {
    co_await gate_.receive();
    clocks_.advance(d);
  }
  void release(int polls = 1) {
    for (int i = 0; i < polls; ++i) gate_.send(1);
  }

 private:
  UnboundedChannel<int> gate_;
  ManualClocks& clocks_;
};

inline records::OutboundRtpStats outbound(std::string kind, std::uint64_t bytes, std::uint32_t w, std::uint32_t h,
                                          bool active, std::string encoder = "", double fps = 30) {
  records::OutboundRtpStats o;
  o.kind = std::move(kind);
  o.bytes_sent = bytes;
  o.frame_width = w;
  o.frame_height = h;
  o.active = active;
  o.encoder_implementation = std::move(encoder);
  o.frames_per_second = fps;
  return o;
}

inline records::InboundRtpStats inbound(std::string kind, std::uint64_t bytes, std::uint32_t w, std::uint32_t h,
                                        double fps, std::uint32_t frames_decoded = 0) {
  records::InboundRtpStats i;
  i.kind = std::move(kind);
  i.bytes_received = bytes;
  i.frame_width = w;
  i.frame_height = h;
  i.frames_per_second = fps;
  i.frames_decoded = frames_decoded;
  return i;
}

// Runs a task to completion on a single-threaded context, so that the test
// sees every step in a fixed order.
template <class T>
T run_sync(asio::io_context& io, Task<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return done.get();
}

// Runs whatever is ready on the context.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A fixed wall-clock start: 2026-01-01T00:00:00Z.
inline WallTime test_epoch() { return WallTime{std::chrono::seconds(1767225600)}; }

}  // namespace tavix::diagnostics::testing
