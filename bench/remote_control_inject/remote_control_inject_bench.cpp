// Remote input from `inject_validated` to the X server's raw event, on a
// private Xvfb against the test client in a process of its own: p50 and p99
// for moves, clicks and keys, sustained moves per second; and the protocol's
// per-packet costs (read, write, frame decode).
//
//   tavix_remote_control_inject_bench [SAMPLES]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/input/injector.hpp"
#include "remote_control/protocol/message.hpp"
#include "remote_control/protocol/packet.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/xvfb.hpp"

// Xlib's macros come after every other header.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavix::platform::input;

// Counts raw events as the X server hands them out (motion, button, key).
class RawListener {
 public:
  bool start() {
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) return false;
    int ev = 0, err = 0;
    if (!XQueryExtension(d_, "XInputExtension", &opcode_, &ev, &err)) return false;
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawMotion);
    XISetMask(mask, XI_RawButtonPress);
    XISetMask(mask, XI_RawKeyPress);
    XIEventMask m{XIAllMasterDevices, sizeof mask, mask};
    XISelectEvents(d_, DefaultRootWindow(d_), &m, 1);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  ~RawListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  // How many raw events of `type` came so far: taken before injecting.
  std::uint64_t mark(int type) {
    std::lock_guard lk(mu_);
    return count_[type];
  }
  // The arrival time of the first raw event of `type` after `mark`.
  Clock::time_point wait(int type, std::uint64_t mark) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(2), [&] { return count_[type] != mark; });
    return count_[type] != mark ? times_[type][mark] : Clock::now();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 20);
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        const auto now = Clock::now();
        if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_) continue;
        std::lock_guard lk(mu_);
        const int t = e.xcookie.evtype;
        if (t < 0 || t >= 32) continue;
        ++count_[t];
        times_[t].push_back(now);
        cv_.notify_all();
      }
    }
  }
  Display* d_ = nullptr;
  int opcode_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_[32] = {};
  std::vector<Clock::time_point> times_[32];
};

struct Client {
  tavix::test::ChildProcess process;
  pid_t pid = -1;
  std::shared_ptr<std::atomic<unsigned long>> seen = std::make_shared<std::atomic<unsigned long>>(0);
  unsigned long window = 0;
  bool start() {
    tavix::test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    if (!process.start({TAVIX_TEST_INPUT_CLIENT, "100", "100", "800", "600"}, std::move(options))) return false;
    pid = process.pid();
    // Its output is drained in the background so that it never blocks; the
    // drain owns the descriptor and outlives this object if it must.
    std::thread([fd = process.take_out(), seen = seen] {
      std::string buf;
      char chunk[4096];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        if (seen->load() == 0) {
          buf.append(chunk, static_cast<std::size_t>(n));
          if (auto p = buf.find("window "); p != std::string::npos)
            seen->store(std::strtoul(buf.c_str() + p + 7, nullptr, 10));
        }
      }
      close(fd);
    }).detach();
    for (int i = 0; i < 500 && seen->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    window = seen->load();
    return window != 0;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class F>
double ns_per(int n, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  tavix::test::Xvfb xvfb(1600, 1000);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  Client client;
  if (!client.start()) {
    std::fprintf(stderr, "the test client did not start\n");
    return 1;
  }
  RawListener raw;
  if (!raw.start()) return 1;
  Hooks hooks;
  hooks.resolve = [&](std::uint32_t) -> std::optional<ResolvedTarget> {
    return ResolvedTarget{static_cast<std::uint32_t>(client.window), static_cast<std::uint32_t>(client.pid), false};
  };
  hooks.control_mode = [](std::uint32_t) { return ControlMode::full_control; };
  hooks.session_locked = [] { return false; };
  auto injector = Injector::open(std::move(hooks));
  if (!injector) return 1;

  Input move;
  move.kind = "pointer";
  move.action = "move";
  move.window_id = 1;
  move.controller_id = "bench";
  Input click = move;
  click.action = "click";
  Input key = move;
  key.kind = "key";
  key.code = "KeyA";
  OutcomeNote note;

  auto measure = [&](const char* name, auto&& one) {
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
      const auto t0 = Clock::now();
      const auto seen = one(i);
      ms.push_back(std::chrono::duration<double, std::milli>(seen - t0).count());
    }
    std::printf("%-6s inject_validated to raw event: p50 %.3f ms  p99 %.3f ms  (%d samples)\n", name,
                percentile(ms, 0.5), percentile(ms, 0.99), samples);
  };
  measure("move", [&](int i) {
    move.x = 0.1 + 0.8 * ((i % 97) / 97.0);
    move.y = 0.5;
    const auto m = raw.mark(XI_RawMotion);
    if (auto r = injector->inject_validated(move, std::nullopt, false, 0, note); !r)
      std::fprintf(stderr, "move refused: %s\n", r.error().c_str());
    return raw.wait(XI_RawMotion, m);
  });
  measure("click", [&](int i) {
    click.x = 0.2 + 0.001 * (i % 100);
    click.y = 0.3;
    const auto m = raw.mark(XI_RawButtonPress);
    if (auto r = injector->inject_validated(click, std::nullopt, false, 0, note); !r)
      std::fprintf(stderr, "click refused: %s\n", r.error().c_str());
    return raw.wait(XI_RawButtonPress, m);
  });
  measure("key", [&](int) {
    key.action = "down";
    const auto m = raw.mark(XI_RawKeyPress);
    if (auto r = injector->inject_validated(key, std::nullopt, false, 0, note); !r)
      std::fprintf(stderr, "key refused: %s\n", r.error().c_str());
    const auto t = raw.wait(XI_RawKeyPress, m);
    key.action = "up";
    (void)injector->inject_validated(key, std::nullopt, false, 0, note);
    return t;
  });

  // Sustained moves: back to back for two seconds.
  {
    int n = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(2)) {
      move.x = (n % 1000) / 1000.0;
      if (injector->inject_validated(move, std::nullopt, false, 0, note)) ++n;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("sustained moves: %.0f per second\n", n / s);
  }

  // The protocol's per-packet costs.
  namespace rc = tavix::remote_control::protocol;
  const std::string packet =
      R"({"v":1,"kind":"pointer","targetUserId":"host","controllerId":"ctl","windowId":7,"seq":1,"action":"move","x":0.25,"y":0.75})";
  auto parsed = rc::RemoteControlMessage::from_packet(packet);
  if (!parsed) return 1;
  std::size_t sink = 0;
  const double read_ns = ns_per(200000,
                                [&](int) { sink += rc::RemoteControlMessage::from_packet(packet).has_value(); });
  const double write_ns = ns_per(200000, [&](int) { sink += parsed->serialize().size(); });
  parsed->grant_token = "0123456789abcdef0123456789abcdef";
  const auto frame = rc::encode_binary_frame(*parsed);
  const std::string_view frame_view(reinterpret_cast<const char*>(frame.data()), frame.size());
  const rc::GrantTokenLookup lookup = [](std::uint32_t, std::string_view) {
    return std::optional<std::string>("0123456789abcdef0123456789abcdef");
  };
  const double frame_ns = ns_per(
      200000, [&](int) { sink += rc::binary_frame_to_message(frame_view, "host", "ctl", lookup).has_value(); });
  std::printf("per packet: read %.0f ns  write %.0f ns  frame decode %.0f ns  (%zu)\n", read_ns, write_ns, frame_ns,
              sink % 2);
  return 0;
}
