// The native adapters against the real engine: two peer connections in one
// process, connected over loopback.
#include <gtest/gtest.h>
#include <pthread.h>
#include <rtc_base/thread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "rtc/native/data_channel.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/native/webrtc.hpp"

namespace lf = livekit_ffi;
using namespace std::chrono_literals;

namespace {

#include "loopback_peers.inc"

// Callbacks push into the two inboxes and the test pops from them, so the test waits for events
// instead of polling. The message view is copied into a string, which lets it outlive the
// callback.
struct ChannelObserver : lf::DataChannelObserverWrapper {
  Inbox<int32_t> states;
  Inbox<std::pair<std::string, bool>> messages;
  void on_state_change(int32_t state) override { states.push(state); }
  void on_message(std::string_view data, bool binary) override { messages.push({std::string(data), binary}); }
  void on_buffered_amount_change(uint64_t) override {}
};

// The channel's own state decides, not the value popped, so a channel that is already open returns
// at once. One that never opens gives up after five pops of 2 s each.
bool wait_open(ChannelObserver& observer, lf::DataChannel& channel) {
  for (int i = 0; i < 5 && channel.state() != 1; ++i) observer.states.pop(2s);
  return channel.state() == 1;
}

class NativePair : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = loopback_factory();
    ASSERT_NE(factory, nullptr);
    std::tie(a, b) = connected_peers(*factory);
  }
  // gtest runs this even when the assertion in SetUp has failed, and then the peers were never
  // connected: hence the null checks.
  void TearDown() override {
    if (a.pc) a.pc->close();
    if (b.pc) b.pc->close();
  }

  // Declared before the peers, so it is destroyed after them.
  std::shared_ptr<lf::PeerConnectionFactory> factory;
  Peer a, b;
};

TEST_F(NativePair, DataChannelsCarryTextAndBinaryBothWays) {
  // Both channels are created before negotiate, so the first offer already has a data section for
  // them.
  auto reliable = a.pc->create_data_channel("_reliable", lf::DataChannelInit{});
  ASSERT_TRUE(reliable.has_value()) << reliable.error();
  lf::DataChannelInit lossy_init;
  lossy_init.ordered = false;
  lossy_init.max_retransmits = 0;
  auto lossy = a.pc->create_data_channel("_lossy", lossy_init);
  ASSERT_TRUE(lossy.has_value());

  // The channel takes ownership of the observer and the raw pointer only reads its inboxes, so it
  // must not be used once the channel lets the observer go. Registering before negotiate means no
  // state change is missed.
  auto a_reliable_obs = new ChannelObserver;
  (*reliable)->register_observer(std::unique_ptr<lf::DataChannelObserverWrapper>(a_reliable_obs));
  auto a_lossy_obs = new ChannelObserver;
  (*lossy)->register_observer(std::unique_ptr<lf::DataChannelObserverWrapper>(a_lossy_obs));

  negotiate(a, b);

  // Keyed by label, because the two channels may arrive in either order. The map also holds the
  // remote channels for the rest of the test.
  std::map<std::string, std::pair<std::shared_ptr<lf::DataChannel>, ChannelObserver*>> remote;
  for (int i = 0; i < 2; ++i) {
    auto channel = b.observer->channels.pop();
    ASSERT_TRUE(channel.has_value()) << "remote channel " << i << " never opened";
    auto observer = new ChannelObserver;
    (*channel)->register_observer(std::unique_ptr<lf::DataChannelObserverWrapper>(observer));
    remote[(*channel)->label()] = {*channel, observer};
  }
  // Checked before the lookups below, where operator[] would insert a null channel and observer
  // for a missing label.
  ASSERT_EQ(remote.count("_reliable"), 1u);
  ASSERT_EQ(remote.count("_lossy"), 1u);
  ASSERT_TRUE(wait_open(*a_reliable_obs, **reliable));
  ASSERT_TRUE(wait_open(*a_lossy_obs, **lossy));

  // A message without retransmissions is lost whole if one of its chunks is,
  // so the unreliable channel carries what fits one packet.
  const std::string big(200 * 1024, '\x5a');
  const std::string small(900, '\x01');
  struct Case {
    lf::DataChannel* from;
    ChannelObserver* to;
    const std::string& binary;
  } cases[] = {
      {reliable->get(), remote["_reliable"].second, big},
      {remote["_reliable"].first.get(), a_reliable_obs, big},
      {lossy->get(), remote["_lossy"].second, small},
      {remote["_lossy"].first.get(), a_lossy_obs, small},
  };
  // Each message is popped before the next is sent, so the unordered channel cannot swap the text
  // and the binary one.
  for (auto& c : cases) {
    ASSERT_TRUE(c.from->send("hello", false));
    auto text = c.to->messages.pop();
    ASSERT_TRUE(text.has_value()) << c.from->label();
    EXPECT_EQ(text->first, "hello");
    EXPECT_FALSE(text->second);
    ASSERT_TRUE(c.from->send(c.binary, true));
    auto bytes = c.to->messages.pop();
    ASSERT_TRUE(bytes.has_value()) << c.from->label();
    EXPECT_EQ(bytes->first.size(), c.binary.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print 200 KiB of payload.
    EXPECT_TRUE(bytes->first == c.binary);
    EXPECT_TRUE(bytes->second);
  }

  // Candidate events arrive on the engine's signalling thread.
  auto event_thread = a.observer->event_threads.pop();
  ASSERT_TRUE(event_thread.has_value());
  // "signaling_thread" has 16 characters, so its last letter is cut.
  EXPECT_EQ(*event_thread, "signaling_threa");  // the kernel keeps 15 bytes
}

TEST_F(NativePair, RemoteSideSeesAddedTransceiver) {
  lf::RtpTransceiverInit init;
  init.direction = static_cast<int32_t>(lf::RtpTransceiverDirection::SendOnly);
  init.stream_ids = {"stream-1"};
  auto transceiver = a.pc->add_transceiver_for_media(static_cast<int32_t>(lf::MediaType::Audio), init);
  ASSERT_TRUE(transceiver.has_value()) << transceiver.error();
  EXPECT_EQ((*transceiver)->mid().value(), "");  // not negotiated yet

  negotiate(a, b);

  auto remote = b.observer->tracks.pop();
  ASSERT_TRUE(remote.has_value());
  auto track = (*remote)->receiver()->track();
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->kind(), "audio");
  // The runtime hands out one native track per engine track while held.
  EXPECT_EQ((*remote)->receiver()->track(), track);
  auto streams = (*remote)->receiver()->streams();
  ASSERT_EQ(streams.size(), 1u);
  // The stream id set on the sending transceiver travels in the session description.
  EXPECT_EQ(streams[0]->id(), "stream-1");
  // The audio section is the first and only one negotiated, so its mid is "0".
  EXPECT_EQ((*transceiver)->mid().value(), "0");
}

TEST(NativeRuntime, TheLastReleaseOnOneOfItsOwnThreadsStopsItElsewhere) {
  for (int which = 0; which < 3; ++which) {
    auto runtime = lf::RtcRuntime::create();
    // Taken while `runtime` still points at the object: the move into the task below leaves it
    // null.
    rtc::Thread* threads[] = {runtime->network_thread(), runtime->worker_thread(), runtime->signaling_thread()};
    std::weak_ptr<lf::RtcRuntime> watch = runtime;
    std::promise<void> released;
    // The task holds the only strong reference, so reset() drops the last one on the thread under
    // test. The promise is set after that, and expired() is therefore read only once the reference
    // has gone.
    threads[which]->PostTask([held = std::move(runtime), &released]() mutable {
      held.reset();
      released.set_value();
    });
    released.get_future().wait();
    EXPECT_TRUE(watch.expired());
  }
  // The process goes on, and a new runtime starts and stops as usual.
  auto again = lf::RtcRuntime::create();
  EXPECT_TRUE(again->signaling_thread()->BlockingCall([] { return true; }));
}

TEST(NativeJsep, OnlyAnAudioMaxptimeAtOrBelowItsMinptimeIsDropped) {
  struct Case {
    std::string sdp, want;
  };
  // The same 40 over 20 that is dropped for audio, here in a video section that must come back
  // unchanged.
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fmtp:96 minptime=40\r\na=maxptime:20\r\n";
  // In order: maxptime 20 below minptime 40 and 20 equal to 20 are dropped; 120 above 10 stays, as
  // does a maxptime with no minptime to contradict it.
  const Case cases[] = {
      {"m=audio 9 RTP 111\r\na=fmtp:111 minptime=40\r\na=maxptime:20\r\n",
       "m=audio 9 RTP 111\r\na=fmtp:111 minptime=40\r\n"},
      {"m=audio 9 RTP 111\r\na=fmtp:111 minptime=20\r\na=maxptime:20\r\n",
       "m=audio 9 RTP 111\r\na=fmtp:111 minptime=20\r\n"},
      {"m=audio 9 RTP 111\r\na=fmtp:111 minptime=10\r\na=maxptime:120\r\n",
       "m=audio 9 RTP 111\r\na=fmtp:111 minptime=10\r\na=maxptime:120\r\n"},
      {"m=audio 9 RTP 111\r\na=maxptime:20\r\n", "m=audio 9 RTP 111\r\na=maxptime:20\r\n"},
      {video, video},
  };
  for (const auto& c : cases) EXPECT_EQ(livekit_ffi::drop_inconsistent_maxptime(c.sdp), c.want) << c.sdp;
}

TEST(NativeJsep, ParseErrorsComeBackSerialized) {
  auto bad = lf::create_session_description(0, "v=0\r\nbogus\r\n");
  ASSERT_FALSE(bad.has_value());
  // The length prefix of a serialized parse error alone takes eight characters.
  EXPECT_GE(bad.error().size(), 8u);
  auto bad_candidate = lf::create_ice_candidate("0", 0, "candidate:not a candidate");
  ASSERT_FALSE(bad_candidate.has_value());
}

// An RTC error is fixed-width hex of 8, 8, 2 and 4 digits, then the message, which needs no length
// because it runs to the end. With the flag set and 0x1234 the parts are 00000003, 00000000, 01,
// 1234 and "x"; an empty message leaves the 22 digits.
TEST(NativeErrors, SerializedForms) {
  EXPECT_EQ(lf::serialize_rtc_error({3, "bad", 0, false, 0}), "0000000300000000000000bad");
  EXPECT_EQ(lf::serialize_rtc_error({3, "x", 0, true, 0x1234}), "0000000300000000011234x");
  EXPECT_EQ(lf::serialize_rtc_error({3, "", 0, false, 0}).size(), 22u);
  // The prefix is the length of the offending line, 3 for "a=x", and marks where the line ends and
  // the description begins. An empty line gives eight zeros.
  EXPECT_EQ(lf::serialize_sdp_parse_error({"a=x", "bad line"}), "00000003a=xbad line");
  EXPECT_EQ(lf::serialize_sdp_parse_error({"", "oops"}), "00000000oops");
}

}  // namespace
