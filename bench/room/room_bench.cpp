// The room model through the test media server on 127.0.0.1:
//   - join to first remote video frame: a room publishes a 320x180 camera;
//     another room joins (subscribing to everything) again and again, timed
//     from its connect call to the first decoded frame of that camera;
//   - byte-stream throughput: one 10 MB byte stream (667 chunks of 15000
//     bytes) from one room's local participant to another's reader, from the
//     send to the last byte read.
//
//   tavix_room_bench [joins=10] [stream runs=3] [megabytes=10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/e2e/room_fixture.hpp"

namespace {

using namespace tavix;
using namespace tavix::room;
using namespace tavix::room::test;
using Clock = std::chrono::steady_clock;

// Takes the values by copy, so sorting them here leaves the caller's vector in its order.
void report(const char* what, const char* unit, std::vector<double> values) {
  // Without this return, the index, `front()` and `back()` below would read an empty vector.
  if (values.empty()) {
    std::printf("  %-34s no result\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  // The p50 is the element at half the count, with no averaging: of 3 values the second smallest,
  // of 10 the sixth.
  std::printf("  %-34s p50 %8.1f %s   min %8.1f   max %8.1f   (n=%zu)\n", what, values[values.size() / 2], unit,
              values.front(), values.back(), values.size());
}

// Milliseconds from the connect call to the first frame; nothing on failure.
std::optional<double> join_to_first_frame(const tavix::test::SfuServer& sfu, const std::string& identity,
                                          const std::string& publication_sid) {
  // The clock starts before the join, so connecting and subscribing count towards the result.
  const auto start = Clock::now();
  auto bob = join(sfu, identity, "join-bench", test_options(true));
  auto subscribed = bob.events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.sid() == publication_sid; }, 20s);
  std::optional<double> out;
  if (subscribed) {
    FrameCounter frames(subscribed->track);
    // The wait for a frame gets 20 s of its own, on top of the 20 s allowed for the subscription.
    const auto deadline = Clock::now() + 20s;
    while (frames.total() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The time is taken before the room closes, so leaving costs nothing in the figure. Polling
    // can add about a millisecond.
    if (frames.total() > 0) out = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  // Reached with or without a frame, so this room is closed before the next join is timed.
  block_result(bob.room.close());
  return out;
}

// Returns MB/s, or 0 on failure, which the caller leaves out of the figures.
double stream_once(Joined& alice, Joined& bob, const std::string& data, int run) {
  room::ByteStreamOptions options;
  // A topic for each run lets the wait below pick out this run's stream.
  options.topic = "bench-" + std::to_string(run);
  const auto start = Clock::now();
  // The send runs on the runtime while this thread goes on to open and read the stream.
  auto sent = runtime().spawn_future(alice.room.local_participant().send_bytes(data, options));
  auto opened = bob.events.take<room_event::ByteStreamOpened>([&](const auto& e) { return e.topic == options.topic; },
                                                              60s);
  if (!opened) return 0;
  auto reader = opened->reader.take();
  std::optional<room::StreamResult<std::string>> all;
  // The lambda captures nothing: reader and pointer are parameters, kept in the coroutine's own
  // frame. `block_on` holds this function until the result is written, so `all` outlives the task.
  runtime().block_on([](room::ByteStreamReader r, std::optional<room::StreamResult<std::string>>* out) -> Task<void> {
    out->emplace(co_await r.read_all());
  }(std::move(*reader), &all));
  // Taken before `sent.get()`, so waiting for the sender to finish is not counted.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto s = sent.get();
  if (!s || !*all || (*all)->size() != data.size()) {
    std::fprintf(stderr, "stream failed: %s\n", !s ? s.error().display().c_str() : "short read");
    return 0;
  }
  // Decimal megabytes: 10,000,000 bytes in 0.5 s give 20.
  return static_cast<double>(data.size()) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int joins = argc > 1 ? std::atoi(argv[1]) : 10;
  const int stream_runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t megabytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
  // Declared outside both blocks, so it outlives the rooms that join it.
  tavix::test::SfuServer sfu;

  {
    auto alice = join(sfu, "alice", "join-bench");
    SyntheticVideo camera("camera", 320, 180);
    TrackPublishOptions publish;
    publish.simulcast = false;
    auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), publish));
    if (!pub) {
      std::fprintf(stderr, "publish failed: %s\n", pub.error().display().c_str());
      return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < joins; ++i) {
      auto t = join_to_first_frame(sfu, "bob-" + std::to_string(i), pub->sid());
      if (t) times.push_back(*t);
      else std::fprintf(stderr, "join %d saw no frame\n", i);
    }
    std::printf("join to first remote video frame, 320x180 VP8, %d joins\n", joins);
    report("C++ -> C++", "ms", times);
    block_result(alice.room.close());
  }

  {
    std::string data(megabytes * 1000 * 1000, '\0');
    // The cast keeps the low byte: 7, 38, 69 and so on, with index 8 giving 255 and index 9
    // wrapping to 30. As 31 is odd, the pattern repeats only after 256 bytes.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    auto alice = join(sfu, "alice", "stream-bench");
    auto bob = join(sfu, "bob", "stream-bench");
    // Nothing is sent until alice's room has seen bob arrive.
    if (!alice.events.take<room_event::ParticipantConnected>(20s)) {
      std::fprintf(stderr, "bob never joined\n");
      return 1;
    }
    std::vector<double> rates;
    for (int i = 0; i < stream_runs; ++i) {
      double r = stream_once(alice, bob, data, i);
      if (r > 0) rates.push_back(r);
    }
    std::printf("byte stream of %zu MB between two rooms through the server\n", megabytes);
    report("room -> room", "MB/s", rates);
    block_result(alice.room.close());
    block_result(bob.room.close());
  }
  return 0;
}
