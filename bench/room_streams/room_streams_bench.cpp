// Data between two rooms through the test media server:
//   - a 10 MB byte stream (667 chunks of 15000 bytes), from the send to the
//     last byte read;
//   - 1,000 small reliable packets sent back to back, from the first send to
//     the last one received;
//   - the one-way latency of small lossy packets (one every 10 ms), idle and
//     while the byte stream runs;
// and, for the stream machinery alone, the same byte stream between two
// participants' stream parts joined back to back in one process.
//
// The receiving room runs in a process of its own, as every room of the app
// does (and as each browser participant has its own page): two rooms of one
// process would share one engine's network and signalling threads. It is
// this program again (--receive-at), driven over its standard input and
// output; the two processes read one monotonic clock. Beside the packets'
// arrival it prints when the sender had handed the last one over, which
// shows where they waited.
//
//   tavix_room_streams_bench [--url ws://HOST:PORT] [--runs 3] [--megabytes 10] [--json]
//
// Without --url it starts its own server on 127.0.0.1. With --url the server
// must accept tokens of the engine tests' key (bench/room_streams/browser.ts
// starts one so, and measures two browser participants beside these);
// --json prints one line of figures for it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/runtime.hpp"
#include "rtc/room/room.hpp"
#include "rtc/room/streams/room_streams.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"
#include "tests/support/tavix_test/child_process.hpp"

namespace {

using namespace tavix;
using namespace tavix::room;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Runtime& runtime() {
  static Runtime rt(Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "streams-bench"});
  return rt;
}

// Runs a task whose result has no default value.
template <class T>
T block(Task<T> task) {
  return std::move(*runtime().block_on(tavix::detail::boxed(std::move(task))));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// What bob's room hears: byte streams by topic, reliable packets counted,
// lossy probes timed by the send time they carry.
class Receiver {
 public:
  explicit Receiver(RoomEventReceiver events) { runtime().spawn("bench-receiver", pump(std::move(events), state_)); }

  std::future<std::optional<room::ByteStreamReader>> stream(const std::string& topic) {
    std::lock_guard lock(state_->mutex);
    return state_->streams[topic].get_future();
  }
  void expect_packets(const std::string& topic, int count) {
    std::lock_guard lock(state_->mutex);
    state_->packet_topic = topic;
    state_->packets_left = count;
    state_->packets_done = std::promise<Clock::time_point>();
  }
  std::future<Clock::time_point> packets_done() {
    std::lock_guard lock(state_->mutex);
    return state_->packets_done.get_future();
  }
  std::vector<double> take_latencies() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->latencies, {});
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::promise<std::optional<room::ByteStreamReader>>> streams;
    std::string packet_topic;
    int packets_left = 0;
    std::promise<Clock::time_point> packets_done;
    std::vector<double> latencies;
  };
  static Task<void> pump(RoomEventReceiver events, std::shared_ptr<State> state) {
    while (auto e = co_await events->receive()) {
      if (auto* opened = std::get_if<room_event::ByteStreamOpened>(&*e)) {
        std::lock_guard lock(state->mutex);
        state->streams[opened->topic].set_value(opened->reader.take());
      } else if (auto* data = std::get_if<room_event::DataReceived>(&*e)) {
        const auto now = Clock::now();
        std::lock_guard lock(state->mutex);
        if (data->topic == "lossy-probe" && data->payload->size() >= sizeof(int64_t)) {
          int64_t sent_ns = 0;
          std::memcpy(&sent_ns, data->payload->data(), sizeof sent_ns);
          const auto sent = Clock::time_point(std::chrono::nanoseconds(sent_ns));
          state->latencies.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
        } else if (data->topic == state->packet_topic && state->packets_left > 0 && --state->packets_left == 0) {
          state->packets_done.set_value(now);
        }
      }
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sends a lossy probe every 10 ms until stopped.
class Prober {
 public:
  explicit Prober(LocalParticipant from) : from_(std::move(from)) {
    runtime().spawn("bench-prober", run(from_, stop_));
  }
  ~Prober() { stop(); }
  void stop() { stop_->store(true); }

 private:
  static Task<void> run(LocalParticipant from, std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
      std::string payload(100, '\0');
      const int64_t now_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      std::memcpy(payload.data(), &now_ns, sizeof now_ns);
      DataPacket p;
      p.payload = std::move(payload);
      p.topic = "lossy-probe";
      p.kind = DataPacketKind::Lossy;
      (void)co_await from.publish_data(std::move(p));
      co_await sleep_for(10ms);
    }
  }
  LocalParticipant from_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

struct Joined {
  Room room;
  RoomEventReceiver events;
};

std::string token_for(const std::string& identity, const std::string& room) {
  return tavix::test::SfuServer::token(identity, room);
}

std::optional<Joined> join(const std::string& url, const std::string& identity, const std::string& room) {
  RoomOptions options;
  options.auto_subscribe = false;
  options.join_retries = 0;
  auto joined = block(Room::connect(runtime().executor(), url, token_for(identity, room), options));
  if (!joined) {
    std::fprintf(stderr, "%s could not join: %s\n", identity.c_str(), joined.error().display().c_str());
    return std::nullopt;
  }
  return Joined{joined->room, joined->events};
}

struct Figures {
  std::vector<double> stream_mb_s;
  std::vector<double> packets_ms;         // 1,000 reliable packets, first send to last receipt
  std::vector<double> packets_handed_ms;  // the same, first send to the last one's hand-over
  std::vector<double> idle_latency_ms, streaming_latency_ms;
};

// This program again, as the receiving room in a process of its own,
// driven one request a line over its standard input; see `receive_at`. It
// ends when its input closes.
class ReceiverProcess {
 public:
  // False when it could not be started or did not join.
  bool start(const std::string& url, std::size_t megabytes) {
    tavix::test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.stop_signal = 0;
    if (!child_.start({"/proc/self/exe", "--receive-at", url, "--megabytes", std::to_string(megabytes)},
                      std::move(options)))
      return false;
    return child_.read_line("joined", 30s).has_value();
  }

  // Sends one request; the first line of its answer starting with
  // `answer`, or empty when none came within `limit`.
  std::string ask(const std::string& request, const std::string& answer, std::chrono::milliseconds limit = 10s) {
    const std::string line = request + "\n";
    if (::write(child_.in(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return read_line(answer, limit);
  }
  std::string read_line(const std::string& answer, std::chrono::milliseconds limit) {
    return child_.read_line(answer, limit).value_or("");
  }

 private:
  tavix::test::ChildProcess child_;
};

Clock::time_point from_ns(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }
int64_t to_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// MB/s, or 0 on failure.
double stream_once(LocalParticipant& from, ReceiverProcess& to, const std::string& data, const std::string& topic) {
  room::ByteStreamOptions options;
  options.topic = topic;
  if (to.ask("stream " + topic, "ready").empty()) return 0;
  const auto start = Clock::now();
  auto sent = runtime().spawn_future(from.send_bytes(data, options));
  // The receiver's own bounds: 60 s for the stream to open, 120 s to read it.
  std::istringstream answer(to.read_line("streamed", 190s));
  std::string word;
  int read_whole = 0;
  int64_t end_ns = 0;
  answer >> word >> read_whole >> end_ns;
  if (word != "streamed" || !read_whole) {
    std::fprintf(stderr, "stream failed: not read in full\n");
    std::_Exit(3);  // the sender may still wait: nothing can be closed cleanly
  }
  auto s = sent.get();
  if (!s) {
    std::fprintf(stderr, "stream failed: %s\n", s.error().display().c_str());
    return 0;
  }
  const double seconds = std::chrono::duration<double>(from_ns(end_ns) - start).count();
  return static_cast<double>(data.size()) / 1e6 / seconds;
}

// Milliseconds for 1,000 reliable packets of 100 bytes to arrive, or 0 on
// failure; `handed_ms`, for the sender to hand them over.
double packets_once(LocalParticipant& from, ReceiverProcess& to, const std::string& topic, double& handed_ms) {
  constexpr int kPackets = 1000;
  if (to.ask("packets " + topic + " " + std::to_string(kPackets), "ready").empty()) return 0;
  const auto start = Clock::now();
  Clock::time_point handed;
  auto sent = runtime().spawn_future([](LocalParticipant lp, std::string t, Clock::time_point& at) -> Task<bool> {
    for (int i = 0; i < kPackets; ++i) {
      DataPacket p;
      p.payload = std::string(100, static_cast<char>('a' + i % 26));
      p.topic = t;
      if (!co_await lp.publish_data(std::move(p))) co_return false;
    }
    at = Clock::now();
    co_return true;
  }(from, topic, handed));
  std::istringstream answer(to.read_line("packets", 70s));  // the receiver waits 60 s
  std::string word;
  int64_t end_ns = 0;
  answer >> word >> end_ns;
  if (!sent.get() || word != "packets" || end_ns == 0) return 0;
  handed_ms = std::chrono::duration<double, std::milli>(handed - start).count();
  return std::chrono::duration<double, std::milli>(from_ns(end_ns) - start).count();
}

std::vector<double> take_latencies(ReceiverProcess& to) {
  std::istringstream answer(to.ask("latencies", "latencies"));
  std::string word;
  answer >> word;
  std::vector<double> out;
  for (double v; answer >> v;) out.push_back(v);
  return out;
}

std::optional<Figures> measure(const std::string& url, int runs, const std::string& data) {
  ReceiverProcess rx;
  if (!rx.start(url, data.size() / (1000 * 1000))) {
    std::fprintf(stderr, "the receiving room did not join\n");
    return std::nullopt;
  }
  auto alice = join(url, "alice", "streams-bench");
  if (!alice) return std::nullopt;
  auto from = alice->room.local_participant();
  // Bob must be in alice's room before anything goes out.
  const auto deadline = Clock::now() + 10s;
  while (alice->room.remote_participants().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  Figures f;
  {
    Prober probe(from);
    std::this_thread::sleep_for(3s);
    probe.stop();
  }
  std::this_thread::sleep_for(100ms);
  f.idle_latency_ms = take_latencies(rx);
  for (int i = 0; i < runs; ++i) {
    {
      Prober probe(from);
      const double rate = stream_once(from, rx, data, "bench-" + std::to_string(i));
      probe.stop();
      if (rate > 0) f.stream_mb_s.push_back(rate);
    }
    std::this_thread::sleep_for(100ms);
    auto during = take_latencies(rx);
    f.streaming_latency_ms.insert(f.streaming_latency_ms.end(), during.begin(), during.end());
    double handed_ms = 0;
    const double ms = packets_once(from, rx, "packets-" + std::to_string(i), handed_ms);
    if (ms > 0) {
      f.packets_ms.push_back(ms);
      f.packets_handed_ms.push_back(handed_ms);
    }
  }
  (void)block(alice->room.close());
  return f;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The receiving room: joins as bob and answers the sender's requests, one a
// line, until its input ends:
//   "stream TOPIC"     "ready", then once read whole "streamed 1 END_NS"
//                      ("streamed 0 0" when not read in full within 120 s)
//   "packets TOPIC N"  "ready", then at the Nth packet "packets END_NS"
//                      ("packets 0" when they do not all come within 60 s)
//   "latencies"        "latencies" and the lossy probes' latencies (ms) since
//                      the last time asked
int receive_at(const std::string& url, const std::string& data) {
  auto bob = join(url, "bob", "streams-bench");
  if (!bob) return 1;
  Receiver rx(bob->events);
  say("joined");
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream request(line);
    std::string what, topic;
    request >> what;
    if (what == "stream") {
      request >> topic;
      auto reader_future = rx.stream(topic);
      say("ready");
      std::optional<room::ByteStreamReader> reader;
      if (reader_future.wait_for(60s) == std::future_status::ready) reader = reader_future.get();
      if (!reader) {
        say("streamed 0 0");
        continue;
      }
      auto all_f = runtime().spawn_future(tavix::detail::boxed(reader->read_all()));
      if (all_f.wait_for(120s) != std::future_status::ready) {
        say("streamed 0 0");
        std::_Exit(3);  // the reader still runs: nothing can be closed cleanly
      }
      const auto end = Clock::now();
      auto all = std::move(*all_f.get());
      const bool whole = all && *all == data;
      say("streamed " + std::to_string(whole ? 1 : 0) + " " + std::to_string(whole ? to_ns(end) : 0));
    } else if (what == "packets") {
      int count = 0;
      request >> topic >> count;
      rx.expect_packets(topic, count);
      auto done = rx.packets_done();
      say("ready");
      say("packets " + std::to_string(done.wait_for(60s) == std::future_status::ready ? to_ns(done.get()) : 0));
    } else if (what == "latencies") {
      std::string out = "latencies";
      for (double v : rx.take_latencies()) out += " " + std::to_string(v);
      say(out);
    }
  }
  (void)block(bob->room.close());
  return 0;
}

double back_to_back(const std::string& data) {
  std::promise<std::optional<room::ByteStreamReader>> opened;
  auto future = opened.get_future();
  std::atomic<bool> taken{false};
  room::RoomStreamsCallbacks callbacks{.byte_stream_opened =
                                           [&](room::ByteStreamReader r, std::string, std::string) {
                                             if (!taken.exchange(true)) opened.set_value(std::move(r));
                                           },
                                       .text_stream_opened = nullptr};
  auto bob = room::RoomStreams::start(runtime().executor(), nullptr, callbacks);
  auto publish = [weak = std::weak_ptr<room::RoomStreams>(bob)](livekit::DataPacket p) -> Task<room::PublishResult> {
    using P = livekit::DataPacket;
    auto b = weak.lock();
    if (!b) co_return tavix::fail("gone");
    if (p.value_case() == P::kStreamHeader)
      b->handle_engine_event(rtc_engine::ev::DataStreamHeader{p.stream_header(), "alice", EncryptionType::None});
    else if (p.value_case() == P::kStreamChunk)
      b->handle_engine_event(rtc_engine::ev::DataStreamChunk{p.stream_chunk(), "alice", EncryptionType::None});
    else if (p.value_case() == P::kStreamTrailer)
      b->handle_engine_event(rtc_engine::ev::DataStreamTrailer{p.stream_trailer(), "alice"});
    co_return room::PublishResult{};
  };
  auto alice = room::RoomStreams::start(runtime().executor(), publish, {});
  const auto start = Clock::now();
  room::ByteStreamOptions options;
  options.topic = "bench";
  auto sent = runtime().spawn_future(alice->send_bytes(data, options));
  auto reader = future.get();
  double rate = 0;
  if (reader) {
    auto all = block(reader->read_all());
    if (all && all->size() == data.size()) rate = static_cast<double>(data.size()) / 1e6 / (ms_since(start) / 1000);
  }
  (void)sent.get();
  alice->close();
  bob->close();
  return rate;
}

void print_line(const std::string& what, const std::vector<double>& values, const char* unit) {
  if (values.empty()) {
    std::printf("  %-40s no result\n", what.c_str());
    return;
  }
  std::printf("  %-40s p50 %8.2f %s   min %8.2f   max %8.2f   (n=%zu)\n", what.c_str(), percentile(values, 0.5), unit,
              *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
              values.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  int runs = 3;
  std::size_t megabytes = 10;
  bool json = false;
  std::string receive_url;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--url" && i + 1 < argc) url = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--megabytes" && i + 1 < argc) megabytes = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--json") json = true;
    else if (a == "--receive-at" && i + 1 < argc) receive_url = argv[++i];
  }
  std::string data(megabytes * 1000 * 1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);

  rtc_engine::LkRuntime::set_factory_options({.allow_loopback = true});
  if (!receive_url.empty()) return receive_at(receive_url, data);
  std::optional<tavix::test::SfuServer> own;
  if (url.empty()) {
    own.emplace();
    url = own->url();
  }
  auto figures = measure(url, runs, data);
  if (!figures) return 1;
  if (json) {
    nlohmann::json out = {{"stream_mb_s", figures->stream_mb_s},
                          {"packets_ms", figures->packets_ms},
                          {"packets_handed_ms", figures->packets_handed_ms},
                          {"idle_latency_ms", figures->idle_latency_ms},
                          {"streaming_latency_ms", figures->streaming_latency_ms}};
    std::printf("FIGURES %s\n", out.dump().c_str());
    std::fflush(stdout);
    return 0;
  }
  std::vector<double> b2b;
  for (int i = 0; i < runs; ++i) b2b.push_back(back_to_back(data));
  std::vector<double> packet_rates;
  for (double ms : figures->packets_ms) packet_rates.push_back(1000.0 / (ms / 1000.0));
  std::printf("two C++ rooms through the test media server (%s)\n", url.c_str());
  print_line(std::to_string(megabytes) + " MB byte stream", figures->stream_mb_s, "MB/s");
  print_line("1,000 reliable packets of 100 B", figures->packets_ms, "ms  ");
  print_line("  as packets per second", packet_rates, "/s  ");
  print_line("  all handed over by the sender", figures->packets_handed_ms, "ms  ");
  std::printf("  lossy latency idle       p50 %6.2f ms   p99 %6.2f ms   (n=%zu)\n",
              percentile(figures->idle_latency_ms, 0.5), percentile(figures->idle_latency_ms, 0.99),
              figures->idle_latency_ms.size());
  std::printf("  lossy latency streaming  p50 %6.2f ms   p99 %6.2f ms   (n=%zu)\n",
              percentile(figures->streaming_latency_ms, 0.5), percentile(figures->streaming_latency_ms, 0.99),
              figures->streaming_latency_ms.size());
  print_line("stream parts back to back, one process", b2b, "MB/s");
  return 0;
}
