// A controller's input from its send to the host's injection: the
// controller's room publishes through the controller send path
// (`remote_control::send_draft`, as `remote_control_send` does), the test
// media server on loopback carries it, and the host's service admits,
// resolves and replays it through XTest into a recording client on a
// private Xvfb with openbox. The end mark is the injection's return, when
// the X server has taken the events.
//
//   tavix_remote_control_bench [CLICKS] [MOVE_SECONDS] [MOVES_PER_SECOND]
//
// Figures: send-to-injection p50/p99 of granted clicks; for a sustained run
// of granted pointer moves, moves sent and injected per second and the
// deepest resolve and shard queues seen (hover moves coalesce, so injected
// may be fewer than sent; the depths must stay flat).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "capture/capture_target.hpp"
#include "remote_control/controller_send.hpp"
#include "remote_control/host_injection.hpp"
#include "remote_control/service.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/room/room_fixture.hpp"
// Last: it includes Xlib.
#include "input_client.hpp"

namespace {

using namespace tavix;
using namespace std::chrono_literals;
using remote_control::RemoteControlMessage;
using remote_control_core::RemoteControlAction;
using remote_control_core::RemoteControlTargetKind;
using remote_control_core::RemoteControlType;
using Clock = std::chrono::steady_clock;

class Prompts final : public shell::UiEvents {
 public:
  void emit_all(std::string_view event, const json::OrderedJson&) override {
    std::lock_guard lock(mutex_);
    if (event == "control-consent-requested") ++prompts_;
    cv_.notify_all();
  }
  Result<void> emit_to(std::string_view, std::string_view, const json::OrderedJson&) override { return {}; }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return prompts_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int prompts_ = 0;
};

// When each input's injection returned, by its seq.
struct Injected {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::uint64_t, Clock::time_point> at;
  std::uint64_t count = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// Results without an empty state cannot come out of block_on directly.
template <typename T>
T block(Task<T> task) {
  std::optional<T> out;
  room_model::test::runtime().block_on(
      [](Task<T> t, std::optional<T>* o) -> Task<void> { o->emplace(co_await std::move(t)); }(std::move(task), &out));
  return std::move(*out);
}

}  // namespace

int main(int argc, char** argv) {
  const int clicks = argc > 1 ? std::atoi(argv[1]) : 200;
  const int move_seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int move_rate = argc > 3 ? std::atoi(argv[3]) : 240;

  test::Xvfb x;
  if (!x.ok() || !x.start_window_manager()) {
    std::fprintf(stderr, "no Xvfb with openbox: %s\n", x.error().c_str());
    return 1;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  platform::input::InputClient client(200, 150, 400, 300);
  if (!client.ok()) return 1;
  client.command("focus");
  const auto window = capture::capture_targets().register_window(client.window(), client.pid());
  if (!window) return 1;

  test::SfuServer sfu;
  auto ann = room_model::test::join(sfu, "ann", "rc-bench");
  auto bob = room_model::test::join(sfu, "bob", "rc-bench");
  auto ann_view = std::make_shared<room_model::Room>(ann.room);
  auto bob_view = std::make_shared<room_model::Room>(bob.room);
  for (int i = 0; i < 500 && !ann.room.remote_participant("bob"); ++i) std::this_thread::sleep_for(10ms);

  auto& rt = room_model::test::runtime();
  auto session = std::make_shared<session::SessionState>(rt.executor());
  {
    session::JoinedRoom joined;
    joined.identity = "ann";
    joined.view = ann_view;
    session::ShareEntry share;
    share.window_id = *window;
    share.title = "Client";
    share.share_instance = "share-1";
    share.full_control = 1;
    share.remote_control_allowed->store(1);
    share.screen_rect->set({200, 150, 400, 300});
    joined.shares.push_back(share);
    std::lock_guard lock(session->mutex);
    session->joined = std::move(joined);
  }
  remote_control_core::RemoteControlCore host_core(system_clocks());
  remote_control_core::RemoteControlCore controller_core(system_clocks());
  Prompts prompts;
  Injected injected;
  auto injection = remote_control::host_injection(host_core);
  auto inject = injection.inject;
  injection.inject = [&](const remote_control::ReplayJob& job, const std::atomic<bool>& cancelled) {
    auto r = inject(job, cancelled);
    const auto now = Clock::now();
    std::lock_guard lock(injected.mutex);
    injected.at[job.message.seq] = now;
    ++injected.count;
    injected.cv.notify_all();
    return r;
  };
  remote_control::Service host(session, prompts, rt, host_core, system_clocks(), std::move(injection));
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  host.start_receiver({ann_view, "ann", generation, 1});

  RemoteControlMessage request;
  request.v = 1;
  request.kind = RemoteControlType::request;
  request.target_user_id = "ann";
  request.controller_id = "bob";
  request.window_id = *window;
  request.seq = 1;
  request.target_kind = RemoteControlTargetKind::window;
  request.share_instance_id = "share-1";
  room_model::DataPacket packet{
      request.serialize(), "tavix.remote-control", room_model::DataPacketKind::Reliable, {"ann"}};
  if (!block(bob.room.publish_data(packet)) || !prompts.wait(10s) || !host.answer_consent(*window, "bob", true)) {
    std::fprintf(stderr, "no grant\n");
    return 1;
  }
  const auto token = host_core.lookup_grant_token({"bob", std::nullopt, *window, std::nullopt}).value_or("");

  std::uint64_t seq = 1;
  const auto input = [&](RemoteControlAction action, double at_x, double at_y) {
    RemoteControlMessage m;
    m.v = 1;
    m.kind = RemoteControlType::pointer;
    m.action = action;
    m.target_user_id = "ann";
    m.controller_id = "bob";
    m.window_id = *window;
    m.seq = ++seq;
    m.x = at_x;
    m.y = at_y;
    m.grant_token = token;
    return m;
  };

  // One click first, not counted: the injector opens on first use and the
  // window manager activates the window.
  {
    auto warm = input(RemoteControlAction::click, 0.5, 0.5);
    const auto mine = warm.seq;
    (void)block(remote_control::send_draft(rt, controller_core, bob_view, std::move(warm)));
    std::unique_lock lock(injected.mutex);
    injected.cv.wait_for(lock, 5s, [&] { return injected.at.contains(mine); });
  }
  std::vector<double> latencies;
  for (int i = 0; i < clicks; ++i) {
    auto m = input(RemoteControlAction::click, 0.25 + 0.5 * (i % 2), 0.5);
    const auto mine = m.seq;
    const auto sent = Clock::now();
    if (!block(remote_control::send_draft(rt, controller_core, bob_view, std::move(m)))) continue;
    std::unique_lock lock(injected.mutex);
    if (injected.cv.wait_for(lock, 2s, [&] { return injected.at.contains(mine); }))
      latencies.push_back(std::chrono::duration<double, std::milli>(injected.at[mine] - sent).count());
  }
  std::printf("send to injection of a granted click, through the media server on loopback\n");
  std::printf("  p50 %.2f ms   p99 %.2f ms   max %.2f ms   (%zu of %d injected)\n", percentile(latencies, 0.5),
              percentile(latencies, 0.99), percentile(latencies, 1.0), latencies.size(), clicks);

  std::size_t deepest_resolve = 0, deepest_shards = 0;
  std::uint64_t before;
  {
    std::lock_guard lock(injected.mutex);
    before = injected.count;
  }
  const auto start = Clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000 / std::max(move_rate, 1));
  int moves = 0;
  for (auto next = start; Clock::now() - start < std::chrono::seconds(move_seconds); next += step) {
    std::this_thread::sleep_until(next);
    const double t = static_cast<double>(moves % 100) / 100.0;
    auto m = input(RemoteControlAction::move, 0.1 + 0.8 * t, 0.5);
    rt.spawn("bench move",
             [](Runtime& r, remote_control_core::RemoteControlCore& core, std::shared_ptr<room_model::Room> view,
                RemoteControlMessage move) -> Task<void> {
               auto send = remote_control::send_draft(r, core, std::move(view), std::move(move));
               (void)co_await std::move(send);
             }(rt, controller_core, bob_view, std::move(m)));
    ++moves;
    deepest_resolve = std::max(deepest_resolve,
                               host.resolver().queue().high_rate_size() + host.resolver().queue().ordered_size());
    deepest_shards = std::max(deepest_shards, host.shards().pending_jobs());
  }
  std::this_thread::sleep_for(500ms);
  std::uint64_t after;
  {
    std::lock_guard lock(injected.mutex);
    after = injected.count;
  }
  const double secs = static_cast<double>(move_seconds);
  std::printf("sustained pointer moves for %d s at %d a second\n", move_seconds, move_rate);
  std::printf(
      "  sent %.0f/s   injected %.0f/s (hover moves coalesce)   deepest resolve queue %zu   deepest shard "
      "queues %zu   left queued %zu\n",
      moves / secs, static_cast<double>(after - before) / secs, deepest_resolve, deepest_shards,
      host.shards().pending_jobs());
  capture::capture_targets().release(*window);
  return 0;
}
