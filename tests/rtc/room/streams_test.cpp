// The data streams and calls of connected rooms through the test media
// server: text and byte streams with topics and destinations announced as
// take-once readers, calls between two rooms with their answers and errors,
// a call failing at once when its callee leaves, chunks and trailers
// forged by a third participant for someone else's stream, and lossy packets
// keeping their latency beside a 10 MB byte stream.

#include <algorithm>
#include <cstring>
#include <thread>

#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::room::test {
namespace {

template <class T>
T block_value(Task<T> task) {
  std::optional<T> out;
  runtime().block_on(
      [](Task<T> t, std::optional<T>* o) -> Task<void> { o->emplace(co_await std::move(t)); }(std::move(task), &out));
  return std::move(*out);
}

// Publishes a raw packet through a room's engine, as a misbehaving client
// would.
RoomResult<> publish_raw(const Room& room, livekit::DataPacket packet) {
  return block_result([](rtc_engine::RtcEngine e, livekit::DataPacket p) -> Task<RoomResult<>> {
    auto r = co_await e.publish_data(std::move(p), DataPacketKind::Reliable);
    if (!r) co_return tavix::unexpected(RoomModelError::from_engine(r.error()));
    co_return RoomResult<>{};
  }(room.engine(), std::move(packet)));
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

void wait_for_all(std::vector<Joined*> rooms, const std::vector<std::string>& identities) {
  for (auto* r : rooms)
    for (const auto& id : identities) {
      if (r->room.local_participant().identity() == id) continue;
      if (r->room.remote_participant(id)) continue;
      ASSERT_TRUE(r->events.take<room_event::ParticipantConnected>([&](const auto& e) {
        return e.participant.identity() == id;
      })) << id;
    }
}

TEST(RoomStreams, TextAndByteStreamsReachTheirDestinationsWithTopicsAsTakeOnceReaders) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "streams");
  auto bob = join(sfu, "bob", "streams");
  auto carol = join(sfu, "carol", "streams");
  wait_for_all({&alice, &bob, &carol}, {"alice", "bob", "carol"});
  auto local = alice.room.local_participant();

  // Several chunks of 15000 bytes and a short last one.
  const std::string big = pattern(3 * room::STREAM_CHUNK_SIZE + 17);
  const std::string text = "grüße, " + std::string(20000, 'x') + " — end";
  room::TextStreamOptions to_all;
  to_all.topic = "notes";
  to_all.attributes = {{"k", "v"}};
  auto sent_text = block_value(local.send_text(text, to_all));
  ASSERT_TRUE(sent_text) << sent_text.error().display();
  room::ByteStreamOptions to_carol;
  to_carol.topic = "files";
  to_carol.name = "blob.bin";
  to_carol.destination_identities = {"carol"};
  auto sent_bytes = block_value(local.send_bytes(big, to_carol));
  ASSERT_TRUE(sent_bytes) << sent_bytes.error().display();
  // A last stream to both marks the end: what has not come before it, never comes.
  room::TextStreamOptions mark;
  mark.topic = "mark";
  ASSERT_TRUE(block_value(local.send_text("end", mark)));

  for (auto* who : {&bob, &carol}) {
    auto opened = who->events.take<room_event::TextStreamOpened>([](const auto& e) { return e.topic == "notes"; });
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->participant_identity, "alice");
    auto reader = opened->reader.take();
    ASSERT_TRUE(reader);
    EXPECT_FALSE(opened->reader.take()) << "a second taker gets nothing";
    EXPECT_EQ(reader->info().attributes, to_all.attributes);
    EXPECT_EQ(reader->info().id, sent_text->id);
    auto got = block_value(reader->read_all());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, text);
    ASSERT_TRUE(who->events.take<room_event::TextStreamOpened>([](const auto& e) { return e.topic == "mark"; }));
  }
  auto bytes = carol.events.take<room_event::ByteStreamOpened>([](const auto& e) { return e.topic == "files"; });
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->participant_identity, "alice");
  auto byte_reader = bytes->reader.take();
  ASSERT_TRUE(byte_reader);
  EXPECT_EQ(byte_reader->info().name, "blob.bin");
  EXPECT_EQ(byte_reader->info().total_length, big.size());
  auto got_bytes = block_value(byte_reader->read_all());
  ASSERT_TRUE(got_bytes) << got_bytes.error().display();
  EXPECT_EQ(*got_bytes, big);
  EXPECT_FALSE(bob.events.take<room_event::ByteStreamOpened>(0ms)) << "the byte stream was for Carol only";

  // Alice's own streams never come back to her.
  EXPECT_FALSE(alice.events.take<room_event::TextStreamOpened>(0ms));
  for (auto* who : {&alice, &bob, &carol}) block_result(who->room.close());
  // A closed room's participant sends nothing.
  auto after = block_value(local.send_text("late", to_all));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, room::StreamError::Kind::AlreadyClosed);
}

TEST(RoomStreams, CallsBetweenTwoRoomsGetTheirAnswersAndErrors) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "calls");
  auto bob = join(sfu, "bob", "calls");
  wait_for_all({&alice, &bob}, {"alice", "bob"});
  auto bob_local = bob.room.local_participant();
  bob_local.register_rpc_method("greet", [](room::RpcCallInfo call) -> Task<room::RpcResult> {
    co_return "hello " + call.caller_identity + ": " + call.payload;
  });
  bob_local.register_rpc_method("refuse", [](room::RpcCallInfo) -> Task<room::RpcResult> {
    co_return tavix::unexpected(room::RpcError::make(42, "no", std::string("why")));
  });
  bob_local.register_rpc_method("gone", [](room::RpcCallInfo) -> Task<room::RpcResult> { co_return "x"; });
  bob_local.unregister_rpc_method("gone");

  struct Case {
    std::string method;
    std::string payload;
    std::optional<std::string> answer;
    uint32_t code;
  } cases[] = {
      {"greet", "hi", "hello alice: hi", 0},
      {"refuse", "", std::nullopt, 42},
      {"gone", "", std::nullopt, 1400},
      {"greet", std::string(room::kRpcMaxPayloadBytes + 1, 'p'), std::nullopt, 1402},
  };
  for (const auto& c : cases) {
    auto r = block_value(alice.room.local_participant().perform_rpc({"bob", c.method, c.payload, 5s}));
    if (c.answer) {
      ASSERT_TRUE(r) << c.method << ": " << r.error().code << " " << r.error().message;
      EXPECT_EQ(*r, *c.answer);
    } else {
      ASSERT_FALSE(r) << c.method;
      EXPECT_EQ(r.error().code, c.code) << c.method << ": " << r.error().message;
    }
  }
  auto refused = block_value(alice.room.local_participant().perform_rpc({"bob", "refuse", "", 5s}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no");
  EXPECT_EQ(refused.error().data, "why");

  // A call whose callee leaves before answering fails at once, not at its limit.
  // Its handler waits for a gate the test closes at its end.
  auto gate = std::make_shared<UnboundedChannel<int>>(runtime().executor());
  bob_local.register_rpc_method("slow", [gate](room::RpcCallInfo) -> Task<room::RpcResult> {
    co_await gate->receive();
    co_return "late";
  });
  auto started = std::chrono::steady_clock::now();
  auto pending = runtime().spawn_future(alice.room.local_participant().perform_rpc({"bob", "slow", "", 25s}));
  std::this_thread::sleep_for(500ms);
  block_result(bob.room.close());
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  auto left = pending.get();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().code, 1503u) << left.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  gate->close();
  block_result(alice.room.close());
}

TEST(RoomStreams, ChunksAndTrailersForgedByAnotherParticipantNeverReachTheOpenersReader) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "forged");
  auto bob = join(sfu, "bob", "forged");
  auto mallory = join(sfu, "mallory", "forged");
  wait_for_all({&alice, &bob, &mallory}, {"alice", "bob", "mallory"});

  room::TextStreamOptions options;
  options.topic = "story";
  auto writer = block_value(alice.room.local_participant().stream_text(options));
  ASSERT_TRUE(writer) << writer.error().display();
  ASSERT_TRUE(block_value(writer->write("one ")));
  auto opened = bob.events.take<room_event::TextStreamOpened>([](const auto& e) { return e.topic == "story"; });
  ASSERT_TRUE(opened);
  auto reader = opened->reader.take();
  ASSERT_TRUE(reader);
  const std::string id = reader->info().id;

  // Mallory sends the next chunk and a trailer under Alice's stream id, and
  // claims Alice's identity in the packet.
  livekit::DataPacket chunk;
  chunk.set_kind(livekit::DataPacket_Kind_RELIABLE);
  chunk.set_participant_identity("alice");
  chunk.mutable_stream_chunk()->set_stream_id(id);
  chunk.mutable_stream_chunk()->set_chunk_index(1);
  chunk.mutable_stream_chunk()->set_content("FORGED ");
  ASSERT_TRUE(publish_raw(mallory.room, chunk));
  livekit::DataPacket trailer;
  trailer.set_kind(livekit::DataPacket_Kind_RELIABLE);
  trailer.set_participant_identity("alice");
  trailer.mutable_stream_trailer()->set_stream_id(id);
  trailer.mutable_stream_trailer()->set_reason("forged end");
  ASSERT_TRUE(publish_raw(mallory.room, trailer));
  // Mallory's packets arrive before Alice's next ones: a data packet of
  // Mallory's own after them is seen first.
  ASSERT_TRUE(
      block_result(mallory.room.local_participant().publish_data({"after", "mark", DataPacketKind::Reliable, {}})));
  ASSERT_TRUE(bob.events.take<room_event::DataReceived>([](const auto& e) { return *e.payload == "after"; }));

  ASSERT_TRUE(block_value(writer->write("two")));
  ASSERT_TRUE(block_value(writer->close()));
  auto got = block_value(reader->read_all());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "one two");

  // The raw frames the room announces name their server-stamped senders.
  auto forged_chunk = bob.events.take<room_event::StreamChunkReceived>(
      [&](const auto& e) { return e.chunk.content() == "FORGED "; }, 0ms);
  ASSERT_TRUE(forged_chunk);
  EXPECT_EQ(forged_chunk->participant_identity, "mallory");
  for (auto* who : {&alice, &bob, &mallory}) block_result(who->room.close());
}

// Times the lossy probes one room hears: each carries its steady-clock send
// time (both rooms are in this process) and a phase in its topic.
class LossyProbes {
 public:
  explicit LossyProbes(RoomEventReceiver rx) { runtime().spawn("lossy-probes", pump(std::move(rx), state_)); }
  std::vector<double> latencies_ms(const std::string& phase) {
    std::lock_guard lock(state_->mutex);
    return state_->latencies[phase];
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<double>> latencies;
  };
  static Task<void> pump(RoomEventReceiver rx, std::shared_ptr<State> state) {
    while (auto e = co_await rx->receive()) {
      auto* data = std::get_if<room_event::DataReceived>(&*e);
      if (!data || data->kind != DataPacketKind::Lossy || !data->topic || data->payload->size() < sizeof(int64_t))
        continue;
      const auto now = std::chrono::steady_clock::now();
      int64_t sent_ns = 0;
      std::memcpy(&sent_ns, data->payload->data(), sizeof sent_ns);
      const auto sent = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(sent_ns));
      std::lock_guard lock(state->mutex);
      state->latencies[*data->topic].push_back(std::chrono::duration<double, std::milli>(now - sent).count());
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// How much slower everything runs in this build: the sanitizers' checks slow
// the engine, the stream and the probes alike.
#ifdef __SANITIZE_ADDRESS__
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif

TEST(RoomStreams, LossyPacketsKeepTheirLatencyWhileATenMegabyteStreamRuns) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "lossy-latency");
  auto bob = join(sfu, "bob", "lossy-latency");
  wait_for_all({&alice, &bob}, {"alice", "bob"});
  LossyProbes probes(bob.room.subscribe());
  auto local = alice.room.local_participant();
  // One probe every 10 ms while `running` holds; the longest publish call.
  auto probe_while = [&](const std::string& phase, const std::function<bool()>& running) {
    int sent = 0;
    std::chrono::steady_clock::duration longest{};
    while (running()) {
      std::string payload(100, '\0');
      const auto start = std::chrono::steady_clock::now();
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
      std::memcpy(payload.data(), &ns, sizeof ns);
      auto r = block_result(local.publish_data({std::move(payload), phase, DataPacketKind::Lossy, {}}));
      EXPECT_TRUE(r) << r.error().display();
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      ++sent;
      std::this_thread::sleep_for(10ms);
    }
    return std::make_pair(sent, longest);
  };

  const auto idle_until = std::chrono::steady_clock::now() + 1500ms;
  probe_while("idle", [&] { return std::chrono::steady_clock::now() < idle_until; });

  const std::string big = pattern(10'000'000);
  room::ByteStreamOptions options;
  options.topic = "big";
  auto sending = runtime().spawn_future(local.send_bytes(big, options));
  auto opened = bob.events.take<room_event::ByteStreamOpened>([](const auto& e) { return e.topic == "big"; });
  ASSERT_TRUE(opened);
  auto reader = opened->reader.take();
  ASSERT_TRUE(reader);
  auto reading = runtime().spawn_future(tavix::detail::boxed(reader->read_all()));
  const auto [sent, longest] = probe_while("streaming",
                                           [&] { return reading.wait_for(0s) != std::future_status::ready; });
  ASSERT_EQ(reading.wait_for(120s), std::future_status::ready);
  auto got = std::move(*reading.get());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == big) << "the stream arrived damaged";
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sending.get());
  std::this_thread::sleep_for(300ms);  // the last probes land

  const auto idle = probes.latencies_ms("idle");
  const auto streaming = probes.latencies_ms("streaming");
  ASSERT_GE(idle.size(), 50u);
  ASSERT_GT(sent, 50) << "the stream ended too soon to measure beside it";
  const double idle_p99 = percentile(idle, 0.99), streaming_p99 = percentile(streaming, 0.99);
  std::printf(
      "lossy latency idle p50 %.2f p99 %.2f ms, streaming p50 %.2f p99 %.2f max %.2f ms (%zu of %d probes); longest "
      "publish call %.2f ms\n",
      percentile(idle, 0.5), idle_p99, percentile(streaming, 0.5), streaming_p99, percentile(streaming, 1.0),
      streaming.size(), sent, std::chrono::duration<double, std::milli>(longest).count());
  // The probes keep coming while the stream fills the reliable channel.
  // Measured on a loaded machine (nine runs): every probe arrives; idle
  // p99 36-53 ms, streaming p99 11-44 ms; the longest publish call 6-43 ms.
  // So at least 95 of 100 arrive: a receive path that drops one lossy packet
  // in twenty while the stream runs fails. The streaming p99 stays within
  // twice the idle one (10 ms at least): a lossy packet queued behind the
  // stream's reliable ones, in the sender's queues or in its association's
  // buffer, waits for the megabytes ahead of it (with the reliable window
  // beside lossy packets turned off, p99 1.1-1.4 s). And a publish call
  // never waits for the stream: 250 ms, six times the worst measured, is far
  // less than a reliable queue of megabytes takes to drain.
  EXPECT_GE(streaming.size() * 100, static_cast<std::size_t>(sent) * 95)
      << streaming.size() << " of " << sent << " arrived";
  EXPECT_LE(streaming_p99, std::max(2 * idle_p99, 10.0 * kSlowdown))
      << "lossy packets waited behind the stream: idle p99 " << idle_p99 << " ms, streaming p99 " << streaming_p99
      << " ms";
  EXPECT_LT(longest, 250ms * kSlowdown) << "a lossy publish waited behind the stream";
  block_result(alice.room.close());
  block_result(bob.room.close());
}

}  // namespace
}  // namespace tavix::room::test
