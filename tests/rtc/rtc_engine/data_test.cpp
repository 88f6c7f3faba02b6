// The engine's data path: the records and the ICE candidate JSON as tables,
// the data-track sender's pacing over a recording channel, data-packet
// encryption, and, against the real test media server on 127.0.0.1, data
// tracks, sealed packets between engines and the server's channels.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "rtc/rtc_engine/data_crypto.hpp"
#include "rtc/rtc_engine/data_ice.hpp"
#include "rtc/rtc_engine/data_records.hpp"
#include "rtc/rtc_engine/data_track.hpp"
#include "rtc/rtc_engine/data_track_tasks.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "rtc/rtc_engine/task_handle.hpp"
#include "rtc/rtc_engine/ttl_map.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/test_runtime.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

namespace tavix::rtc_engine {
namespace {

using namespace std::chrono_literals;
using test::SfuServer;

// The function-local static is built by the first caller and shared by everyone after, so tasks of
// different tests run on the same four workers. The tests call block_on on it from gtest's own
// thread.
Runtime& runtime() {
  static Runtime& rt = test::test_runtime(Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "data-test"});
  return rt;
}

using test::eventually;

// ---- records ------------------------------------------------------------------

TEST(RpcError, CutsItsTextsAtCharacterBoundariesAndNamesTheBuiltInCodes) {
  // Two bytes in UTF-8, so a byte limit can fall inside the character: 255 ASCII bytes plus this
  // make 257, a cut at 256 would keep half of it, and so the whole character goes and 255 bytes
  // remain. With 254 before it, it ends exactly at 256 and stays.
  const std::string two_byte = "\xC3\xA9";  // é
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> data;
    std::string want_message;
    // None means the error must carry no data at all, which is not the same as data of size 0.
    std::optional<std::size_t> want_data_size;
  } cases[] = {
      {"short stays whole", "oops", "d", "oops", 1},
      {"300 ASCII bytes", std::string(300, 'm'), std::nullopt, std::string(256, 'm'), std::nullopt},
      {"a character that does not fit", std::string(255, 'm') + two_byte, std::nullopt, std::string(255, 'm'),
       std::nullopt},
      {"a character that just fits", std::string(254, 'm') + two_byte + "x", std::nullopt,
       std::string(254, 'm') + two_byte, std::nullopt},
      {"data of exactly the limit", "m", std::string(15360, 'd'), "m", 15360},
      {"data one byte over", "m", std::string(15361, 'd'), "m", 15360},
      {"data cut before a character", "m", std::string(15359, 'd') + two_byte, "m", 15359},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcError e(1500, c.message, c.data);
    EXPECT_EQ(e.message, c.want_message);
    EXPECT_EQ(e.data.has_value(), c.want_data_size.has_value());
    // Both are checked before either is dereferenced; a mismatch in presence has already been
    // reported by the expectation above.
    if (e.data && c.want_data_size) {
      EXPECT_EQ(e.data->size(), *c.want_data_size);
    }
  }

  struct BuiltIn {
    RpcError::BuiltIn code;
    const char* message;
  } built_in[] = {
      {RpcError::UnsupportedMethod, "Method not supported at destination"},
      {RpcError::UnsupportedVersion, "Unsupported RPC version"},
      {RpcError::ApplicationError, "Application error in method handler"},
      {RpcError::ResponseTimeout, "Response timeout"},
      {RpcError::SendFailed, "Failed to send"},
  };
  for (const auto& b : built_in) {
    // The message comes from the code alone, while the data is the caller's and passes through
    // unchanged.
    auto e = RpcError::built_in(b.code, "extra");
    EXPECT_EQ(e.code, static_cast<uint32_t>(b.code));
    EXPECT_EQ(e.message, b.message);
    EXPECT_EQ(e.data, "extra");
  }
  // A code without a built-in text gives an empty string rather than a failure.
  EXPECT_EQ(RpcError::built_in_message(1405), "");  // between the two ranges
  EXPECT_EQ(RpcError::built_in_message(1499), "");
  EXPECT_EQ(RpcError::built_in_message(1506), "");
  // Built without data, so the round trip through the protobuf also shows that absent data comes
  // back absent and not as an empty string.
  auto copy = RpcError::built_in(RpcError::RecipientNotFound);
  EXPECT_EQ(RpcError::from_proto(copy.to_proto()), copy);
  EXPECT_FALSE(copy.data.has_value());
}

TEST(PacketTrailerFeatures, ListTheOptionsThatAreOnInOrder) {
  using V = std::vector<livekit::PacketTrailerFeature>;
  // Vectors compare element by element, so the order counts: the timestamp feature must precede
  // the frame id whatever the options.
  EXPECT_EQ(packet_trailer_features_from_options(true, true), (V{livekit::PTF_USER_TIMESTAMP, livekit::PTF_FRAME_ID}));
  EXPECT_EQ(packet_trailer_features_from_options(false, true), (V{livekit::PTF_FRAME_ID}));
  EXPECT_EQ(packet_trailer_features_from_options(true, false), (V{livekit::PTF_USER_TIMESTAMP}));
  EXPECT_EQ(packet_trailer_features_from_options(false, false), V{});
}

// ---- ICE candidate JSON ---------------------------------------------------------

TEST(IceCandidateJson, WritesCompactlyInKeyOrder) {
  // The comparison is byte for byte, so a space after a colon or another key order would fail even
  // though the JSON means the same.
  EXPECT_EQ(write_ice_candidate_json({"0", 0, "abc"}), R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"abc"})");
  EXPECT_EQ(write_ice_candidate_json({"audio", 1, "abc"}), R"({"sdpMid":"audio","sdpMLineIndex":1,"candidate":"abc"})");
  // In the raw string the escapes are two characters each: the quote, the backslash and the
  // newline must each be written as a backslash and a letter or sign. The negative index is
  // written as it is.
  EXPECT_EQ(write_ice_candidate_json({"a\"b", -1, "c\\d\n"}),
            R"({"sdpMid":"a\"b","sdpMLineIndex":-1,"candidate":"c\\d\n"})");
  // What is written reads back.
  IceCandidateJson c{"video", -1, "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host"};
  EXPECT_EQ(read_ice_candidate_json(write_ice_candidate_json(c)), c);
}

TEST(IceCandidateJson, ReadsTheObjectOrTheArrayAndRefusesTheRest) {
  // The index must be written as a plain integer within int32: -2147483648 reads, while
  // 2147483648, 1.5 and 1e0 are refused. Unknown keys are skipped, nested ones too, but a known
  // key given twice is refused even when both values agree. The array form needs exactly three
  // elements in the order mid, index, candidate, and nothing may follow the value.
  struct Case {
    const char* text;
    std::optional<IceCandidateJson> want;  // none: an error
  } cases[] = {
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"abc"})", IceCandidateJson{"0", 0, "abc"}},
      {R"({"candidate":"abc","sdpMLineIndex":1,"sdpMid":"audio","usernameFragment":"x"})",
       IceCandidateJson{"audio", 1, "abc"}},
      {R"(  {"sdpMid":"a","sdpMLineIndex":2,"candidate":"","extra":{"deep":[1,2]}})", IceCandidateJson{"a", 2, ""}},
      {R"(["audio",1,"abc"])", IceCandidateJson{"audio", 1, "abc"}},
      {R"({"sdpMid":"a","sdpMLineIndex":-2147483648,"candidate":"c"})", IceCandidateJson{"a", INT32_MIN, "c"}},
      {R"({"sdpMLineIndex":0,"candidate":"abc"})", std::nullopt},                             // no sdpMid
      {R"({"sdpMid":"0","candidate":"abc"})", std::nullopt},                                  // no index
      {R"({"sdpMid":"0","sdpMLineIndex":0})", std::nullopt},                                  // no candidate
      {R"({"sdpMid":"0","sdpMLineIndex":1.5,"candidate":"abc"})", std::nullopt},              // fraction
      {R"({"sdpMid":"0","sdpMLineIndex":1e0,"candidate":"abc"})", std::nullopt},              // exponent
      {R"({"sdpMid":"0","sdpMLineIndex":"1","candidate":"abc"})", std::nullopt},              // text
      {R"({"sdpMid":"0","sdpMLineIndex":2147483648,"candidate":"abc"})", std::nullopt},       // out of range
      {R"({"sdpMid":null,"sdpMLineIndex":0,"candidate":"abc"})", std::nullopt},               // null mid
      {R"({"sdpMid":0,"sdpMLineIndex":0,"candidate":"abc"})", std::nullopt},                  // numeric mid
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"a","candidate":"b"})", std::nullopt},  // twice
      {R"({"sdpMid":"0","sdpMid":"0","sdpMLineIndex":0,"candidate":"a"})", std::nullopt},
      {R"(["audio",1])", std::nullopt},
      {R"(["audio",1,"abc","more"])", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"abc"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_ice_candidate_json(c.text);
    if (c.want) {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // A refusal has to carry a reason, though its wording is left open.
      EXPECT_FALSE(got.error().empty());
    }
  }
}

// ---- what a resume's sync state reports ------------------------------------------

TEST(ReceiveStates, ListOnlyThePublishersHeardFromWithinThirtySeconds) {
  // Time moves only through advance(), so a thirty-second lifetime is tested without waiting and
  // with exact ages.
  ManualClocks clocks;
  TtlMap received(30s, clocks);
  received.set("PA_old", 4);
  clocks.advance(2s);
  received.set("PA_recent", 9);
  clocks.advance(29s);  // PA_old written 31 s ago, PA_recent 29 s ago
  EXPECT_EQ(received.live_entries(), (std::vector<std::pair<std::string, uint32_t>>{{"PA_recent", 9}}));
  EXPECT_EQ(received.size(), 1u);  // the expired entry is gone, not only hidden
  // Writing again restarts an entry's life.
  received.set("PA_recent", 10);
  // The entry was first written 58 s ago but rewritten 29 s ago; it is still found only because
  // the second write restarted the thirty seconds.
  clocks.advance(29s);
  EXPECT_EQ(received.get("PA_recent"), 10u);
  // Now 31 s since the rewrite, past the limit.
  clocks.advance(2s);
  EXPECT_FALSE(received.get("PA_recent"));
}

// ---- the data-track sender --------------------------------------------------------

// A channel that records what it was given and reports drained bytes only
// when the test says so.
class RecordingChannel final : public PacketChannel {
 public:
  // Held by both the channel and the test: the channel itself is handed over to the sender, so
  // this is how the test still reads what was sent after the sender has ended. The mutex guards
  // every field.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> sent;
    // Empty until the sender registers its handler, which is what SenderFixture waits for.
    std::function<void(uint64_t)> drained;
  };
  explicit RecordingChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::string label() const override { return "_data_track"; }
  // Succeeds each time and copies the bytes, because the view need not stay valid after the call.
  // The pacing seen in the tests is therefore the sender's own and not a refusal by the channel.
  Result<void> send(std::string_view bytes) override {
    std::lock_guard lock(state_->mutex);
    state_->sent.emplace_back(bytes);
    state_->cv.notify_all();
    return {};
  }
  // Only stores the handler. Nothing is reported as drained until the test calls
  // SenderFixture::drain, so from the sender's view all sent bytes stay buffered until then.
  void on_buffered_amount_change(std::function<void(uint64_t)> handler) override {
    std::lock_guard lock(state_->mutex);
    state_->drained = std::move(handler);
  }

 private:
  std::shared_ptr<State> state_;
};

// Runs the real send task over a RecordingChannel. Frames go in through the queue, packets come
// out in the shared state, and drain() plays the part of the network taking bytes away.
struct SenderFixture {
  std::shared_ptr<RecordingChannel::State> state = std::make_shared<RecordingChannel::State>();
  CancellationToken close;
  std::shared_ptr<SendQueue> queue;
  TaskHandle task;

  SenderFixture() {
    // The sender takes ownership of the channel and goes into the task below; the queue is the
    // half the test keeps. 8192 is the pacing threshold in bytes that the sizes in the test are
    // chosen around.
    auto created = DataChannelSender::create(runtime().executor(), std::make_unique<RecordingChannel>(state), close,
                                             8192);
    queue = created.queue;
    task = spawn_task(runtime().executor(), "send_task", send_task(std::move(created.sender)));
    // The task registers its drain handler once it runs. Without this wait a drain() could call an
    // empty std::function, which throws.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(state->mutex);
      return state->drained != nullptr;
    }));
  }
  // The cancel has to come first, as it is what makes the task end and join() return. The test
  // below cancels and joins by itself, so both calls can run a second time here.
  ~SenderFixture() {
    close.cancel();
    runtime().block_on(task.join());
  }
  // What was handed to the channel: the first byte of each packet and its size.
  std::vector<std::string> sent() {
    std::lock_guard lock(state->mutex);
    std::vector<std::string> out;
    // A packet of 5000 bytes filled with 'a' becomes "a5000", which names both the frame it came
    // from and its length.
    for (const auto& s : state->sent) out.push_back(s.substr(0, 1) + std::to_string(s.size()));
    return out;
  }
  // Waits up to five seconds and returns whether at least n packets were sent since the start; the
  // count is never reset.
  bool wait_sent(std::size_t n) {
    std::unique_lock lock(state->mutex);
    return state->cv.wait_for(lock, 5s, [&] { return state->sent.size() >= n; });
  }
  void drain(uint64_t bytes) {
    // The handler is copied out and called after the lock is released. Were the mutex still held
    // and the handler to lead to a send on this thread, send() would lock the same non-recursive
    // mutex again.
    std::function<void(uint64_t)> drained;
    {
      std::lock_guard lock(state->mutex);
      drained = state->drained;
    }
    drained(bytes);  // as the channel's own thread would
  }
};

// Builds one packet per size, each filled with the tag, so that sent() can tell the frames apart.
data_track::Frame frame(char tag, std::initializer_list<std::size_t> sizes) {
  data_track::Frame f;
  for (auto n : sizes) f.push_back(data_track::make_packet(std::string(n, tag)));
  return f;
}

TEST(DataTrackSender, TheNewestFrameGoesNextAndAboutTheThresholdStaysInTheChannel) {
  // Created before the fixture, so it is in place when the task starts and is destroyed only after
  // the task has been joined.
  test::LogCapture logs;
  SenderFixture s;

  // Nothing for an empty frame.
  EXPECT_FALSE(s.queue->push({}));
  push_data_track_frame(*s.queue, {});

  // 5000 + 5000 passes the 8192-byte threshold: the third packet waits.
  push_data_track_frame(*s.queue, frame('a', {5000, 5000, 5000}));
  // The sender checks what is already in the channel, not what the packet would bring it to: at 0
  // and at 5000 it sends, at 10000 it stops.
  ASSERT_TRUE(s.wait_sent(2));
  // Two frames while the sender is busy: the first of them gives way.
  push_data_track_frame(*s.queue, frame('b', {1000, 1000}));
  // Only one frame waits behind the one being sent, so 'c' pushes out 'b' whole: two packets of
  // 1000 bytes, the 2000 in the log line. The frame already begun is not touched.
  push_data_track_frame(*s.queue, frame('c', {1200}));
  EXPECT_TRUE(logs.contains(
      "evicted oldest queued data-track frame (2 packets / 2000 total bytes) in favor of newer 1-packet frame"));
  // Nothing signals that a packet was not sent, so the sender gets some time in which a wrong send
  // would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.sent(), (std::vector<std::string>{"a5000", "a5000"}));

  // Drained to 0: the last packet of the frame (5000), then the waiting
  // frame's packet, which still fits (6200 in the channel).
  s.drain(10000);
  ASSERT_TRUE(s.wait_sent(4));
  EXPECT_EQ(s.sent(), (std::vector<std::string>{"a5000", "a5000", "a5000", "c1200"}));

  // A report larger than what was handed over.
  s.drain(100000);
  // The channel held 6200 bytes and 100000 were reported. The tally must end at 0 rather than wrap
  // round, or the next frame would never go. Waiting for the warning also makes sure the report
  // has been handled before more is pushed.
  EXPECT_TRUE(eventually([&] { return logs.contains("Unexpected buffer amount"); }));

  // 8000 in the channel: a 1200-byte packet still goes (9200), the next waits.
  push_data_track_frame(*s.queue, frame('d', {8000}));
  ASSERT_TRUE(s.wait_sent(5));
  push_data_track_frame(*s.queue, frame('e', {1200, 1200}));
  ASSERT_TRUE(s.wait_sent(6));
  std::this_thread::sleep_for(100ms);
  // The second 'e' packet is held back: 8000 is under the threshold and let the first one through,
  // 9200 is over it.
  EXPECT_EQ(s.sent().size(), 6u);
  EXPECT_EQ(s.sent().back(), "e1200");

  // Closed with a frame still queued: it is counted and never sent.
  push_data_track_frame(*s.queue, frame('f', {1000, 1000, 1000}));
  // The task is waiting for a drain at this point, and the cancel must end that wait too.
  s.close.cancel();
  // After the join neither the log nor the list of sent packets can change, so the checks below
  // need no waiting.
  runtime().block_on(s.task.join());
  // Three packets of 1000 bytes. The 'e' packet of 1200 bytes that was still held back is not part
  // of the figure.
  EXPECT_TRUE(logs.contains("3000 byte(s) remain in queue"));
  EXPECT_TRUE(logs.contains("Send task ended for data channel '_data_track'"));
  EXPECT_EQ(s.sent().size(), 6u);
  // The channel's reports after the end reach nothing.
  s.drain(1200);
}

// ---- encryption ---------------------------------------------------------------------

std::shared_ptr<KeyProviderDataEncryption> shared_key_encryption(const std::string& pass_phrase) {
  // Each call makes a provider of its own, so two sides built from the same phrase share no
  // object; that one opens what the other sealed shows that the phrase alone decides the key.
  auto provider = std::make_shared<e2ee::KeyProvider>();
  // The key sits at index 0, which is the key_index the sealed packets below are expected to name.
  provider->set_shared_key(0, e2ee::KeyMaterial::pass_phrase(pass_phrase));
  return std::make_shared<KeyProviderDataEncryption>(provider);
}

TEST(DataPacketEncryption, SealsTheKindsThatHaveAnEncryptedFormAndOpensThemBack) {
  auto alice = shared_key_encryption("the meeting key");
  auto bob = shared_key_encryption("the meeting key");
  struct Case {
    const char* name;
    std::function<void(livekit::DataPacket&)> fill;
    // Whether the value must be replaced by an encrypted packet; if not, the packet must come out
    // unchanged.
    bool sealed;
  } cases[] = {
      {"user packet",
       [](livekit::DataPacket& p) {
         p.mutable_user()->set_payload("hello");
         p.mutable_user()->set_topic("chat");
       },
       true},
      {"chat message", [](livekit::DataPacket& p) { p.mutable_chat_message()->set_message("hi"); }, true},
      {"rpc request", [](livekit::DataPacket& p) { p.mutable_rpc_request()->set_method("m"); }, true},
      {"rpc ack", [](livekit::DataPacket& p) { p.mutable_rpc_ack()->set_request_id("r"); }, true},
      {"rpc response", [](livekit::DataPacket& p) { p.mutable_rpc_response()->set_payload("ok"); }, true},
      {"stream header", [](livekit::DataPacket& p) { p.mutable_stream_header()->set_stream_id("s"); }, true},
      {"stream chunk", [](livekit::DataPacket& p) { p.mutable_stream_chunk()->set_content("bytes"); }, true},
      {"stream trailer", [](livekit::DataPacket& p) { p.mutable_stream_trailer()->set_reason("done"); }, true},
      {"transcription", [](livekit::DataPacket& p) { p.mutable_transcription()->set_track_id("TR_x"); }, false},
      {"metrics", [](livekit::DataPacket& p) { p.mutable_metrics(); }, false},
      {"sip dtmf", [](livekit::DataPacket& p) { p.mutable_sip_dtmf()->set_code(3); }, false},
      {"no value", [](livekit::DataPacket&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    livekit::DataPacket plain;
    plain.set_participant_identity("alice");
    plain.add_destination_identities("bob");
    c.fill(plain);
    // The packet is changed in place, so the plain one is kept for comparison.
    auto packet = plain;
    // Success is expected for the kinds that are not sealed as well: leaving such a packet as it
    // is does not count as an error.
    ASSERT_TRUE(encrypt_packet_value(packet, alice.get(), "alice"));
    EXPECT_EQ(packet.destination_identities(0), "bob");  // the outer fields stay readable
    if (!c.sealed) {
      // Comparing the serialized bytes covers every field at once, the outer ones included.
      EXPECT_EQ(packet.SerializeAsString(), plain.SerializeAsString());
      continue;
    }
    ASSERT_TRUE(packet.has_encrypted_packet());
    const auto& sealed = packet.encrypted_packet();
    EXPECT_EQ(sealed.encryption_type(), livekit::Encryption_Type_GCM);
    // Twelve bytes is the usual nonce length for AES-GCM.
    EXPECT_EQ(sealed.iv().size(), 12u);
    EXPECT_EQ(sealed.key_index(), 0u);
    // Opened with bob's provider, not the one that sealed it, and with the sender's identity as
    // the name to open it under.
    auto opened = decrypt_packet_value(sealed, bob.get(), "alice");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->encryption_type, EncryptionType::Gcm);
    // Only the value is sealed. Identity and destinations stay on the outer packet, so the opened
    // one is expected without them.
    livekit::DataPacket value_only = plain;
    value_only.clear_participant_identity();
    value_only.clear_destination_identities();
    EXPECT_EQ(opened->value.SerializeAsString(), value_only.SerializeAsString());
  }
}

TEST(DataPacketEncryption, FailuresSayWhyAndSendNothingSealedWrongly) {
  livekit::DataPacket plain;
  plain.mutable_user()->set_payload("hello");

  // Off, or no manager at all: the packet leaves as it is.
  auto off = shared_key_encryption("k");
  off->set_enabled(false);
  // Both pointers are cast to the base type because a braced list in a range-for needs all its
  // elements to have one type.
  for (DataPacketEncryption* e : {static_cast<DataPacketEncryption*>(off.get()), (DataPacketEncryption*)nullptr}) {
    auto p = plain;
    ASSERT_TRUE(encrypt_packet_value(p, e, "alice"));
    // Still a user packet, so the value was not moved into an encrypted one.
    EXPECT_TRUE(p.has_user());
  }

  // On without a cryptor: an internal error, the packet untouched.
  KeyProviderDataEncryption no_cryptor(nullptr);
  auto p = plain;
  // Unlike a null manager, a manager without a cryptor counts as switched on. The result is then
  // an error, not a plain packet passed off as a success.
  auto r = encrypt_packet_value(p, &no_cryptor, "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal error: Failed to encrypt data packet: DataPacketCryptor is not initialized");
  // The failure leaves the original value in place; no half-built encrypted packet replaces it.
  EXPECT_TRUE(p.has_user());

  // The receiving side's warnings.
  auto sealed = plain;
  // The temporary shared_ptr lives until the end of the full expression, so its raw pointer is
  // valid throughout the call.
  ASSERT_TRUE(encrypt_packet_value(sealed, shared_key_encryption("right").get(), "alice"));
  // Kept in a variable because the table below stores only a raw pointer to it, which is used
  // later in the loop.
  auto wrong_key = shared_key_encryption("wrong");
  struct Case {
    const char* name;
    livekit::EncryptedPacket packet;
    DataPacketEncryption* with;
    std::string warning;
  } cases[] = {
      {"no encryption", sealed.encrypted_packet(), nullptr, "Received encrypted data packet but E2EE is not enabled"},
      {"wrong key", sealed.encrypted_packet(), wrong_key.get(), "Failed to decrypt data packet from alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = decrypt_packet_value(c.packet, c.with, "alice");
    ASSERT_FALSE(opened);
    // The error is the whole warning text, and the identity in it is the one passed to the call.
    EXPECT_EQ(opened.error(), c.warning);
  }
  // A sealed packet whose type the sender left unset (as the browser SDK
  // does) still counts as sealed once it opens.
  auto untyped = sealed.encrypted_packet();
  // The key and the iv are untouched, so the packet can still be opened; only the label is gone.
  untyped.clear_encryption_type();
  auto opened = decrypt_packet_value(untyped, shared_key_encryption("right").get(), "alice");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->encryption_type, EncryptionType::Gcm);
  EXPECT_EQ(opened->value.user().payload(), "hello");

  // An encryption type the wire does not know reads as none.
  EXPECT_EQ(encryption_type_from_wire(7), EncryptionType::None);
  EXPECT_EQ(encryption_type_from_wire(2), EncryptionType::Custom);
}

// ---- against the server ---------------------------------------------------------------

EngineOptions loopback_options(std::shared_ptr<DataPacketEncryption> e2ee = nullptr) {
  // The static initializer runs on the first call only. Each Peer takes its options from here
  // before it connects, so the factory options are set ahead of the first engine.
  static bool once = [] {
    // Setting the variable to anything, even to nothing, is enough. The capture is never deleted,
    // so it stays in place until the process ends.
    if (std::getenv("TAVIX_TEST_LOG")) new test::LogCapture();
    LkRuntime::set_factory_options({.allow_loopback = true});
    return true;
  }();
  (void)once;
  EngineOptions o;
  // A failed join is reported at once instead of being tried again.
  o.join_retries = 0;
  o.e2ee = std::move(e2ee);
  return o;
}

// An engine in a room with its events, answering those that wait for the
// room's reply.
class Peer {
 public:
  Peer(const SfuServer& sfu, const std::string& identity, const std::string& room,
       std::shared_ptr<DataPacketEncryption> e2ee = nullptr) {
    auto r = runtime().block_on(RtcEngine::connect(runtime().executor(), sfu.url(), SfuServer::token(identity, room),
                                                   loopback_options(std::move(e2ee))));
    // A constructor has no result to return, so a failed join throws, which gtest reports as a
    // failure of the test.
    if (!r) throw std::runtime_error("join failed: " + r.error().display());
    connected_ = std::move(*r);
    // The pump gets the event channel and the state as shared pointers, not the Peer itself, so it
    // may still be running while the Peer is destroyed.
    runtime().spawn("data-test-events", pump(connected_.events, state_));
  }
  // Blocks until the engine has closed, before the members go.
  ~Peer() { runtime().block_on(connected_.engine.close()); }

  RtcEngine& engine() { return connected_.engine; }
  std::shared_ptr<RtcSession> session() { return connected_.engine.session(); }

  // Takes the first queued event of type T that the predicate accepts, or any T without one, and
  // returns none when the limit passes. Events that do not match stay queued in their order, so a
  // test may wait for kinds in another order than they came. The queue is searched before any
  // waiting, so a limit of 0 ms only looks at what is already there.
  template <class T>
  std::optional<T> wait_for(std::function<bool(const T&)> pred = nullptr, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(state_->mutex);
    std::optional<T> found;
    state_->cv.wait_for(lock, limit, [&] {
      for (auto it = state_->events.begin(); it != state_->events.end(); ++it) {
        if (auto* e = std::get_if<T>(&*it); e && (!pred || pred(*e))) {
          // Moved out before the erase, which destroys the element that e points into.
          found = std::move(*e);
          state_->events.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The payloads of the user packets that came so far.
  std::vector<std::string> payloads() {
    // Events already taken by wait_for are no longer in the queue and do not show up here.
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& e : state_->events)
      if (auto* d = std::get_if<ev::Data>(&e)) out.push_back(d->payload);
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<EngineEvent> events;
  };
  // Both pointers are taken by value: they are stored in the coroutine's frame and keep the
  // channel and the state alive across each suspension.
  static Task<void> pump(std::shared_ptr<EngineEventChannel> ch, std::shared_ptr<State> state) {
    // Ends when receive() gives nothing more.
    while (auto e = co_await ch->receive()) {
      std::visit(
          [](auto& v) {
            // The test at compile time picks the event types that have a reply to give; for the
            // others the visit does nothing. The reply goes out before the event is queued, so the
            // engine does not wait for the test to look at it.
            if constexpr (requires { v.tx.reply(); }) v.tx.reply();
          },
          *e);
      // Locked only after the receive has finished, so the mutex is never held across a co_await.
      std::lock_guard lock(state->mutex);
      state->events.push_back(std::move(*e));
      state->cv.notify_all();
    }
  }
  RtcEngine::Connected connected_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The sender fields name someone else, so a receiver that sees the real identity and sid shows
// that they were overwritten on the way.
livekit::DataPacket user_packet(const std::string& payload, const std::string& topic) {
  livekit::DataPacket p;
  p.mutable_user()->set_payload(payload);
  p.mutable_user()->set_topic(topic);
  p.set_participant_identity("mallory");  // replaced by the session's own
  p.set_participant_sid("PA_forged");
  return p;
}

TEST(EncryptedData, EnginesWithOneKeyExchangeSealedPacketsAndOthersGetNothingReadable) {
  test::LogCapture logs(logging::LevelFilter::debug);
  SfuServer sfu;
  Peer alice(sfu, "alice", "sealed", shared_key_encryption("the meeting key"));
  Peer bob(sfu, "bob", "sealed", shared_key_encryption("the meeting key"));
  Peer carol(sfu, "carol", "sealed");  // no encryption
  Peer dave(sfu, "dave", "sealed", shared_key_encryption("another key"));

  auto sent = runtime().block_on(
      alice.engine().publish_data(user_packet("sealed hello", "chat"), DataPacketKind::Reliable));
  ASSERT_TRUE(sent) << sent.error().display();
  livekit::DataPacket header;
  header.mutable_stream_header()->set_stream_id("stream-1");
  header.mutable_stream_header()->set_topic("files");
  // The second reliable packet, of another kind, which the counts of 2 further down rely on.
  ASSERT_TRUE(runtime().block_on(alice.engine().publish_data(header, DataPacketKind::Reliable)));

  auto data = bob.wait_for<ev::Data>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "sealed hello");
  EXPECT_EQ(data->topic, "chat");
  EXPECT_EQ(data->participant_identity, "alice");
  // The forged sid of user_packet must not get through either.
  EXPECT_EQ(data->participant_sid, alice.session()->local_participant_sid());
  EXPECT_EQ(data->encryption_type, EncryptionType::Gcm);
  auto got_header = bob.wait_for<ev::DataStreamHeader>();
  ASSERT_TRUE(got_header);
  EXPECT_EQ(got_header->header.stream_id(), "stream-1");
  EXPECT_EQ(got_header->participant_identity, "alice");
  EXPECT_EQ(got_header->encryption_type, EncryptionType::Gcm);

  // Without the key nothing readable arrives, only the warnings.
  EXPECT_TRUE(eventually([&] { return logs.count("Received encrypted data packet but E2EE is not enabled") >= 2; }));
  // Two each, for the user packet and the stream header. Waiting for the warnings first is what
  // gives the checks below their meaning: the packets did arrive, and were dropped.
  EXPECT_TRUE(eventually([&] { return logs.count("Failed to decrypt data packet from alice") >= 2; }));
  EXPECT_TRUE(carol.payloads().empty());
  EXPECT_TRUE(dave.payloads().empty());
  EXPECT_FALSE(carol.wait_for<ev::DataStreamHeader>(nullptr, 0ms));

  // What a resume's sync state reports of bob's reliable receipts.
  auto states = runtime().block_on(bob.session()->data_channel_receive_states());
  // Only alice has sent bob anything reliable so far, hence a single entry, which stands at 2
  // after her two packets.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].first, alice.session()->local_participant_sid());
  EXPECT_EQ(states[0].second, 2u);

  // A plain packet from the engine without encryption reaches everyone.
  ASSERT_TRUE(runtime().block_on(carol.engine().publish_data(user_packet("plain", ""), DataPacketKind::Lossy)));
  auto plain = bob.wait_for<ev::Data>();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->payload, "plain");
  // Bob has encryption on and still receives the plain packet; the type on the event is how it can
  // be told from a sealed one.
  EXPECT_EQ(plain->encryption_type, EncryptionType::None);
  EXPECT_EQ(plain->kind, DataPacketKind::Lossy);
}

TEST(DataTracks, PublishedFramesReachTheOtherParticipantsChannel) {
  SfuServer sfu;
  Peer alice(sfu, "alice", "tracks");
  Peer bob(sfu, "bob", "tracks");

  auto outputs = std::make_shared<BoundedChannel<data_track::LocalOutput>>(runtime().executor(), 8);
  // The callback below runs inside the task on the runtime's threads, so the list it fills is
  // guarded.
  std::mutex inputs_mutex;
  std::vector<std::string> manager_inputs;
  CancellationToken room_close;
  auto task = spawn_task(
      runtime().executor(), "data_track_output_task",
      data_track_output_task(
          alice.engine(), outputs,
          [&](data_track::LocalInput in) {
            std::lock_guard lock(inputs_mutex);
            manager_inputs.push_back(std::holds_alternative<data_track::Shutdown>(in) ? "shutdown" : "other");
          },
          room_close));

  // A failed ASSERT inside the lambda is recorded but returns from the lambda only, not from the
  // test.
  auto put = [&](data_track::LocalOutput out) { ASSERT_TRUE(runtime().block_on(outputs->send(std::move(out)))); };
  // The publisher picks the handle 7. It comes back in the response, goes into the header of each
  // packet alice sends, and names the track again when it is unpublished.
  put(data_track::PublishRequest{7, "telemetry", livekit::Encryption_Type_NONE});
  auto published = alice.wait_for<ev::LocalDataTrackInput>();
  ASSERT_TRUE(published);
  auto* response = std::get_if<livekit::PublishDataTrackResponse>(&published->input);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->info().pub_handle(), 7u);
  EXPECT_EQ(response->info().name(), "telemetry");
  // rfind from position 0 finds the text only at the very start, so this checks the prefix.
  EXPECT_EQ(response->info().sid().rfind("DTR_", 0), 0u);

  // The server forwards a track only to its subscribers, under the handle it
  // gave each of them.
  const std::string sid = response->info().sid();
  livekit::SignalRequest subscribe;
  auto* update = subscribe.mutable_update_data_subscription()->add_updates();
  update->set_track_sid(sid);
  update->set_subscribe(true);
  ASSERT_TRUE(runtime().block_on(bob.engine().send_request(subscribe)));
  // Packets arrive as the same event type, so the predicate picks out the handle table.
  auto handles = bob.wait_for<ev::RemoteDataTrackInput>([](const ev::RemoteDataTrackInput& in) {
    return std::holds_alternative<livekit::DataTrackSubscriberHandles>(in.input);
  });
  ASSERT_TRUE(handles);
  // Refers into the handles event, which has to stay alive while the table is read.
  const auto& table = std::get<livekit::DataTrackSubscriberHandles>(handles->input).sub_handles();
  ASSERT_EQ(table.size(), 1u);
  // The table is keyed by the handle bob will see in packets, which need not be alice's 7.
  const uint32_t sub_handle = table.begin()->first;
  EXPECT_EQ(table.begin()->second.track_sid(), sid);
  EXPECT_EQ(table.begin()->second.publisher_identity(), "alice");
  // A one-packet frame of the track: version 1, last of its frame, the handle.
  auto track_packet = [](uint32_t handle, const std::string& payload) {
    // Eight header bytes with the handle in the third and fourth, high byte first: 7 gives 0, 7
    // and 258 would give 1, 2. The braces list single characters, so the zero bytes become part of
    // the string instead of ending it.
    std::string p = {char(1), char(1), char(handle >> 8), char(handle & 0xFF), 0, 0, 0, 0};
    return p + payload;
  };
  auto is_packet = [](const ev::RemoteDataTrackInput& in) {
    return std::holds_alternative<data_track::ReceivedPacket>(in.input);
  };

  // The channel is unordered and never retransmits: a few frames, each one
  // packet, and the ones that come are the ones sent.
  std::set<std::string> want;
  for (int i = 0; i < 3; ++i) {
    std::string bytes = "frame " + std::to_string(i) + std::string(100, 'x');
    // Sent under alice's handle but expected under bob's: the server rewrites the handle and must
    // leave every other byte alone, since whole packets are compared.
    want.insert(track_packet(sub_handle, bytes));
    put(data_track::Frame{data_track::make_packet(track_packet(7, bytes))});
    std::this_thread::sleep_for(50ms);  // a newer frame would replace one still queued
  }
  std::set<std::string> got;
  // Sets are compared, so the order of arrival does not matter. A wait that runs out ends the loop
  // and lets the comparison below show what is missing.
  while (got.size() < want.size()) {
    auto in = bob.wait_for<ev::RemoteDataTrackInput>(is_packet);
    if (!in) break;
    auto* packet = std::get_if<data_track::ReceivedPacket>(&in->input);
    ASSERT_NE(packet, nullptr);
    got.insert(packet->bytes);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(alice.wait_for<ev::RemoteDataTrackInput>(is_packet, 200ms));  // never back to the sender

  // Far more than the pacing threshold in all: the channel's drain reports
  // keep the sender going. A frame still waiting when the next comes is
  // replaced by it (a loaded machine may do that), so what arrives is sent
  // frames only, and many times the threshold.
  want.clear();
  // The newest frame has no successor that could replace it, so its arrival marks the end of the
  // run.
  std::string last;
  for (int i = 0; i < 40; ++i) {
    const std::string bytes = "paced " + std::to_string(i) + std::string(1000, 'y');
    last = track_packet(sub_handle, bytes);
    want.insert(last);
    put(data_track::Frame{data_track::make_packet(track_packet(7, bytes))});
    std::this_thread::sleep_for(20ms);
  }
  // Empties out the three frames of the first part, which are no longer in the wanted set.
  got.clear();
  std::size_t got_bytes = 0;
  while (!got.count(last)) {
    auto in = bob.wait_for<ev::RemoteDataTrackInput>(is_packet, 3s);
    if (!in) break;  // the channel is lossy: the newest may be the one lost
    if (auto* packet = std::get_if<data_track::ReceivedPacket>(&in->input)) {
      EXPECT_TRUE(want.count(packet->bytes)) << "a frame that was never sent";
      got_bytes += packet->bytes.size();
      got.insert(packet->bytes);
    }
  }
  // Each packet is 1015 or 1016 bytes, so the 40 come to 40630, nearly five times the threshold.
  // More than 24576 must arrive, which takes 25 packets and leaves room for 15 lost or replaced. A
  // sender that missed the drain reports would stop soon after the first 8192.
  EXPECT_GT(got_bytes, 3u * 8192u) << got.size() << " of " << want.size() << " frames arrived";

  put(data_track::UnpublishRequest{7});
  // The publish response was taken from the queue earlier, so the next event of this type answers
  // the unpublish.
  auto unpublished = alice.wait_for<ev::LocalDataTrackInput>();
  ASSERT_TRUE(unpublished);
  auto* gone = std::get_if<livekit::UnpublishDataTrackResponse>(&unpublished->input);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->info().pub_handle(), 7u);

  // The room's close ends the task and shuts the manager down.
  room_close.cancel();
  // Joined before the list is read, so the callback can add nothing more.
  runtime().block_on(task.join());
  std::lock_guard lock(inputs_mutex);
  // Exactly one entry: the server's responses reached alice as engine events and did not come
  // through this callback.
  EXPECT_EQ(manager_inputs, std::vector<std::string>{"shutdown"});
}

TEST(DataTracks, RemoteNoticesGoToTheRoomAndTheRoomsCloseShutsTheManagerDown) {
  auto outputs = std::make_shared<BoundedChannel<data_track::RemoteOutput>>(runtime().executor(), 8);
  std::mutex mutex;
  std::vector<std::string> seen;
  // Both callbacks write to the one list, so it also records the order between the room's notices
  // and the manager's input.
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  CancellationToken room_close;
  // Notices never wait for the engine, so none is needed here.
  auto task = spawn_task(
      runtime().executor(), "remote_data_track_output_task",
      remote_data_track_output_task(
          RtcEngine(), outputs,
          [&](data_track::RemoteInput in) {
            note(std::holds_alternative<data_track::Shutdown>(in) ? "manager: shutdown" : "manager: other");
          },
          [&](data_track::RemoteOutput out) {
            if (auto* p = std::get_if<data_track::TrackPublished>(&out)) note("room: published " + p->info.name());
            if (auto* u = std::get_if<data_track::TrackUnpublished>(&out)) note("room: unpublished " + u->track_sid);
          },
          room_close));
  livekit::DataTrackInfo info;
  info.set_name("telemetry");
  ASSERT_TRUE(runtime().block_on(outputs->send(data_track::TrackPublished{info, "alice"})));
  ASSERT_TRUE(runtime().block_on(outputs->send(data_track::TrackUnpublished{"DTR_1"})));
  // Both notices must be through before the close, or the cancel could overtake one that is still
  // queued.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 2;
  }));
  room_close.cancel();
  runtime().block_on(task.join());
  std::lock_guard lock(mutex);
  // The notices keep the order in which they were sent, and the shutdown comes last and once.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"room: published telemetry", "room: unpublished DTR_1", "manager: shutdown"}));
}

TEST(RemoteChannels, ALaterChannelOfALabelReplacesTheEarlierAndOnlyItsOwnConnectionIsHeard) {
  SfuServer sfu;
  Peer alice(sfu, "alice", "slots");
  auto session = alice.session();
  // Looks up the id of the channel the session holds for a label; none as long as there is no such
  // channel.
  auto channel_id = [&](const char* label) { return runtime().block_on(session->remote_data_channel_id(label)); };
  auto channels = [&] { return runtime().block_on(session->data_channels_info()); };
  std::optional<int32_t> first;
  // The server's channels may open some time after the join, so both are waited for. The id of the
  // first "_reliable" is kept to compare with its replacement.
  ASSERT_TRUE(eventually([&] {
    first = channel_id("_reliable");
    return first && channel_id("_lossy");
  }));
  auto described = [&] {
    std::vector<std::string> out;
    // The same label can occur on both connections, so the connection is added to tell them apart.
    for (const auto& info : channels())
      out.push_back(info.label() + (info.target() == livekit::SUBSCRIBER ? "@sub" : "@pub"));
    return out;
  };

  // The publisher connection comes up with the first packet sent.
  ASSERT_TRUE(runtime().block_on(alice.engine().publish_data(user_packet("to nobody", ""), DataPacketKind::Reliable)));

  // A "_reliable" channel the server opens on the publisher connection is
  // not the server's data channel: it is released and its message unheard.
  ASSERT_EQ(sfu.admin("open-channel", {{"identity", "alice"},
                                       {"label", "_reliable"},
                                       {"connection", "publisher"},
                                       {"payload", "on the wrong connection"}}),
            200);
  // A second one on the subscriber connection takes the first one's place.
  ASSERT_EQ(sfu.admin("open-channel", {{"identity", "alice"},
                                       {"label", "_reliable"},
                                       {"connection", "subscriber"},
                                       {"payload", "on the replacement"}}),
            200);
  // The message on the wrong connection was sent first, so had it been heard it could turn up here
  // instead.
  auto data = alice.wait_for<ev::Data>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "on the replacement");
  EXPECT_EQ(data->participant_identity, "sfu-admin");
  EXPECT_NE(channel_id("_reliable"), first);
  // One of each for the sync state: the publisher's, and the server's that
  // the session kept (the replacement, not the one on the wrong connection).
  EXPECT_EQ(described(), (std::vector<std::string>{"_reliable@pub", "_lossy@pub", "_data_track@pub", "_reliable@sub",
                                                   "_lossy@sub"}));
  for (const auto& info : channels())
    if (info.target() == livekit::SUBSCRIBER && info.label() == "_reliable") {
      // The list for the sync state and the lookup by label must agree on the replacement's id.
      EXPECT_EQ(static_cast<int32_t>(info.id()), *channel_id("_reliable"));
    }
  // Gives a late message from the wrong connection time to show up. The expected one was already
  // taken out of the queue, so any payload left would be one too many.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(alice.payloads().empty());
}

}  // namespace
}  // namespace tavix::rtc_engine
