// The engine on loopback against the test media server (tests/servers/sfu):
//   - join time in two-connection and single-connection mode: from connect
//     to the engine's join (its connections ready) and to both directions
//     ready, and where the time goes: signalling join, the server's first
//     description (subscriber offer, or the answer to the join's offer), ICE
//     checks, DTLS handshake, and the rest until connect returns; phases are
//     read from the engine's and WebRTC's own log records;
//   - reliable data between two engines: throughput for a burst of packets
//     of a few sizes, and one-way latency (p50/p99) of paced packets (both
//     engines share this process's monotonic clock).
//
//   tavix_rtc_engine_bench [joins=20] [packets=1000]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "logging/log.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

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

EngineOptions options(bool single_pc = false) {
  EngineOptions o;
  o.join_retries = 0;
  o.signal.single_peer_connection = single_pc;
  return o;
}

// The moments of a join, taken from the log records that mark them: the
// first record of each kind after `reset`.
enum Mark { kJoinResponse, kFirstDescription, kDtlsStarted, kDtlsDone, kMarks };

class PhaseLogger final : public logging::Logger {
 public:
  bool enabled(logging::Level level, std::string_view) override { return level <= logging::Level::debug; }
  void log(const logging::Record& r) override {
    static const std::pair<const char*, Mark> kinds[] = {
        {"received JoinResponse", kJoinResponse},         {"received subscriber offer", kFirstDescription},
        {"received publisher answer", kFirstDescription}, {"DtlsTransport: Started DTLS handshake", kDtlsStarted},
        {"DTLS handshake complete", kDtlsDone},
    };
    for (const auto& [text, mark] : kinds) {
      if (r.message.find(text) == std::string_view::npos) continue;
      auto now = Clock::now();
      std::lock_guard lock(mutex_);
      if (!seen_[mark]) seen_[mark] = now;
    }
  }
  void flush() override {}
  void reset() {
    std::lock_guard lock(mutex_);
    for (auto& m : seen_) m.reset();
  }
  std::optional<Clock::time_point> at(Mark m) {
    std::lock_guard lock(mutex_);
    return seen_[m];
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> seen_[kMarks];
};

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
  auto phase_logger = std::make_unique<PhaseLogger>();
  auto* phases = phase_logger.get();
  if (!logging::set_logger(std::move(phase_logger))) {
    std::fprintf(stderr, "no logger for the phases\n");
    return 1;
  }
  logging::set_max_level(logging::LevelFilter::debug);
  Runtime rt(Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "bench"});
  SfuServer sfu;
  auto keep = LkRuntime::get();  // one factory for the whole run, as in the app

  std::printf("rtc_engine on loopback through the test media server\n");
  std::printf("join time (%d joins per mode, a second participant present; p50 of each phase, ms):\n", joins);
  std::printf("  %-16s %8s %8s %8s %8s %8s | %9s %9s %9s\n", "mode", "signal", "server", "ICE", "DTLS", "rest",
              "joined", "p99", "both");
  for (bool single_pc : {false, true}) {
    const char* mode = single_pc ? "one connection" : "two connections";
    std::string room = single_pc ? "join-room-single" : "join-room-two";
    auto host = rt.block_on(
        RtcEngine::connect(rt.executor(), sfu.url(), SfuServer::token("host", room), options(single_pc)));
    if (!host) {
      std::fprintf(stderr, "join failed: %s\n", host.error().display().c_str());
      return 1;
    }
    std::vector<double> joined_ms, both_ms, signal_ms, server_ms, ice_ms, dtls_ms, rest_ms;
    for (int i = 0; i < joins; ++i) {
      phases->reset();
      auto t0 = Clock::now();
      auto c = rt.block_on(RtcEngine::connect(rt.executor(), sfu.url(),
                                              SfuServer::token("guest" + std::to_string(i), room), options(single_pc)));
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
      if (c->engine.session()->single_pc_mode() != single_pc) {
        std::fprintf(stderr, "join %d: not in the asked mode\n", i);
        return 1;
      }
      joined_ms.push_back(ms(t1 - t0));
      both_ms.push_back(ms(t2 - t0));
      auto join = phases->at(kJoinResponse), desc = phases->at(kFirstDescription);
      auto dtls0 = phases->at(kDtlsStarted), dtls1 = phases->at(kDtlsDone);
      if (join && desc && dtls0 && dtls1) {
        signal_ms.push_back(ms(*join - t0));
        server_ms.push_back(ms(*desc - *join));
        // ICE: from the server's description until a candidate pair works
        // and DTLS starts on it; then DTLS; the rest until connect returned.
        ice_ms.push_back(ms(*dtls0 - *desc));
        dtls_ms.push_back(ms(*dtls1 - *dtls0));
        rest_ms.push_back(ms(t1 - *dtls1));
      }
      rt.block_on(c->engine.close());
    }
    std::printf("  %-16s %8.1f %8.1f %8.1f %8.1f %8.1f | %9.1f %9.1f %9.1f\n", mode, percentile(signal_ms, 50),
                percentile(server_ms, 50), percentile(ice_ms, 50), percentile(dtls_ms, 50), percentile(rest_ms, 50),
                percentile(joined_ms, 50), percentile(joined_ms, 99), percentile(both_ms, 50));
    rt.block_on(host->engine.close());
  }
  std::printf(
      "  (joined: connect returned, the connections that matter ready; both: also the publisher's data\n"
      "   channel open. signal: connect to the join response, with one connection including the offer\n"
      "   made first; server: on to the subscriber offer, or to the answer of the join's offer; ICE: on\n"
      "   to a working candidate pair, where DTLS starts. With two connections the phases are the\n"
      "   subscriber's, the first to connect.)\n");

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
