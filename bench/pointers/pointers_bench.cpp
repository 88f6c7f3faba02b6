// How fast pointer and draw messages of other participants reach an overlay
// page. The receivers run on the in-memory room, the page is the real
// pointer overlay in the Qt shell under Xvfb.
//
// 1. Pointer latency: wall-clock stamp as each packet is handed to the
//    receiver, and the page's own wall-clock stamp in the animation frame
//    after its `__tavixTelepointer` call (the paint that shows it); p50/p99,
//    with the share up to the page call.
// 2. Draw rate: rising aggregate rates of draw messages (many senders, each
//    within its own 60 a second); the highest rate whose messages all arrive
//    with a delay that does not grow (p99 under 50 ms at the page call),
//    and the CPU per message of the receiver's threads, of the GUI thread
//    (the hand-off into the page) and of the whole process (which holds the
//    web engine's GPU thread; the page's renderer is a process of its own).
//
// Run: build/release/bench/pointers/tavix_pointers_bench

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "bench/support/figures.hpp"
#include "context/application_context.hpp"
#include "context/asset_store.hpp"
#include "logging/log.hpp"
#include "overlays/draw/draw.hpp"
#include "overlays/telepointer/pointer_message.hpp"
#include "overlays/telepointer/receiver.hpp"
#include "shell/desktop_shell.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/registry.hpp"

using namespace std::chrono_literals;
using namespace tavix;

namespace {

using tavix::bench::percentile;
using tavix::bench::process_cpu_ms;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// CPU time of this process's threads whose name starts with `prefix`
// ("" for the main thread alone), from the scheduler's nanosecond counters.
double threads_cpu_ms(const std::string& prefix) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const bool main_thread = task.path().filename() == std::to_string(::getpid());
    if (prefix.empty() ? !main_thread : name.rfind(prefix, 0) != 0) continue;
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    sched >> ns;
    total += ns / 1e6;
  }
  return total;
}

// The page's console lines that start with "bench ", as the shell logs them.
class ConsoleTap final : public logging::Logger {
 public:
  bool enabled(logging::Level, std::string_view target) override {
    return std::getenv("TAVIX_BENCH_LOG") || target == "desktop_lib::webview";
  }
  void log(const logging::Record& r) override {
    if (std::getenv("TAVIX_BENCH_LOG"))
      std::fprintf(stderr, "%.*s: %.*s\n", int(r.target.size()), r.target.data(), int(r.message.size()),
                   r.message.data());
    const std::string m(r.message);
    auto at = m.find("': bench ");
    if (at == std::string::npos) return;
    auto end = m.rfind(" (");
    std::lock_guard lock(mutex_);
    lines_.push_back(m.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
    cv_.notify_all();
  }
  void flush() override {}
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  bool wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Wraps the page's functions: each pointer call logs its x and the time, and
// the next animation frame logs the time again; each draw call logs the delay
// from the stamp its stroke id carries.
constexpr const char* kWrapper = R"JS(
(() => {
  const now = () => performance.timeOrigin + performance.now();
  const tp = window.__tavixTelepointer;
  window.__tavixTelepointer = (m) => {
    const called = now();
    tp(m);
    requestAnimationFrame(() => console.log(`bench paint ${m.x} ${called} ${now()}`));
  };
  const dr = window.__tavixDraw;
  let count = 0, delays = [];
  window.__tavixDraw = (m) => {
    dr(m);
    count++;
    delays.push(now() - m.seq / 1000);
  };
  window.__benchDrawReport = () => {
    delays.sort((a, b) => a - b);
    const p = (q) => (delays.length ? delays[Math.min(delays.length - 1, Math.round(q * (delays.length - 1)))] : 0);
    console.log(`bench draw ${count} ${p(0.5)} ${p(0.99)} ${delays.length ? delays[delays.length - 1] : 0}`);
    count = 0;
    delays = [];
  };
  console.log('bench ready');
})()
)JS";

struct Outcome {
  bool ok = true;
  std::string text;
};

void scenario(shell::Shell& shell, ConsoleTap& tap, Outcome& out) {
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "bench-rt"}};
  auto room = std::make_shared<test::FakeRoom>(rt.executor());
  room->local = test::local_participant("ada", "Ada");
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  telepointer::ReceiverContext tctx{&shell, generation, 1};
  rt.spawn("telepointer receiver", telepointer::receive_loop(tctx, room, room->subscribe()));
  draw::ReceiverContext dctx{&shell, generation, 1};
  rt.spawn("draw receiver", draw::receive_loop(dctx, room->subscribe()));

  compositor::replace_registry({compositor::RemoteWindowEntry{7, "bob", "bob", "Notes"}});
  const std::string label = compositor::pointer_overlay_label({"bob", 7});
  shell::WindowSpec spec;
  spec.label = label;
  spec.page = "compositor/pointer.html?windowId=7&ownerIdentity=bob";
  spec.title = "Tavix Pointer";
  spec.width = 800;
  spec.height = 600;
  spec.visible = true;
  spec.transparent = true;
  spec.decorations = false;
  if (auto made = shell.create_window(spec); !made) {
    out = {false, "overlay window: " + made.error()};
    return;
  }
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    (void)shell.eval_script(label,
                            std::string("window.__tavixTelepointer && window.__tavixDraw && (") + kWrapper + ")");
    ready = tap.wait_for("ready", 100ms);
  }
  if (!ready) {
    out = {false, "the overlay page never mounted"};
    return;
  }
  tap.take();

  auto packet = [&](std::string payload, std::string topic, std::string sender, room::DataPacketKind kind) {
    room->push(room::room_event::DataReceived{std::make_shared<const std::string>(std::move(payload)), std::move(topic),
                                              kind, test::participant(std::move(sender), "Sender")});
  };

  // 1. Pointer latency at the sender's own rate, 45 a second.
  constexpr int kPointers = 450;
  std::map<std::string, double> sent_at;
  for (int i = 1; i <= kPointers; ++i) {
    const std::string x = fmt::format("{:.4f}", 0.1 + i * 0.0015);
    sent_at[x] = wall_ms();
    packet(fmt::format(R"({{"windowId":7,"userId":"bob","x":{},"y":0.5,"visible":true}})", x),
           std::string(telepointer::kTopic), "bob", room::DataPacketKind::Lossy);
    std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / 45));
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> to_paint, to_call;
  for (const auto& line : tap.take()) {
    char x[32] = {};
    double called = 0, painted = 0;
    if (std::sscanf(line.c_str(), "paint %31s %lf %lf", x, &called, &painted) != 3) continue;
    // The page sees the number as JSON wrote it back: match by value.
    for (const auto& [key, at] : sent_at)
      if (std::abs(std::stod(key) - std::stod(x)) < 1e-7) {
        to_paint.push_back(painted - at);
        to_call.push_back(called - at);
      }
  }
  std::printf(
      "pointer: %zu of %d painted; packet -> next paint p50 %.2f ms p99 %.2f ms; packet -> page call p50 "
      "%.2f ms p99 %.2f ms\n",
      to_paint.size(), kPointers, percentile(to_paint, 0.5), percentile(to_paint, 0.99), percentile(to_call, 0.5),
      percentile(to_call, 0.99));

  // 2. Draw messages at rising aggregate rates, 2 s each, senders at 50 a second.
  int held = 0;
  double held_cpu = 0;
  for (int senders : {1, 2, 4, 6, 8, 10, 14, 20, 40, 80, 160}) {
    const int rate = senders * 50;
    const int total = rate * 2;
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const double cpu0 = process_cpu_ms(), rx0 = threads_cpu_ms("bench-rt"), gui0 = threads_cpu_ms("");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * i));
      const std::string sender = "p" + std::to_string(i % senders);
      // Each sender draws one stroke; the sequence number carries the stamp.
      packet(fmt::format(R"({{"v":1,"type":"points","windowId":7,"ownerIdentity":"bob","strokeId":"s{}-{}",)"
                         R"("seq":{},"points":[{{"x":{:.4f},"y":0.5}}]}})",
                         senders, i % senders, static_cast<std::uint64_t>(wall_ms() * 1000), (i % 997) / 997.0),
             std::string(draw::kTopic), sender, room::DataPacketKind::Reliable);
    }
    std::this_thread::sleep_for(500ms);
    const double cpu = process_cpu_ms() - cpu0;
    const double rx = threads_cpu_ms("bench-rt") - rx0, gui = threads_cpu_ms("") - gui0;
    (void)shell.eval_script(label, "window.__benchDrawReport()");
    if (!tap.wait_for("draw", 5s)) {
      out = {false, "no draw report"};
      return;
    }
    long got = 0;
    double p50 = 0, p99 = 0, worst = 0;
    for (const auto& line : tap.take())
      if (std::sscanf(line.c_str(), "draw %ld %lf %lf %lf", &got, &p50, &p99, &worst) == 4) break;
    const bool all = got == total;
    const bool steady = p99 < 50;  // a growing queue shows as a delay far above the frame time
    std::printf(
        "draw: %5d msg/s from %3d senders: %ld of %d delivered, delay p50 %.2f ms p99 %.2f ms max %.2f ms; "
        "CPU per message: receiver %.1f us, GUI thread %.1f us, whole process (with its GPU thread) %.1f us%s\n",
        rate, senders, got, total, p50, p99, worst, rx * 1e3 / total, gui * 1e3 / total, cpu * 1e3 / std::max(1, total),
        all && steady ? "" : "  <- not held");
    if (!(all && steady)) break;
    held = rate;
    held_cpu = rx * 1e3 / total;
  }
  std::printf("draw: highest rate held %d msg/s, receiver CPU %.1f us per message there\n", held, held_cpu);
  room->close_events();
}

}  // namespace

int main() {
  test::Xvfb x(1280, 800);
  if (!x.ok()) {
    std::fprintf(stderr, "no X server: %s\n", x.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", x.display().c_str(), 1);
  test::TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  if (::getuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

  auto tap_owner = std::make_unique<ConsoleTap>();
  ConsoleTap& tap = *tap_owner;
  logging::set_logger(std::move(tap_owner));
  logging::set_max_level(logging::LevelFilter::debug);

  auto built = std::make_shared<const context::ApplicationContext>(context::build_application_context());
  shell::AppContext context;
  context.identifier = "com.tavix.pointers-bench";
  context.assets = [built](std::string_view path) -> std::optional<shell::Asset> {
    auto served = context::serve(*built->assets, path, built->config.content_security_policy);
    if (!served.asset) return std::nullopt;
    return shell::Asset{served.asset->mime, std::move(served.asset->bytes)};
  };
  shell::WindowSpec engine;
  engine.label = "engine";
  engine.page = "index.html";
  context.windows.push_back(engine);

  Outcome outcome;
  std::thread worker;
  shell::DesktopShellBuilder builder;
  builder.setup([&](shell::Shell& shell) {
    worker = std::thread([&, sh = &shell] {
      scenario(*sh, tap, outcome);
      sh->exit(0);
    });
  });
  char name[] = "tavix_pointers_bench";
  char* argv[] = {name, nullptr};
  const int rc = builder.run(1, argv, std::move(context));
  if (worker.joinable()) worker.join();
  if (!outcome.ok) std::fprintf(stderr, "bench failed: %s\n", outcome.text.c_str());
  return rc == 0 && outcome.ok ? 0 : 1;
}
