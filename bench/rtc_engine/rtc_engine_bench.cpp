// The engine on loopback against the test media server (tests/servers/sfu):
//   - join time: from connect to the signalling join, the subscriber
//     connection and then the publisher connection ready;
//   - reliable data between two engines: throughput for a burst of packets
//     of a few sizes, and one-way latency (p50/p99) of paced packets (both
//     engines share this process's monotonic clock).
//
//   tavix_rtc_engine_bench [joins=20] [packets=1000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "tests/rtc_engine/sfu_fixture.hpp"

namespace {

using namespace tavix;
using namespace tavix::rtc_engine;
using Clock = std::chrono::steady_clock;
using test::SfuServer;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print_row(const char* what, const std::vector<double>& v) {
  std::printf("  %-34s p50 %8.2f ms   p99 %8.2f ms   min %8.2f   max %8.2f   (n=%zu)\n", what, percentile(v, 50),
              percentile(v, 99), v.empty() ? 0 : *std::min_element(v.begin(), v.end()),
              v.empty() ? 0 : *std::max_element(v.begin(), v.end()), v.size());
}

EngineOptions options() {
  EngineOptions o;
  o.join_retries = 0;
  return o;
}

// Arrival times of the user packets an engine receives, by payload prefix.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
  std::vector<double> latencies_ms;  // from the send time carried in the payload
};

Task<void> drain(std::shared_ptr<EngineEventChannel> ch, std::shared_ptr<Inbox> inbox) {
  while (auto e = co_await ch->receive()) {
    std::visit(
        [](auto& v) {
          if constexpr (requires { v.tx.reply(); }) v.tx.reply();
        },
        *e);
    auto* d = std::get_if<ev::Data>(&*e);
    if (!d) continue;
    auto now = Clock::now().time_since_epoch().count();
    int64_t sent = 0;
    if (d->payload.size() >= sizeof sent) std::memcpy(&sent, d->payload.data(), sizeof sent);
    std::lock_guard lock(inbox->mutex);
    ++inbox->count;
    if (d->topic == "latency") inbox->latencies_ms.push_back(static_cast<double>(now - sent) / 1e6);
    inbox->cv.notify_all();
  }
}

livekit::DataPacket packet(std::size_t size, const char* topic) {
  livekit::DataPacket p;
  std::string payload(std::max(size, sizeof(int64_t)), 'x');
  int64_t now = Clock::now().time_since_epoch().count();
  std::memcpy(payload.data(), &now, sizeof now);
  p.mutable_user()->set_payload(std::move(payload));
  p.mutable_user()->set_topic(topic);
  return p;
}

bool wait_count(Inbox& inbox, std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(inbox.mutex);
  return inbox.cv.wait_for(lock, limit, [&] { return inbox.count >= n; });
}

}  // namespace

int main(int argc, char** argv) {
  int joins = argc > 1 ? std::atoi(argv[1]) : 20;
  int packets = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  LkRuntime::set_factory_options({.allow_loopback = true});
  Runtime rt(Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "bench"});
  SfuServer sfu;
  auto keep = LkRuntime::get();  // one factory for the whole run, as in the app

  std::printf("rtc_engine on loopback through the test media server\n");
  std::printf("join (%d joins, a second participant present):\n", joins);
  auto host = rt.block_on(
      RtcEngine::connect(rt.executor(), sfu.url(), SfuServer::token("host", "join-room"), options()));
  if (!host) {
    std::fprintf(stderr, "join failed: %s\n", host.error().display().c_str());
    return 1;
  }
  std::vector<double> joined_ms, both_ms;
  for (int i = 0; i < joins; ++i) {
    auto t0 = Clock::now();
    auto c = rt.block_on(RtcEngine::connect(rt.executor(), sfu.url(),
                                            SfuServer::token("guest" + std::to_string(i), "join-room"), options()));
    if (!c) {
      std::fprintf(stderr, "join %d failed: %s\n", i, c.error().display().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    auto pub = rt.block_on(c->engine.session()->ensure_publisher_connected(DataPacketKind::Reliable));
    auto t2 = Clock::now();
    if (!pub) {
      std::fprintf(stderr, "publisher %d failed: %s\n", i, pub.error().display().c_str());
      return 1;
    }
    joined_ms.push_back(ms(t1 - t0));
    both_ms.push_back(ms(t2 - t0));
    rt.block_on(c->engine.close());
  }
  print_row("joined, subscriber ready", joined_ms);
  print_row("both peer connections ready", both_ms);
  rt.block_on(host->engine.close());

  auto a = rt.block_on(RtcEngine::connect(rt.executor(), sfu.url(), SfuServer::token("alice", "data-room"), options()));
  auto b = rt.block_on(RtcEngine::connect(rt.executor(), sfu.url(), SfuServer::token("bob", "data-room"), options()));
  if (!a || !b) {
    std::fprintf(stderr, "data room join failed\n");
    return 1;
  }
  auto inbox = std::make_shared<Inbox>();
  rt.spawn("bench-drain-a", drain(a->events, std::make_shared<Inbox>()));
  rt.spawn("bench-drain-b", drain(b->events, inbox));
  // Warm the publisher path once.
  (void)rt.block_on(a->engine.publish_data(packet(16, "warm"), DataPacketKind::Reliable));
  wait_count(*inbox, 1, std::chrono::seconds(10));

  // The test server's SCTP (werift, in Node) falls into retransmission
  // time-outs when a sender floods it, so the sender keeps at most `window`
  // packets that have not arrived yet: what is measured is the sustained
  // rate through the server, next to how fast the engine takes packets.
  constexpr std::size_t kWindow = 64;
  std::printf("reliable data, alice -> bob (%d packets, at most %zu in flight):\n", packets, kWindow);
  for (std::size_t size : {100u, 1024u, 16u * 1024u, 60u * 1024u}) {
    std::size_t base;
    {
      std::lock_guard lock(inbox->mutex);
      base = inbox->count;
    }
    auto t0 = Clock::now();
    Clock::duration in_publish{};
    int sent = 0;
    for (int i = 0; i < packets; ++i) {
      if (!wait_count(*inbox, base + (static_cast<std::size_t>(sent) > kWindow ? sent - kWindow : 0),
                      std::chrono::seconds(30)))
        break;
      auto p0 = Clock::now();
      if (rt.block_on(a->engine.publish_data(packet(size, "burst"), DataPacketKind::Reliable))) ++sent;
      in_publish += Clock::now() - p0;
    }
    bool all = wait_count(*inbox, base + static_cast<std::size_t>(sent), std::chrono::seconds(60));
    auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto per_call_us = std::chrono::duration<double, std::micro>(in_publish).count() / std::max(sent, 1);
    std::printf("  %6zu B payload: %8.0f packets/s %7.2f MB/s arrived; publish_data %6.1f us a call%s\n", size,
                sent / secs, static_cast<double>(sent) * static_cast<double>(size) / secs / 1e6, per_call_us,
                all ? "" : "  (not all arrived)");
  }

  std::printf("reliable data latency, one way, paced every 5 ms:\n");
  for (std::size_t size : {100u, 16u * 1024u}) {
    {
      std::lock_guard lock(inbox->mutex);
      inbox->latencies_ms.clear();
    }
    std::size_t base;
    {
      std::lock_guard lock(inbox->mutex);
      base = inbox->count;
    }
    int n = std::min(packets, 400);
    for (int i = 0; i < n; ++i) {
      (void)rt.block_on(a->engine.publish_data(packet(size, "latency"), DataPacketKind::Reliable));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    wait_count(*inbox, base + static_cast<std::size_t>(n), std::chrono::seconds(30));
    std::vector<double> lat;
    {
      std::lock_guard lock(inbox->mutex);
      lat = inbox->latencies_ms;
    }
    print_row((std::to_string(size) + " B payload").c_str(), lat);
  }
  rt.block_on(a->engine.close());
  rt.block_on(b->engine.close());
  return 0;
}
