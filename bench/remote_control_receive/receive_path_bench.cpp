// The host's receive path per packet of "tavix.remote-control": from the
// room's event to the dispatcher's verdict, and for admitted input on
// through admission, the resolve queue and the replay shards to an
// injection that does nothing. One sharer in an in-memory room, the
// service as the app builds it but for the injection; INFO logging formats
// into a sink that drops the lines.
//
//   tavix_remote_control_receive_bench [PACKETS]
//
// Figures: wall time and process CPU time per packet for each kind, the
// injections it led to (hover moves coalesce), the limits' warnings (the
// first drop and every 64th), and the deepest resolve and shard queues seen.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "logging/log.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/protocol/input_bundle.hpp"
#include "remote_control/protocol/packet.hpp"
#include "remote_control/sessions/service.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/target_catalog.hpp"
#include "tavix_test/fake_room.hpp"

namespace {

using namespace tavix;
using namespace tavix::remote_control::sessions;
using namespace std::chrono_literals;
using remote_control::protocol::RemoteControlAction;
using remote_control::protocol::RemoteControlTargetKind;
using remote_control::protocol::RemoteControlType;

class CountingSink final : public logging::Logger {
 public:
  bool enabled(logging::Level, std::string_view) override { return true; }
  void log(const logging::Record& r) override {
    if (r.message.find("over rate") != std::string_view::npos || r.message.find("too large") != std::string_view::npos)
      limited.fetch_add(1);
  }
  void flush() override {}
  static inline std::atomic<std::uint64_t> limited{0};
};

class StatusCounter final : public shell::UiEvents {
 public:
  void emit_all(std::string_view event, const json::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "remote-control-status") ++statuses_;
    if (event == "control-consent-requested") last_prompt_ = json::dump(payload);
    cv_.notify_all();
  }
  Result<void> emit_to(std::string_view, std::string_view, const json::OrderedJson&) override { return {}; }
  std::uint64_t statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  bool wait_statuses(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return statuses_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t statuses_ = 0;
  std::string last_prompt_;
};

// The shared window as the session's lookups see it: where its share says,
// on the screen.
class BenchDesktop final : public capture::Desktop {
 public:
  std::vector<capture::Monitor> monitors() override { return {}; }
  std::optional<capture::Rect> window_rect(capture::NativeHandle) override { return capture::Rect{0, 0, 1920, 1080}; }
  bool window_exists(capture::NativeHandle) override { return true; }
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

RemoteControlMessage base(RemoteControlType kind, std::uint32_t window, const std::string& token) {
  RemoteControlMessage m;
  m.kind = kind;
  m.target_user_id = "host";
  m.controller_id = "ctl";
  m.window_id = window;
  m.grant_token = token;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int packets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  (void)logging::set_logger(std::make_unique<CountingSink>());
  logging::set_max_level(logging::LevelFilter::info);

  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-recv-bench"}};
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  StatusCounter events;
  auto session = std::make_shared<session::SessionState>(rt.executor());
  auto room = std::make_shared<test::FakeRoom>(rt.executor());
  for (const char* who : {"ctl", "mallory"}) room->remotes.emplace(who, test::participant(who, who));
  for (int i = 0; i < 64; ++i) {
    const auto who = "probe-" + std::to_string(i);
    room->remotes.emplace(who, test::participant(who, who));
  }
  constexpr std::uint32_t kWindow = 7;
  capture::CaptureTargetRegistry registry;
  capture::TargetCatalog catalog;
  BenchDesktop desktop;
  registry.set_next_token_for_testing(kWindow);
  (void)registry.register_window(0x4001, 4242);
  session->share_target_sources = {&registry, &catalog, &desktop};
  session::JoinedRoom joined;
  joined.identity = "host";
  joined.view = room;
  session::ShareEntry share;
  share.window_id = kWindow;
  share.title = "Bench";
  share.share_instance = "share-1";
  share.full_control = 1;
  share.remote_control_allowed->store(1);
  share.screen_rect->set({0, 0, 1920, 1080});
  joined.shares.push_back(share);
  session->joined = std::move(joined);

  std::atomic<std::uint64_t> injected{0};
  Injection injection;
  injection.inject = [&](const ReplayJob&, const std::atomic<bool>&) {
    injected.fetch_add(1);
    return InjectionResult{};
  };
  Service service(session, events, rt, core, clocks, std::move(injection));
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  service.start_receiver(RoomContext{room, "host", generation, 1});

  auto push = [&](std::string payload, std::optional<std::string> sender) {
    room::room_event::DataReceived d;
    d.payload = std::make_shared<const std::string>(std::move(payload));
    d.topic = "tavix.remote-control";
    if (sender) d.participant = test::participant(*sender, "");
    room->push(room::RoomEvent{d});
  };

  // The controller's grant, as the sharer approves it.
  {
    auto request = base(RemoteControlType::request, kWindow, "");
    request.grant_token.reset();
    request.target_kind = RemoteControlTargetKind::window;
    request.share_instance_id = "share-1";
    request.controller_capabilities = remote_control::protocol::controller_capabilities(
        RemoteControlTargetKind::window);
    push(request.serialize(), "ctl");
    for (int i = 0; i < 5000 && !core.pending_consent(kWindow, "ctl"); ++i) std::this_thread::sleep_for(1ms);
    if (!service.answer_consent(kWindow, "ctl", true)) {
      std::fprintf(stderr, "the grant was not made\n");
      return 1;
    }
  }
  const auto token = core.lookup_grant_token(
                             remote_control::protocol::GrantKey{"ctl", std::nullopt, kWindow, std::nullopt})
                         .value_or("");

  int probe = 0;
  // Everything pushed before it was dispatched once a request for a window
  // nobody shares is answered; then the queues drain.
  auto settle = [&] {
    const auto want = events.statuses() + 1;
    auto request = base(RemoteControlType::request, 999999, "");
    request.grant_token.reset();
    const auto who = "probe-" + std::to_string(probe++ % 64);
    push(request.serialize(), who);
    clocks.advance(1s);  // the probe's own request bucket
    if (!events.wait_statuses(want)) std::fprintf(stderr, "the probe was not answered\n");
    for (int i = 0; i < 60000 && !service.idle(); ++i) std::this_thread::sleep_for(1ms);
  };
  settle();

  struct Case {
    const char* name;
    int count;
    std::function<std::pair<std::string, std::optional<std::string>>(int)> make;
    bool refill = true;
  };
  constexpr int kBatch = 800;
  std::uint64_t seq = 0;
  const std::string noise(64, '#');
  const std::string oversized(400 * 1024, ' ');
  const Case cases[] = {
      {"malformed noise, 64 B", packets,
       [&](int) {
         return std::pair{noise, std::optional<std::string>("mallory")};
       }},
      {"ungranted JSON click", packets,
       [&](int) {
         auto m = base(RemoteControlType::pointer, kWindow, token);
         m.action = RemoteControlAction::click;
         m.x = 0.5;
         m.y = 0.5;
         m.button = 0;
         m.seq = ++seq;
         return std::pair{m.serialize(), std::optional<std::string>("mallory")};
       }},
      {"granted JSON hover move", packets,
       [&](int) {
         auto m = base(RemoteControlType::pointer, kWindow, token);
         m.action = RemoteControlAction::move;
         m.x = static_cast<double>(seq % 100) / 100.0;
         m.y = 0.5;
         m.seq = ++seq;
         return std::pair{m.serialize(), std::optional<std::string>("ctl")};
       }},
      {"granted binary frame move", packets,
       [&](int) {
         auto m = base(RemoteControlType::pointer, kWindow, token);
         m.action = RemoteControlAction::move;
         m.x = static_cast<double>(seq % 100) / 100.0;
         m.y = 0.25;
         m.seq = ++seq;
         const auto f = remote_control::protocol::encode_binary_frame(m);
         return std::pair{std::string(reinterpret_cast<const char*>(f.data()), f.size()),
                          std::optional<std::string>("ctl")};
       }},
      {"granted JSON click", packets / 4,
       [&](int) {
         auto m = base(RemoteControlType::pointer, kWindow, token);
         m.action = RemoteControlAction::click;
         m.x = 0.5;
         m.y = 0.5;
         m.button = 0;
         m.seq = ++seq;
         return std::pair{m.serialize(), std::optional<std::string>("ctl")};
       }},
      {"granted bundle of 3 clicks", packets / 4,
       [&](int i) {
         remote_control::protocol::InputBundle b;
         b.kind = "inputBundle";
         b.window_id = kWindow;
         b.stream = "00000000000000b1";
         b.first = static_cast<std::uint64_t>(i) + 1;
         for (int k = 0; k < 3; ++k) {
           auto m = base(RemoteControlType::pointer, kWindow, token);
           m.action = RemoteControlAction::click;
           m.x = 0.5;
           m.y = 0.5;
           m.button = 0;
           m.seq = ++seq;
           b.inputs.push_back(m);
         }
         return std::pair{b.serialize(), std::optional<std::string>("ctl")};
       }},
      {"over the rate limit", packets,
       [&](int) {
         return std::pair{noise, std::optional<std::string>("flooder")};
       },
       false},
      {"400 KiB, over the size cap", std::max(1, packets / 40),
       [&](int) {
         return std::pair{oversized, std::optional<std::string>("mallory")};
       }},
  };

  std::printf("%-30s %8s %12s %12s %10s %10s %10s\n", "packet", "count", "wall us/pkt", "cpu us/pkt", "injected",
              "limit warns", "max depth");
  for (const auto& c : cases) {
    const auto injected_before = injected.load();
    const auto limited_before = CountingSink::limited.load();
    std::size_t max_depth = 0;
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < c.count; ++i) {
      // Batches within the sender's bucket of 1,000, each after a second of
      // the host's clock, keep the limit out of the figures but for its own
      // case; the settling between batches is counted in the wall time.
      if (c.refill && i % kBatch == 0 && i > 0) {
        settle();
        clocks.advance(1s);
      }
      auto [payload, sender] = c.make(i);
      push(std::move(payload), std::move(sender));
      if (i % 64 == 0)
        max_depth = std::max(max_depth, service.resolver().queue().ordered_size() +
                                            service.resolver().queue().high_rate_size() +
                                            service.shards().pending_jobs());
    }
    settle();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;
    std::printf("%-30s %8d %12.2f %12.2f %10llu %10llu %10zu\n", c.name, c.count, wall * 1e6 / c.count,
                cpu * 1e6 / c.count, static_cast<unsigned long long>(injected.load() - injected_before),
                static_cast<unsigned long long>(CountingSink::limited.load() - limited_before), max_depth);
  }
  room->close_events();
  return 0;
}
