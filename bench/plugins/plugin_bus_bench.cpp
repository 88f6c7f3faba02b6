// The plug-in bus between two rooms joined to the test media server on
// 127.0.0.1:
//   - at the quotas: one plug-in publishes 10 reliable and 30 lossy messages
//     a second, evenly paced, through `plugin_publish_data`'s body; the
//     receiving room's bus receiver turns them into "plugin-data". Reports
//     the messages a second delivered and the time from the publish call to
//     the receiver's event, p50 and p99, per kind;
//   - flat out: the same plug-in publishes as fast as it can, showing what
//     the quotas admit and what arrives.
//
//   tavix_plugin_bus_bench [seconds=5] [payload bytes=256]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "plugins/bus.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace {

using namespace tavix;
using namespace tavix::room::test;
using Clock = std::chrono::steady_clock;

// Records when each message (numbered in its first 8 payload bytes) arrived.
class ArrivalEvents final : public shell::UiEvents {
 public:
  void emit_all(std::string_view event, const json::OrderedJson& payload) override {
    if (event != "plugin-data") return;
    const auto now = Clock::now();
    auto bytes = base64_decode(payload["payloadBase64"].get<std::string>());
    if (!bytes || bytes->size() < 8) return;
    std::uint64_t seq = 0;
    std::memcpy(&seq, bytes->data(), 8);
    std::lock_guard lock(mutex_);
    arrivals_[seq] = now;
  }
  Result<void> emit_to(std::string_view, std::string_view event, const json::OrderedJson& payload) override {
    emit_all(event, payload);
    return {};
  }
  std::map<std::uint64_t, Clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Clock::time_point> arrivals_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Sent {
  Clock::time_point at;
  bool reliable;
  bool accepted;
};

std::string payload_for(std::uint64_t seq, std::size_t size) {
  std::string p(std::max<std::size_t>(size, 8), 'p');
  std::memcpy(p.data(), &seq, 8);
  return base64_encode(p);
}

void report(const char* title, double seconds, const std::map<std::uint64_t, Sent>& sent,
            const std::map<std::uint64_t, Clock::time_point>& arrived) {
  std::printf("%s\n", title);
  for (bool reliable : {true, false}) {
    std::size_t accepted = 0, refused = 0;
    std::vector<double> latency;
    for (const auto& [seq, s] : sent) {
      if (s.reliable != reliable) continue;
      if (!s.accepted) {
        ++refused;
        continue;
      }
      ++accepted;
      if (auto it = arrived.find(seq); it != arrived.end())
        latency.push_back(std::chrono::duration<double, std::milli>(it->second - s.at).count());
    }
    std::printf("  %-8s published %5zu (refused %5zu)  delivered %5zu = %6.1f/s  latency p50 %6.2f ms  p99 %6.2f ms\n",
                reliable ? "reliable" : "lossy", accepted, refused, latency.size(),
                static_cast<double>(latency.size()) / seconds, percentile(latency, 0.5), percentile(latency, 0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 256;
  tavix::test::SfuServer sfu;
  auto sender = join(sfu, "bench-tx", "plugin-bench");
  auto receiver = join(sfu, "bench-rx", "plugin-bench");
  ArrivalEvents events;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  plugins::bus::spawn_receiver(runtime(), std::make_shared<room::Room>(receiver.room),
                               {&events, generation, 1, &system_clocks()});
  auto room = std::make_shared<room::Room>(sender.room);
  plugins::bus::CurrentRoom current = [room] { return room; };
  std::printf("plug-in bus, two rooms through the test media server, %.0f s per run, %zu-byte payloads\n", seconds,
              size);

  // One message first: the first publish opens the data path, which is
  // part of joining rather than of the bus.
  std::uint64_t seq = 0;
  (void)block(plugins::bus::publish_data({"bench.bus", "m", payload_for(++seq, size), true, std::nullopt}, current,
                                         system_clocks()));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto run = [&](bool paced) {
    std::map<std::uint64_t, Sent> sent;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // 40 a second: every fourth message reliable.
    const auto step = std::chrono::milliseconds(25);
    for (std::uint64_t i = 0; Clock::now() < end; ++i) {
      if (paced) std::this_thread::sleep_until(start + step * i);
      const bool reliable = i % 4 == 0;
      const auto at = Clock::now();
      auto r = block(plugins::bus::publish_data({"bench.bus", "m", payload_for(++seq, size), reliable, std::nullopt},
                                                current, system_clocks()));
      sent[seq] = {at, reliable, r.has_value()};
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the last ones land
    return sent;
  };
  auto paced = run(true);
  report("at the quotas (10 reliable + 30 lossy a second):", seconds, paced, events.arrivals());
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the buckets refill
  auto flat = run(false);
  report("flat out (the quotas refuse the excess):", seconds, flat, events.arrivals());
  (void)block_result(sender.room.close());
  (void)block_result(receiver.room.close());
  return 0;
}
