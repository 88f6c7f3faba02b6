// Data-stream throughput for one 10 MB byte stream (667 chunks of 15000
// bytes), from the first packet sent to the last byte read:
//   - back to back: two participants' stream parts joined in one process,
//     what the stream machinery itself costs;
//   - through the server: two engines in one room of the test media server
//     on 127.0.0.1, over the reliable data channel.
//
//   tavix_room_streams_bench [runs=3] [megabytes=10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/room/streams/room_streams.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "tests/rtc_engine/sfu_fixture.hpp"

namespace {

using namespace tavix;
using namespace tavix::room;
using Clock = std::chrono::steady_clock;

Runtime& runtime() {
  static Runtime rt(Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "streams-bench"});
  return rt;
}

struct Receiver {
  std::promise<std::optional<ByteStreamReader>> opened;
  std::future<std::optional<ByteStreamReader>> future = opened.get_future();
  std::atomic<bool> taken{false};
  RoomStreamsCallbacks callbacks() {
    return {.byte_stream_opened =
                [this](ByteStreamReader r, std::string, std::string) {
                  if (!taken.exchange(true)) opened.set_value(std::move(r));
                },
            .text_stream_opened = nullptr};
  }
};

// Sends `data` from `from` and reads it whole at `reader`'s side; MB/s.
double run_one(RoomStreams& from, Receiver& to, const std::string& data) {
  const auto start = Clock::now();
  ByteStreamOptions options;
  options.topic = "bench";
  auto sent = runtime().spawn_future(from.send_bytes(data, options));
  auto reader = to.future.get();
  if (!reader) return 0;
  auto all = runtime().block_on(reader->read_all());
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  auto s = sent.get();
  if (!s || !all || all->size() != data.size()) {
    std::fprintf(stderr, "stream failed: %s\n", !s ? s.error().display().c_str() : "short read");
    return 0;
  }
  return static_cast<double>(data.size()) / 1e6 / elapsed;
}

void report(const char* what, std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  std::printf("  %-22s p50 %8.1f MB/s   min %8.1f   max %8.1f   (n=%zu)\n", what, rates[rates.size() / 2],
              rates.front(), rates.back(), rates.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
  std::string data(megabytes * 1000 * 1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  std::printf("byte stream of %zu MB in %zu chunks of %zu bytes\n", megabytes,
              (data.size() + STREAM_CHUNK_SIZE - 1) / STREAM_CHUNK_SIZE, STREAM_CHUNK_SIZE);

  {
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i) {
      Receiver rx;
      std::shared_ptr<RoomStreams> bob = RoomStreams::start(runtime().executor(), nullptr, rx.callbacks());
      auto publish = [weak = std::weak_ptr<RoomStreams>(bob)](livekit::DataPacket p) -> Task<PublishResult> {
        using P = livekit::DataPacket;
        auto b = weak.lock();
        if (!b) co_return fail("gone");
        if (p.value_case() == P::kStreamHeader)
          b->handle_engine_event(rtc_engine::ev::DataStreamHeader{p.stream_header(), "alice", EncryptionType::None});
        else if (p.value_case() == P::kStreamChunk)
          b->handle_engine_event(rtc_engine::ev::DataStreamChunk{p.stream_chunk(), "alice", EncryptionType::None});
        else if (p.value_case() == P::kStreamTrailer)
          b->handle_engine_event(rtc_engine::ev::DataStreamTrailer{p.stream_trailer(), "alice"});
        co_return PublishResult{};
      };
      auto alice = RoomStreams::start(runtime().executor(), publish, {});
      rates.push_back(run_one(*alice, rx, data));
      alice->close();
      bob->close();
    }
    report("back to back", rates);
  }

  {
    rtc_engine::LkRuntime::set_factory_options({.allow_loopback = true});
    test::SfuServer sfu;
    rtc_engine::EngineOptions options;
    options.join_retries = 0;
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i) {
      const std::string room = "bench-" + std::to_string(i);
      auto a = runtime().block_on(rtc_engine::RtcEngine::connect(runtime().executor(), sfu.url(),
                                                                 test::SfuServer::token("alice", room), options));
      auto b = runtime().block_on(rtc_engine::RtcEngine::connect(runtime().executor(), sfu.url(),
                                                                 test::SfuServer::token("bob", room), options));
      if (!a || !b) {
        std::fprintf(stderr, "join failed\n");
        return 1;
      }
      Receiver rx;
      auto alice = RoomStreams::start(runtime().executor(), engine_publisher(a->engine), {});
      auto bob = RoomStreams::start(runtime().executor(), engine_publisher(b->engine), rx.callbacks());
      auto pump = [](std::shared_ptr<rtc_engine::EngineEventChannel> ch, std::shared_ptr<RoomStreams> s) -> Task<void> {
        while (auto e = co_await ch->receive()) {
          std::visit(
              [](auto& v) {
                if constexpr (requires { v.tx.reply(); }) v.tx.reply();
              },
              *e);
          s->handle_engine_event(*e);
        }
      };
      runtime().spawn("alice-events", pump(a->events, alice));
      runtime().spawn("bob-events", pump(b->events, bob));
      // Bob must be in alice's room before the header goes out.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rates.push_back(run_one(*alice, rx, data));
      alice->close();
      bob->close();
      runtime().block_on(a->engine.close());
      runtime().block_on(b->engine.close());
    }
    report("through the server", rates);
  }
  return 0;
}
