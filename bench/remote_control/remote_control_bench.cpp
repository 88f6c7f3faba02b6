// A controller's input from its send to the host's injection: the
// controller's room publishes through the controller send path
// (`remote_control::sessions::send_draft`, as `remote_control_send` does), the test
// media server on loopback carries it, and the host's service admits,
// resolves and replays it through XTest into a recording client on a
// private Xvfb with openbox. The grant is the one the host's "active"
// status announces, recorded by the controller as the app records it. The
// end mark is the XInput 2 event the X server emits for the injected
// press or motion, read by a listener on the same display (not the
// injection call's return, which is printed beside it).
//
//   tavix_remote_control_bench [CLICKS] [MOVE_SECONDS] [MOVES_PER_SECOND]
//
// Figures: send-to-event p50/p99 of granted clicks; for a sustained run of
// granted pointer moves, send-to-event p50/p99 of the moves that reached
// the X server, moves sent and seen per second and the deepest resolve and
// shard queues (hover moves coalesce, so fewer may be seen than sent; the
// depths must stay flat).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/sessions/controller_grants.hpp"
#include "remote_control/sessions/controller_send.hpp"
#include "remote_control/sessions/host_injection.hpp"
#include "remote_control/sessions/service.hpp"
#include "share/capture/capture_target.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/room_fixture.hpp"
// Last: they include Xlib.
#include "input_client.hpp"
#include "tavix_test/xtest_raw.hpp"

namespace {

using namespace tavix;
using namespace std::chrono_literals;
using remote_control::protocol::RemoteControlAction;
using remote_control::protocol::RemoteControlTargetKind;
using remote_control::protocol::RemoteControlType;
using remote_control::sessions::RemoteControlMessage;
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

// The XInput 2 raw events an XTEST device produces, stamped when read:
// button presses, and motions with the position they moved to.
class XiWatch {
 public:
  struct Seen {
    Clock::time_point at;
    bool press = false;  // false: a motion
    double x = 0;
  };
  bool start(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    xtest_ = test::select_xtest_raw(d_, {XI_RawMotion, XI_RawButtonPress});
    if (!xtest_.ok()) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  ~XiWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  // The first event after `since` that `pred` accepts, waiting up to `limit`.
  template <class Pred>
  std::optional<Seen> first_after(Clock::time_point since, Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Seen> out;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : seen_)
        if (e.at >= since && pred(e)) {
          out = e;
          return true;
        }
      return false;
    });
    return out;
  }
  std::vector<Seen> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 5);
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        const auto at = Clock::now();
        test::on_xtest_raw(d_, e, xtest_, [&](const XIRawEvent& raw, int type) {
          Seen seen{at, type == XI_RawButtonPress, 0};
          // An absolute device's first valuator is the x it moved to.
          if (!seen.press && raw.valuators.mask_len > 0 && XIMaskIsSet(raw.valuators.mask, 0))
            seen.x = raw.raw_values[0];
          std::lock_guard lock(mutex_);
          seen_.push_back(seen);
          cv_.notify_all();
        });
      }
    }
  }
  Display* d_ = nullptr;
  test::XTestRawSelection xtest_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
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
  room::test::runtime().block_on(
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
  XiWatch xi;
  if (!xi.start(x.display())) {
    std::fprintf(stderr, "no XInput 2 XTEST devices on %s\n", x.display().c_str());
    return 1;
  }
  platform::input::InputClient client(200, 150, 400, 300);
  if (!client.ok()) return 1;
  client.command("focus");
  const auto window = capture::capture_targets().register_window(client.window(), client.pid());
  if (!window) return 1;

  test::SfuServer sfu;
  auto ann = room::test::join(sfu, "ann", "rc-bench");
  auto bob = room::test::join(sfu, "bob", "rc-bench");
  auto ann_view = std::make_shared<room::Room>(ann.room);
  auto bob_view = std::make_shared<room::Room>(bob.room);
  for (int i = 0; i < 500 && !ann.room.remote_participant("bob"); ++i) std::this_thread::sleep_for(10ms);

  auto& rt = room::test::runtime();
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
  remote_control::protocol::RemoteControlCore host_core(system_clocks());
  remote_control::protocol::RemoteControlCore controller_core(system_clocks());
  Prompts prompts;
  Injected injected;
  auto injection = remote_control::sessions::host_injection(host_core);
  auto inject = injection.inject;
  injection.inject = [&](const remote_control::sessions::ReplayJob& job, const std::atomic<bool>& cancelled) {
    auto r = inject(job, cancelled);
    const auto now = Clock::now();
    std::lock_guard lock(injected.mutex);
    injected.at[job.message.seq] = now;
    ++injected.count;
    injected.cv.notify_all();
    return r;
  };
  remote_control::sessions::Service host(session, prompts, rt, host_core, system_clocks(), std::move(injection));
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
  request.controller_capabilities = remote_control::protocol::controller_capabilities(RemoteControlTargetKind::window);
  room::DataPacket packet{request.serialize(), "tavix.remote-control", room::DataPacketKind::Reliable, {"ann"}};
  if (!block(bob.room.publish_data(packet)) || !prompts.wait(10s) || !host.answer_consent(*window, "bob", true)) {
    std::fprintf(stderr, "no consent prompt\n");
    return 1;
  }
  // The grant as the controller learns it: the host's "active" status,
  // believed only for the share shown.
  std::string token;
  {
    const auto active = bob.events.take<room::room_event::DataReceived>(
        [](const room::room_event::DataReceived& d) {
          if (d.topic != "tavix.remote-control" || !d.participant || d.participant->identity() != "ann") return false;
          auto m = RemoteControlMessage::from_packet(*d.payload);
          return m && m->kind == RemoteControlType::status && m->status == "active";
        },
        10s);
    if (!active) {
      std::fprintf(stderr, "no active status from the host\n");
      return 1;
    }
    auto status = *RemoteControlMessage::from_packet(*active->payload);
    status.controller_id = "ann";  // the authenticated sender, as the receiver sets it
    const remote_control::sessions::WindowShareTarget shown{RemoteControlTargetKind::window, std::string("share-1")};
    if (!remote_control::sessions::apply_status(
            controller_core, remote_control::protocol::ControllerOperations::instance(), status, "active", shown)) {
      std::fprintf(stderr, "the host's active status was not believed\n");
      return 1;
    }
    const auto grant = controller_core.remote_window_grant({*window, "ann"});
    if (!grant) {
      std::fprintf(stderr, "no grant recorded from the host's status\n");
      return 1;
    }
    token = grant->grant_token;
  }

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
    const auto sent = Clock::now();
    (void)block(remote_control::sessions::send_draft(rt, controller_core, bob_view, std::move(warm)));
    (void)xi.first_after(
        sent, [](const XiWatch::Seen& e) { return e.press; }, 5s);
  }
  std::vector<double> to_event, to_return;
  for (int i = 0; i < clicks; ++i) {
    auto m = input(RemoteControlAction::click, 0.25 + 0.5 * (i % 2), 0.5);
    const auto mine = m.seq;
    (void)xi.take();
    const auto sent = Clock::now();
    if (!block(remote_control::sessions::send_draft(rt, controller_core, bob_view, std::move(m)))) continue;
    if (auto press = xi.first_after(
            sent, [](const XiWatch::Seen& e) { return e.press; }, 2s))
      to_event.push_back(std::chrono::duration<double, std::milli>(press->at - sent).count());
    std::unique_lock lock(injected.mutex);
    if (injected.cv.wait_for(lock, 2s, [&] { return injected.at.contains(mine); }))
      to_return.push_back(std::chrono::duration<double, std::milli>(injected.at[mine] - sent).count());
  }
  std::printf("send of a granted click to its XInput 2 press, through the media server on loopback\n");
  std::printf("  p50 %.2f ms   p99 %.2f ms   max %.2f ms   (%zu of %d seen)\n", percentile(to_event, 0.5),
              percentile(to_event, 0.99), percentile(to_event, 1.0), to_event.size(), clicks);
  std::printf("  (to the injection call's return: p50 %.2f ms   p99 %.2f ms)\n", percentile(to_return, 0.5),
              percentile(to_return, 0.99));

  // Where a move's x lands on the screen: two moves, read back.
  const auto land = [&](double at_x) -> std::optional<double> {
    auto m = input(RemoteControlAction::move, at_x, 0.5);
    const auto sent = Clock::now();
    (void)block(remote_control::sessions::send_draft(rt, controller_core, bob_view, std::move(m)));
    auto seen = xi.first_after(
        sent, [](const XiWatch::Seen& e) { return !e.press; }, 2s);
    std::this_thread::sleep_for(50ms);  // lets the move's own motions pass before the next
    return seen ? std::optional<double>(seen->x) : std::nullopt;
  };
  const auto left = land(0.1), right = land(0.9);
  if (!left || !right || *right <= *left) {
    std::fprintf(stderr, "moves do not land where they can be told apart\n");
    return 1;
  }
  const auto pixel = [&](double at_x) { return *left + (at_x - 0.1) / 0.8 * (*right - *left); };

  std::size_t deepest_resolve = 0, deepest_shards = 0;
  std::uint64_t before;
  {
    std::lock_guard lock(injected.mutex);
    before = injected.count;
  }
  struct Sent {
    Clock::time_point at;
    double pixel;
  };
  std::vector<Sent> sends;
  sends.reserve(static_cast<std::size_t>(move_seconds * move_rate) + 16);
  (void)xi.take();
  const auto start = Clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000 / std::max(move_rate, 1));
  int moves = 0;
  for (auto next = start; Clock::now() - start < std::chrono::seconds(move_seconds); next += step) {
    std::this_thread::sleep_until(next);
    const double t = static_cast<double>(moves % 100) / 100.0;
    auto m = input(RemoteControlAction::move, 0.1 + 0.8 * t, 0.5);
    sends.push_back({Clock::now(), pixel(0.1 + 0.8 * t)});
    rt.spawn("bench move",
             [](Runtime& r, remote_control::protocol::RemoteControlCore& core, std::shared_ptr<room::Room> view,
                RemoteControlMessage move) -> Task<void> {
               auto send = remote_control::sessions::send_draft(r, core, std::move(view), std::move(move));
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
  // Each motion belongs to the latest move sent before it to that pixel,
  // within the sweep (a sweep's moves are a few pixels apart, and the
  // next sweep comes back to them); a second motion to the same pixel
  // is the same move's, and a move whose motion never came was coalesced.
  std::vector<double> move_latencies;
  std::size_t matched = 0, upto = 0;
  std::vector<bool> taken(sends.size(), false);
  std::optional<double> last_x;
  for (const auto& e : xi.take()) {
    if (e.press || (last_x && *last_x == e.x)) continue;
    last_x = e.x;
    while (upto < sends.size() && sends[upto].at <= e.at) ++upto;  // both in time order
    for (std::size_t i = upto; i-- > (upto > 90 ? upto - 90 : 0);) {
      if (taken[i] || std::abs(sends[i].pixel - e.x) > 1.0) continue;
      taken[i] = true;
      ++matched;
      move_latencies.push_back(std::chrono::duration<double, std::milli>(e.at - sends[i].at).count());
      break;
    }
  }
  const double secs = static_cast<double>(move_seconds);
  std::printf("sustained pointer moves for %d s at %d a second, to their XInput 2 motion\n", move_seconds, move_rate);
  std::printf("  p50 %.2f ms   p99 %.2f ms   max %.2f ms   (%zu of %d moves seen; hover moves coalesce)\n",
              percentile(move_latencies, 0.5), percentile(move_latencies, 0.99), percentile(move_latencies, 1.0),
              matched, moves);
  std::printf(
      "  sent %.0f/s   injected %.0f/s   deepest resolve queue %zu   deepest shard queues %zu   left queued %zu\n",
      moves / secs, static_cast<double>(after - before) / secs, deepest_resolve, deepest_shards,
      host.shards().pending_jobs());
  capture::capture_targets().release(*window);
  return 0;
}
