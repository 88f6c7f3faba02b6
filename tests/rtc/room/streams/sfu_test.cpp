// Streams and calls between real engines in one room of the test media
// server on 127.0.0.1: each participant routes its engine's events into its
// own stream and RPC parts, as a room does.

#include <gtest/gtest.h>

#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/rtc/room/streams/loop.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

namespace tavix::room::test {
namespace {

using tavix::test::SfuServer;

struct Participant {
  std::string identity;
  rtc_engine::RtcEngine engine;
  std::shared_ptr<RoomStreams> streams;
  std::shared_ptr<Inbox<Opened>> opened = std::make_shared<Inbox<Opened>>();

  ~Participant() {
    if (streams) streams->close();
    runtime().block_on(engine.close());
  }
};

Task<void> pump(std::shared_ptr<rtc_engine::EngineEventChannel> events, std::shared_ptr<RoomStreams> streams) {
  while (auto e = co_await events->receive()) {
    // Answer what waits for the room, as a room does.
    std::visit(
        [](auto& v) {
          if constexpr (requires { v.tx.reply(); }) v.tx.reply();
        },
        *e);
    streams->handle_engine_event(*e);
  }
}

std::unique_ptr<Participant> join(const SfuServer& sfu, const std::string& identity, const std::string& room) {
  static bool once = [] {
    rtc_engine::LkRuntime::set_factory_options({.allow_loopback = true});
    return true;
  }();
  (void)once;
  rtc_engine::EngineOptions options;
  options.join_retries = 0;
  auto r = runtime().block_on(
      rtc_engine::RtcEngine::connect(runtime().executor(), sfu.url(), SfuServer::token(identity, room), options));
  if (!r) throw std::runtime_error("join failed: " + r.error().display());
  auto p = std::make_unique<Participant>();
  p->identity = identity;
  p->engine = r->engine;
  std::weak_ptr<Inbox<Opened>> inbox = p->opened;
  p->streams = RoomStreams::start(runtime().executor(), engine_publisher(p->engine),
                                  {.byte_stream_opened =
                                       [inbox](ByteStreamReader rd, std::string topic, std::string who) {
                                         if (auto i = inbox.lock())
                                           i->push(Opened{std::move(topic), std::move(who), std::move(rd), {}});
                                       },
                                   .text_stream_opened =
                                       [inbox](TextStreamReader rd, std::string topic, std::string who) {
                                         if (auto i = inbox.lock())
                                           i->push(Opened{std::move(topic), std::move(who), {}, std::move(rd)});
                                       }});
  runtime().spawn("room-events", pump(r->events, p->streams));
  return p;
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 13) % 61);
  return s;
}

TEST(StreamsThroughTheServer, TextAndByteStreamsGoBothWaysWithTopicsAttributesAndDestinations) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "streams");
  auto bob = join(sfu, "bob", "streams");
  auto carol = join(sfu, "carol", "streams");

  // Text from alice to bob only, over several chunks with characters on
  // the cuts.
  std::string text;
  while (text.size() < 40000) text += "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC ";
  TextStreamOptions to_bob;
  to_bob.topic = "chat";
  to_bob.attributes = {{"lang", "de"}};
  to_bob.destination_identities = {"bob"};
  auto sent = runtime().block_on(alice->streams->send_text(text, to_bob));
  ASSERT_TRUE(sent) << sent.error().display();
  auto got = bob->opened->pop(15s);
  ASSERT_TRUE(got && got->text);
  EXPECT_EQ(got->identity, "alice");
  EXPECT_EQ(got->topic, "chat");
  EXPECT_EQ(got->text->info().attributes.at("lang"), "de");
  EXPECT_EQ(got->text->info().id, sent->id);
  auto all = runtime().block_on(got->text->read_all());
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(*all, text);

  // Bytes from bob to everyone.
  const auto data = pattern(100'000, 'A');
  ByteStreamOptions to_all;
  to_all.topic = "tavix.remote-control.clipboard-text";
  to_all.name = "clip";
  ASSERT_TRUE(runtime().block_on(bob->streams->send_bytes(data, to_all)));
  for (auto* who : {alice.get(), carol.get()}) {
    auto opened = who->opened->pop(15s);
    ASSERT_TRUE(opened && opened->bytes);
    EXPECT_EQ(opened->identity, "bob");
    EXPECT_EQ(opened->bytes->info().name, "clip");
    EXPECT_EQ(opened->bytes->info().mime_type, "application/octet-stream");
    auto bytes = runtime().block_on(opened->bytes->read_all());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, data);
  }
  // Carol never saw alice's text to bob.
  EXPECT_EQ(carol->opened->size(), 0u);
}

TEST(StreamsThroughTheServer, CallsGoBothWaysAndAnswerWithPacketsOrStreams) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "calls");
  auto bob = join(sfu, "bob", "calls");
  bob->streams->rpc().register_method("whoami", [](RpcCallInfo info) -> Task<RpcResult> {
    co_return info.caller_identity + " asked with " + info.payload;
  });
  alice->streams->rpc().register_method(
      "double", [](RpcCallInfo info) -> Task<RpcResult> { co_return info.payload + info.payload; });
  // Participants join before they see each other: the first call may find
  // nobody yet and time out on its ack, so wait for a first answer.
  RpcResult first = tavix::unexpected(RpcError{});
  for (int i = 0; i < 10 && !first; ++i)
    first = runtime().block_on(alice->streams->rpc().perform_rpc({"bob", "whoami", "hi", 3s}));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "alice asked with hi");
  EXPECT_EQ(runtime().block_on(bob->streams->rpc().perform_rpc({"alice", "double", "ab", 5s})), "abab");
  auto missing = runtime().block_on(bob->streams->rpc().perform_rpc({"alice", "nothing", "", 5s}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 1400u);

  // A version-2 request stream from bob is answered with a response stream
  // larger than one packet could carry.
  alice->streams->rpc().register_method(
      "big", [](RpcCallInfo info) -> Task<RpcResult> { co_return std::string(50000, info.payload.at(0)); });
  TextStreamOptions request;
  request.topic = "lk.rpc_request";
  request.destination_identities = {"alice"};
  request.attributes = {
      {"lk.rpc_request_id", "v2-1"}, {"lk.rpc_request_method", "big"}, {"lk.rpc_request_version", "2"}};
  tavix::test::LogCapture log;
  ASSERT_TRUE(runtime().block_on(bob->streams->send_text("z", request)));
  // Bob issued no such call, so its client logs the stream as unexpected,
  // after reading it whole.
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    for (auto& m : log.messages("livekit::room::rpc::client"))
      seen |= m == "Response stream received for unexpected RPC request: v2-1";
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
}

TEST(StreamsThroughTheServer, ChunksAndTrailersFromSomeoneWhoDidNotOpenTheStreamAreIgnored) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "hostile");
  auto bob = join(sfu, "bob", "hostile");
  auto mallory = join(sfu, "mallory", "hostile");
  tavix::test::LogCapture log;

  ByteStreamOptions options;
  options.topic = "files";
  options.destination_identities = {"bob"};
  auto writer = runtime().block_on(alice->streams->open_byte_stream(options));
  ASSERT_TRUE(writer) << writer.error().display();
  ASSERT_TRUE(runtime().block_on(writer->write("from alice, part one; ")));
  auto opened = bob->opened->pop(15s);
  ASSERT_TRUE(opened && opened->bytes);
  const std::string id = writer->raw().id();

  // Mallory knows the id and sends the next chunk and an end of her own,
  // claiming to be alice inside the packet; the server stamps her name.
  auto forged = [&](auto fill) {
    livekit::DataPacket p;
    p.set_participant_identity("alice");
    p.add_destination_identities("bob");
    fill(p);
    auto r = runtime().block_on(mallory->engine.publish_data(p, rtc_engine::DataPacketKind::Reliable));
    ASSERT_TRUE(r) << r.error().display();
  };
  forged([&](livekit::DataPacket& p) {
    auto* c = p.mutable_stream_chunk();
    c->set_stream_id(id);
    c->set_chunk_index(1);
    c->set_content("EVIL");
  });
  forged([&](livekit::DataPacket& p) {
    p.mutable_stream_trailer()->set_stream_id(id);
    p.mutable_stream_trailer()->set_reason("forged end");
  });
  // Both reached bob and were dropped there before alice goes on.
  std::size_t dropped = 0;
  for (int i = 0; i < 1000 && dropped < 2; ++i) {
    dropped = 0;
    for (auto& m : log.messages(logging::Level::warn))
      if (m.find("from 'mallory', who did not open it") != std::string::npos) ++dropped;
    if (dropped < 2) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(dropped, 2u);

  ASSERT_TRUE(runtime().block_on(writer->write("part two")));
  ASSERT_TRUE(runtime().block_on(writer->close()));
  auto all = runtime().block_on(opened->bytes->read_all());
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(*all, "from alice, part one; part two");
}

}  // namespace
}  // namespace tavix::room::test
