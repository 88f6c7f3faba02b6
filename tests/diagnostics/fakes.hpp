/*
 * Replaces the room, analytics, memory probe and sleeper with objects whose answers a test sets
 * and whose calls it can inspect. The outbound and inbound builders make the entries for the
 * reports that FakeRoom hands out by SID. run_sync and drain step the io_context by hand, while
 * GateSleeper holds a polling loop until the test releases it and moves the shared ManualClocks.
 */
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
#include "diagnostics/host.hpp"
#include "diagnostics/state.hpp"
#include "diagnostics_core/room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::diagnostics::testing {

// Tests fill the public members directly during setup; once other threads may be using the room,
// set_report and published_packets do the same work under the mutex.
class FakeRoom final : public DiagnosticsRoom {
 public:
  explicit FakeRoom(Executor ex) : ex_(ex) {}

  std::vector<LocalPublicationInfo> locals;
  std::vector<RemotePublicationInfo> remotes;
  std::map<std::string, Result<StatsReport>> reports;  // by SID
  std::vector<DataPacket> published;
  std::string publish_error;  // non-empty: publish_data fails with it
  // Counts failed requests too, so a test can tell a track that was asked in vain from one that
  // was skipped.
  int stats_requests = 0;

  std::vector<LocalPublicationInfo> local_publications() override {
    std::lock_guard lock(mutex_);
    return locals;
  }
  std::vector<RemotePublicationInfo> remote_publications() override {
    std::lock_guard lock(mutex_);
    return remotes;
  }
  Task<Result<StatsReport>> local_track_stats(const LocalPublicationInfo& p) override { co_return lookup(p.sid); }
  Task<Result<StatsReport>> remote_track_stats(const RemotePublicationInfo& p) override { co_return lookup(p.sid); }
  std::shared_ptr<RoomEventChannel> subscribe() override {
    auto ch = std::make_shared<RoomEventChannel>(ex_);
    std::lock_guard lock(mutex_);
    // The list only grows, and events go to the channels in it at that moment, so an event
    // dispatched before subscribe is not replayed.
    subscribers_.push_back(ch);
    return ch;
  }
  Task<Result<void>> publish_data(DataPacket packet) override {
    // The guard lives in the coroutine frame. Nothing is awaited while it is held, so it unlocks
    // on the thread that locked it; keep any co_await out of its scope.
    std::lock_guard lock(mutex_);
    // Recorded before the error check, so a packet whose publish fails still shows up in
    // `published`.
    published.push_back(std::move(packet));
    if (!publish_error.empty()) co_return fail(publish_error);
    co_return Result<void>{};
  }

  void set_report(const std::string& sid, StatsReport report) {
    std::lock_guard lock(mutex_);
    reports[sid] = std::move(report);
  }
  void dispatch(const RoomEvent& ev) {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->send(ev);
  }
  void close_events() {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->close();
  }
  std::vector<DataPacket> published_packets() {
    std::lock_guard lock(mutex_);
    return published;
  }

 private:
  Result<StatsReport> lookup(const std::string& sid) {
    std::lock_guard lock(mutex_);
    ++stats_requests;
    auto it = reports.find(sid);
    if (it == reports.end()) return fail("no stats");
    // Returns a copy made under the lock, so a later set_report does not change a report already
    // handed out.
    return it->second;
  }
  Executor ex_;
  // Not recursive: nothing called while it is held may call back into the room.
  std::mutex mutex_;
  std::vector<std::shared_ptr<RoomEventChannel>> subscribers_;
};

using test::RecordingEvents;

class RecordingAnalytics final : public Analytics {
 public:
  void capture(std::string_view event, json::OrderedJson properties) override {
    std::lock_guard lock(mutex_);
    // Properties are kept as dumped text in insertion order, so comparing strings also checks the
    // order of the keys.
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
  // Shared by both probes, so reading memory and handles once each makes 2.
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
  // Keeps a reference, so the clocks must outlive the sleeper.
  GateSleeper(Executor ex, ManualClocks& clocks) : gate_(ex), clocks_(clocks) {}
  Task<void> sleep_for(std::chrono::milliseconds d) override {
    // The clock moves after the token arrives, so time stands still while a poll is held. Two
    // releases over sleeps of 1000 ms move it 2000 ms.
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

// Fields not set here keep their defaults; a test changes others on the returned value.
inline OutboundRtpStats outbound(std::string kind, std::uint64_t bytes, std::uint32_t w, std::uint32_t h, bool active,
                                 std::string encoder = "", double fps = 30) {
  OutboundRtpStats o;
  o.kind = std::move(kind);
  o.bytes_sent = bytes;
  o.frame_width = w;
  o.frame_height = h;
  o.active = active;
  o.encoder_implementation = std::move(encoder);
  o.frames_per_second = fps;
  return o;
}

inline InboundRtpStats inbound(std::string kind, std::uint64_t bytes, std::uint32_t w, std::uint32_t h, double fps,
                               std::uint32_t frames_decoded = 0) {
  InboundRtpStats i;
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
  // use_future carries an exception from the task into the future, and get() rethrows it in the
  // test.
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that ran out of work stays stopped, and run_one would then return at once without
  // running anything. The loop ends only when the task does, so a task waiting for a release that
  // nobody sends never returns.
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return done.get();
}

// Runs whatever is ready on the context.
inline void drain(asio::io_context& io) {
  io.restart();
  // poll does not block: coroutines still waiting for a release stay suspended, and the test goes
  // on.
  io.poll();
}

// A fixed wall-clock start: 2026-01-01T00:00:00Z.
inline WallTime test_epoch() { return WallTime{std::chrono::seconds(1767225600)}; }

}  // namespace tavix::diagnostics::testing
