// The single-peer-connection mode against the test media server: the join
// goes to /rtc/v1 with the publisher's first offer, one connection carries
// media and data both ways, each remote track is resolved from its section's
// mid, and a server without that path is joined with two connections.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/video_frame.hpp"
#include "rtc/native/video_frame_buffer.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/peer_transport.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "rtc/rtc_engine/rtc_session_test_access.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/test_runtime.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

namespace tavix::rtc_engine {
namespace {

namespace lf = livekit_ffi;
using namespace std::chrono_literals;
using test::SfuServer;

#include "../native/loopback_peers.inc"

// Both threads of a test may call this at once; a function-local static is initialised only once
// even then. The references all name one runtime, so the pump coroutines run on its workers while
// a test thread sits in block_on.
Runtime& runtime() {
  static Runtime& rt = test::test_runtime(
      Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "single-pc-test"});
  return rt;
}

EngineOptions options(bool single_pc) {
  static bool once = [] {
    LkRuntime::set_factory_options({.allow_loopback = true});
    return true;
  }();
  (void)once;
  EngineOptions o;
  o.join_retries = 0;
  // This is only what the client asks for. A server may refuse the path, so tests read the mode in
  // use from the session's single_pc_mode().
  o.signal.single_peer_connection = single_pc;
  return o;
}

// Engine events kept for the test; answers those that wait for the room.
struct Events {
  // Guards items: pump adds from a runtime worker while a test thread searches and removes.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<EngineEvent> items;

  // Takes the oldest event of type T that pred accepts and leaves the others queued in their
  // order, so a test can wait for events in another order than they came. The condition is checked
  // once before any waiting, so a limit of 0ms is a plain poll. An empty result means the limit
  // ran out. pred runs with the mutex held and must not call back into this object.
  template <class T, class Pred>
  std::optional<T> take_if(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mutex);
    std::optional<T> out;
    cv.wait_for(lock, limit, [&] {
      for (auto it = items.begin(); it != items.end(); ++it)
        if (auto* e = std::get_if<T>(&*it); e && pred(*e)) {
          // Moved out before the erase, which destroys the element. The erase also invalidates the
          // iterator, so the search returns at once.
          out = std::move(*e);
          items.erase(it);
          return true;
        }
      return false;
    });
    return out;
  }
  template <class T>
  std::optional<T> take(std::chrono::milliseconds limit) {
    return take_if<T>(limit, [](const T&) { return true; });
  }
};

// Owns the channel and the event store through its by-value shared pointers, so it can outlive the
// Joined it was started for. It ends when receive() yields nothing.
Task<void> pump(std::shared_ptr<EngineEventChannel> ch, std::shared_ptr<Events> events) {
  while (auto e = co_await ch->receive()) {
    std::visit(
        [](auto& v) {
          // Only event types whose tx has a reply() are answered; for the others this compiles to
          // nothing. The answer goes out before the event is queued, so it does not depend on a
          // test ever taking that event.
          if constexpr (requires { v.tx.reply(); }) v.tx.reply();
        },
        *e);
    // Locked after the co_await and released at the end of each round, so the mutex is never held
    // while the coroutine is suspended.
    std::lock_guard lock(events->mutex);
    events->items.push_back(std::move(*e));
    events->cv.notify_all();
  }
}

// The events pointer is shared with the pump coroutine, so moving or copying a Joined leaves both
// looking at the same store.
struct Joined {
  RtcEngine engine;
  std::string sid;
  std::shared_ptr<Events> events = std::make_shared<Events>();
};

// Blocks until the connect has ended. A failure is thrown because gtest's ASSERT macros work only
// in functions that return void; the exception fails the calling test.
Joined join(const SfuServer& sfu, const std::string& identity, const std::string& room, bool single_pc = true) {
  auto r = runtime().block_on(
      RtcEngine::connect(runtime().executor(), sfu.url(), SfuServer::token(identity, room), options(single_pc)));
  if (!r) throw std::runtime_error("join failed: " + r.error().display());
  Joined j{r->engine, r->join.participant().sid()};
  runtime().spawn("single-pc-events", pump(r->events, j.events));
  return j;
}

// Counts decoded frames by size.
class SizeSink final : public lf::VideoSinkWrapper {
 public:
  // Kept apart from the sink because the sink is given away to the native side as a unique_ptr.
  // The test holds on to this shared part and reads the counts while frames still arrive, hence
  // the mutex.
  struct Seen {
    std::mutex mutex;
    std::map<std::pair<uint32_t, uint32_t>, int> sizes;
    // Asking for a size that was never seen adds it with a count of 0. A dump() after of(320, 180)
    // therefore reads "320x180:0 " and not "nothing" when no frame has come.
    int of(uint32_t w, uint32_t h) {
      std::lock_guard lock(mutex);
      return sizes[{w, h}];
    }
    std::string dump() {
      std::lock_guard lock(mutex);
      std::string out;
      for (auto& [size, n] : sizes)
        out += std::to_string(size.first) + "x" + std::to_string(size.second) + ":" + std::to_string(n) + " ";
      return out.empty() ? "nothing" : out;
    }
  };
  explicit SizeSink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void on_frame(std::unique_ptr<lf::VideoFrame> frame) override {
    auto buffer = frame->video_frame_buffer();
    std::lock_guard lock(seen_->mutex);
    ++seen_->sizes[{buffer->width(), buffer->height()}];
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// A synthetic video track published by one engine: AddTrack, its sender, an
// offer; frames are pushed by the test.
struct Published {
  std::shared_ptr<lf::VideoTrackSource> source;
  livekit::TrackInfo info;
  std::optional<rtc::RtpTransceiver> transceiver;
  uint32_t width, height;
  // Advanced by a fixed step on each push whatever the real time between pushes: 1'000'000, then
  // 1'033'333, then 1'066'666. Timestamps thus rise strictly even when the test loop is delayed.
  int64_t ts = 1'000'000;
  void push() {
    source->on_captured_frame(*uniform_frame(width, height, 90, ts), {});
    ts += 33'333;
  }
};

// Hands the result back through a pointer because the task itself returns nothing. The caller must
// keep *out alive until the task is done, which publish does by blocking on it. The engine and
// track are taken by value and so live in the coroutine's frame.
Task<void> create_sender_into(std::optional<EngineResult<rtc::RtpTransceiver>>* out, RtcEngine engine,
                              rtc::MediaStreamTrack track) {
  // A single encoding means no simulcast, so the server has no smaller layer to forward; the
  // receiving side counts only frames of exactly the published size.
  rtc::RtpEncodingParameters encoding;
  encoding.max_bitrate = 600'000;
  encoding.max_framerate = 30;
  std::vector<rtc::RtpEncodingParameters> encodings{encoding};
  SenderOptions sender{.source = livekit::CAMERA};
  auto created = co_await engine.create_sender(std::move(track), sender, std::move(encodings));
  out->emplace(std::move(created));
}

// Works in a fixed order: announce the track to the server, create the sender, then ask for an
// offer. Each step blocks, and a failure throws with the name of the step.
Published publish(Joined& who, const std::string& name, uint32_t width, uint32_t height) {
  Published p{lf::new_video_track_source({width, height}, false), {}, {}, width, height};
  auto rt = LkRuntime::get();
  auto track = lf::create_video_track(rt->factory().handle().deref(), name, p.source);
  if (!track) throw std::runtime_error("no video track");
  livekit::AddTrackRequest req;
  // The request carries the local track's own id, which ties the server's answer to the track that
  // the sender is created for below.
  req.set_cid(track->id());
  req.set_name(name);
  req.set_type(livekit::VIDEO);
  req.set_width(width);
  req.set_height(height);
  req.set_source(livekit::CAMERA);
  auto info = runtime().block_on(who.engine.add_track(req));
  if (!info) throw std::runtime_error("add_track: " + info.error().display());
  // The sid in this answer is what the tests later use as key to find the same track at the
  // receiver.
  p.info = *info;
  std::optional<EngineResult<rtc::RtpTransceiver>> created;
  runtime().block_on(create_sender_into(
      &created, who.engine, rtc::MediaStreamTrack{rtc::RtcVideoTrack(rtc::SharedHandle<lf::VideoTrack>(track))}));
  // Filled by now, since block_on returned only after the coroutine had stored its result; what is
  // checked here is the result inside the optional.
  if (!*created) throw std::runtime_error("create_sender: " + created->error().display());
  p.transceiver = std::move(**created);
  who.engine.publisher_negotiation_needed();
  return p;
}

// The remote track of `publication` at `receiver`, resolved by its section's
// mid, with decoded frames of the published size; frames are pushed meanwhile.
struct Received {
  std::optional<ev::MediaTrack> track;
  std::optional<std::string> track_id;
  int frames = 0;
  std::string sizes;
  // Declared last and so destroyed first: the sinks go before the track they are attached to.
  std::unique_ptr<lf::VideoSinkList> sinks;
};

// Plays both ends: each round pushes one frame per publication, attaches a sink to every track
// that has newly arrived, and copies the counts out. It stops once each publication has 5 frames
// of its size, or after 30 s. It reports no failure itself; the caller checks out.
void receive(Joined& receiver, std::vector<Published*> publications, std::map<std::string, Received>& out) {
  auto seen = std::make_shared<std::map<std::string, std::shared_ptr<SizeSink::Seen>>>();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto done = [&] {
    // The index adds an empty entry for each expected sid, so callers must test the entry's track
    // and not its presence. A sid that was not expected gets an entry only when a track really
    // resolved to it.
    for (auto* p : publications)
      if (out[p->info.sid()].frames < 5) return false;
    return true;
  };
  while (std::chrono::steady_clock::now() < deadline && !done()) {
    for (auto* p : publications) p->push();
    // A limit of 0ms drains what is queued without holding up the frames that the next round must
    // push.
    while (auto t = receiver.events->take<ev::MediaTrack>(0ms)) {
      auto mid = t->transceiver.mid();
      std::optional<std::string> id = mid ? runtime().block_on(receiver.engine.session()->track_id_for_mid(*mid))
                                          : std::nullopt;
      if (!id) continue;  // a section that carries nothing yet
      auto& r = out[*id];
      r.track_id = id;
      r.sinks = std::make_unique<lf::VideoSinkList>(t->track.video()->handle().shared());
      auto s = std::make_shared<SizeSink::Seen>();
      (*seen)[*id] = s;
      r.sinks->add_sink(lf::new_native_video_sink(std::make_unique<SizeSink>(s)));
      // Moved last, because the sink list above is built from the track inside t.
      r.track = std::move(t);
    }
    for (auto* p : publications)
      if (seen->count(p->info.sid())) {
        // Copied only once a sink exists for this sid; until then frames stays 0 and the loop goes
        // on.
        auto& r = out[p->info.sid()];
        r.frames = (*seen)[p->info.sid()]->of(p->width, p->height);
        r.sizes = (*seen)[p->info.sid()]->dump();
      }
    std::this_thread::sleep_for(33ms);
  }
}

TEST(SinglePeerConnection, TheJoinUrlCarriesTheJoinRequestWithTheFirstOffer) {
  SignalOptions o;
  o.auto_subscribe = false;
  o.adaptive_stream = true;
  livekit::SessionDescription offer;
  offer.set_type("offer");
  offer.set_sdp(std::string(6000, 'x') + "\r\na=mid:0\r\n");  // several kB, as a real offer is
  struct Case {
    std::string server, path;
  };
  // The cases cover the default port (443 for wss), http turned into ws with the base path kept,
  // and a path already ending in /rtc, which must not become /rtc/rtc/v1.
  for (const auto& c : std::vector<Case>{{"wss://example.test", "wss://example.test:443/rtc/v1?"},
                                         {"http://127.0.0.1:7880/base/", "ws://127.0.0.1:7880/base/rtc/v1?"},
                                         {"ws://[::1]:7880/rtc", "ws://[::1]:7880/rtc/v1?"}}) {
    auto url = build_rtc_v1_url(c.server, "tok en", o, offer);
    ASSERT_TRUE(url) << c.server;
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. The space in the token must come out as %20.
    EXPECT_EQ(url->rfind(c.path + "access_token=tok%20en&join_request=", 0), 0u) << *url;
    EXPECT_LT(url->size(), 2000u) << "the offer travels compressed";
    // 13 is the length of "join_request="; the parameter is the last one, so the rest of the URL
    // is its value.
    auto jr = read_join_request(url->substr(url->find("join_request=") + 13));
    ASSERT_TRUE(jr) << c.server;
    EXPECT_EQ(jr->client_info().sdk(), livekit::ClientInfo_SDK_CPP);
    EXPECT_EQ(jr->client_info().protocol(), kSignalProtocolVersion);
    EXPECT_FALSE(jr->connection_settings().auto_subscribe());
    EXPECT_TRUE(jr->connection_settings().adaptive_stream());
    EXPECT_EQ(jr->publisher_offer().sdp(), offer.sdp());
    EXPECT_EQ(jr->publisher_offer().type(), "offer");
  }
  // A resume passes a participant sid and no offer; the request must then say reconnect and name
  // that sid.
  auto resume = build_rtc_v1_url("ws://h:1", "t", o, std::nullopt, "PA_me");
  ASSERT_TRUE(resume);
  auto rjr = read_join_request(resume->substr(resume->find("join_request=") + 13));
  ASSERT_TRUE(rjr);
  EXPECT_FALSE(rjr->has_publisher_offer());
  EXPECT_TRUE(rjr->reconnect());
  EXPECT_EQ(rjr->participant_sid(), "PA_me");
  // A server URL that already has a query is refused instead of being extended.
  EXPECT_FALSE(build_rtc_v1_url("ws://h:1?x=1", "t", o, std::nullopt));
  for (const char* bad : {"bm90IGEgam9pbiByZXF1ZXN0", "%zz", "abc%4"}) EXPECT_FALSE(read_join_request(bad)) << bad;
}

TEST(SinglePeerConnection, TwoEnginesSendVideoAndDataBothWaysOnOneConnectionEach) {
  test::LogCapture logs(logging::LevelFilter::debug);
  SfuServer sfu;
  auto alice = join(sfu, "alice", "single-pc-room");
  auto bob = join(sfu, "bob", "single-pc-room");
  for (auto* j : {&alice, &bob}) {
    auto s = j->engine.session();
    ASSERT_TRUE(s->single_pc_mode());
    EXPECT_FALSE(s->subscriber_connected()) << "no subscriber connection in this mode";
    EXPECT_TRUE(s->publisher_connected()) << "the join waits for the one connection";
  }

  // Alice publishes four videos, one more than the receive-only video
  // sections of Bob's first offer: the server asks Bob for one more section.
  // Bob publishes one back.
  auto a1 = publish(alice, "alice-one", 320, 180);
  auto a2 = publish(alice, "alice-two", 160, 96);
  auto a3 = publish(alice, "alice-three", 192, 108);
  auto a4 = publish(alice, "alice-four", 128, 72);
  auto b1 = publish(bob, "bob-one", 240, 136);
  std::map<std::string, Received> at_bob, at_alice;
  // Both directions run at once. The two calls share no state: each takes from its own receiver's
  // events, pushes its own publications and fills its own map, which is read only after the join.
  std::thread t([&] { receive(alice, {&b1}, at_alice); });
  receive(bob, {&a1, &a2, &a3, &a4}, at_bob);
  t.join();
  for (auto* p : {&a1, &a2, &a3, &a4}) {
    auto& r = at_bob[p->info.sid()];
    ASSERT_TRUE(r.track) << "no track at bob for " << p->info.sid();
    EXPECT_EQ(r.track_id, p->info.sid());
    EXPECT_GE(r.frames, 5) << p->info.sid() << " at " << p->width << "x" << p->height << " got " << r.sizes
                           << " on mid " << r.track->transceiver.mid().value_or("?");
  }
  ASSERT_TRUE(at_alice[b1.info.sid()].track) << "no track at alice";
  EXPECT_GE(at_alice[b1.info.sid()].frames, 5);
  // Works because receive adds entries only for the sids it was told to expect, and bob's own was
  // not among them.
  EXPECT_FALSE(at_bob.count(b1.info.sid())) << "bob got his own track";

  // Data both ways on the same connection, stamped with the sender.
  for (auto [from, to] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
    for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) {
      livekit::DataPacket packet;
      // Sender and kind make each text unique, so the surplus copies of a lossy packet that stay
      // queued cannot satisfy a later round.
      std::string text = from->sid + (kind == DataPacketKind::Reliable ? " reliable" : " lossy");
      packet.mutable_user()->set_payload(text);
      // Lossy packets may be lost in principle: send a few.
      for (int i = 0; i < (kind == DataPacketKind::Lossy ? 5 : 1); ++i) {
        auto sent = runtime().block_on(from->engine.publish_data(packet, kind));
        ASSERT_TRUE(sent) << sent.error().display();
      }
      auto got = to->events->take_if<ev::Data>(10s, [&](const ev::Data& d) { return d.payload == text; });
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got->participant_sid, from->sid);
      EXPECT_EQ(got->kind, kind);
    }
  }

  // Data-track frames too: the server opens its "_data_track" channel on the
  // receiver's one connection. Alice publishes a track and bob subscribes.
  auto alice_session = alice.engine.session();
  ASSERT_TRUE(runtime().block_on(alice_session->ensure_data_track_connected()));
  livekit::SignalRequest publish;
  // The handle is the test's own choice; the frames pushed below must carry the same 3 in their
  // header.
  publish.mutable_publish_data_track_request()->set_pub_handle(3);
  publish.mutable_publish_data_track_request()->set_name("single-pc track");
  ASSERT_TRUE(runtime().block_on(alice.engine.send_request(publish)));
  // Must be awaited before subscribing, since the response holds the sid that bob's subscription
  // names.
  auto published = alice.events->take_if<ev::LocalDataTrackInput>(10s, [](const ev::LocalDataTrackInput& in) {
    return std::holds_alternative<livekit::PublishDataTrackResponse>(in.input);
  });
  ASSERT_TRUE(published);
  livekit::SignalRequest subscribe;
  auto* update = subscribe.mutable_update_data_subscription()->add_updates();
  update->set_track_sid(std::get<livekit::PublishDataTrackResponse>(published->input).info().sid());
  update->set_subscribe(true);
  ASSERT_TRUE(runtime().block_on(bob.engine.send_request(subscribe)));
  auto handles = bob.events->take_if<ev::RemoteDataTrackInput>(10s, [](const ev::RemoteDataTrackInput& in) {
    return std::holds_alternative<livekit::DataTrackSubscriberHandles>(in.input);
  });
  ASSERT_TRUE(handles);
  const auto& table = std::get<livekit::DataTrackSubscriberHandles>(handles->input).sub_handles();
  ASSERT_EQ(table.size(), 1u);
  // The table's key is the handle that bob's frames will carry. With one subscription there is one
  // entry, so the first is the right one.
  const uint32_t sub_handle = table.begin()->first;
  // One-packet frames: version 1, last of its frame, the handle; the server
  // rewrites the handle to bob's. The channel never retransmits, so a few go.
  auto track_packet = [](uint32_t handle, const std::string& payload) {
    // Eight header bytes, the handle high byte first: 3 gives 0, 3 and 258 gives 1, 2. Only its
    // low 16 bits fit. The brace list keeps the zero bytes, which a C string would end at.
    std::string p = {char(1), char(1), char(handle >> 8), char(handle & 0xFF), 0, 0, 0, 0};
    return p + payload;
  };
  std::set<std::string> frames;
  for (int i = 0; i < 5; ++i) {
    std::string bytes = "single-pc frame " + std::to_string(i);
    // Stores what bob should get, the frame under his handle, while the next line sends the same
    // payload under alice's.
    frames.insert(track_packet(sub_handle, bytes));
    alice_session->push_data_track_frame(data_track::Frame{data_track::make_packet(track_packet(3, bytes))});
    std::this_thread::sleep_for(50ms);  // a newer frame would replace one still queued
  }
  auto track_frame = bob.events->take_if<ev::RemoteDataTrackInput>(10s, [](const ev::RemoteDataTrackInput& in) {
    return std::holds_alternative<data_track::ReceivedPacket>(in.input);
  });
  ASSERT_TRUE(track_frame) << "no data-track frame at bob";
  // Compares the whole packet, so the handle must be rewritten and everything else arrive
  // unchanged. Any one of the five is enough.
  EXPECT_TRUE(frames.count(std::get<data_track::ReceivedPacket>(track_frame->input).bytes));

  runtime().block_on(alice.engine.close());
  runtime().block_on(bob.engine.close());
}

TEST(SinglePeerConnection, ADroppedSignalConnectionResumesAtTheSamePathAndDataFlowsAgain) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "resume-room");
  auto bob = join(sfu, "bob", "resume-room");
  // Taken before the drop, to tell a resume, which keeps the session, from a restart, which would
  // replace it.
  auto session = alice.engine.session();
  ASSERT_EQ(sfu.admin("drop-signal", {{"identity", "alice"}}), 200);
  ASSERT_TRUE(alice.events->take<ev::Resumed>(20s)) << "no resume";
  EXPECT_EQ(alice.engine.session(), session) << "resumed, not restarted";
  EXPECT_TRUE(session->single_pc_mode());
  livekit::DataPacket packet;
  packet.mutable_user()->set_payload("after the resume");
  ASSERT_TRUE(runtime().block_on(alice.engine.publish_data(packet, DataPacketKind::Reliable)));
  auto got = bob.events->take_if<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "after the resume"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->participant_sid, alice.sid);
  runtime().block_on(alice.engine.close());
  runtime().block_on(bob.engine.close());
}

// What a hostile or broken server may send on the one connection: an offer
// the client never asked for, and answers whose audio sections say a maximum
// packet time not above the codec's minimum, which the engine could parse but
// not write out again without ending the process.
TEST(SinglePeerConnection, AnUnaskedOfferAndAnInconsistentAnswerFromTheServerLeaveTheSessionWorking) {
  SfuServer sfu;
  tavix::test::LogCapture log;
  auto alice = join(sfu, "alice", "hostile-room");
  auto bob = join(sfu, "bob", "hostile-room");
  auto session = alice.engine.session();
  // Each call needs a payload not used before, so that the match proves this very packet arrived.
  auto data_reaches_bob = [&](const std::string& payload) {
    livekit::DataPacket packet;
    packet.mutable_user()->set_payload(payload);
    if (!runtime().block_on(alice.engine.publish_data(packet, DataPacketKind::Reliable))) return false;
    return bool(bob.events->take_if<ev::Data>(10s, [&](const ev::Data& d) { return d.payload == payload; }));
  };

  ASSERT_EQ(sfu.admin("send-offer", {{"identity", "alice"}}), 200);
  bool ignored = false;
  // Polls for up to 5 s (500 times 10 ms), because the admin call may return before the client has
  // handled the offer.
  for (int i = 0; i < 500 && !ignored; ++i, std::this_thread::sleep_for(10ms))
    ignored = log.contains("received unexpected offer in single PC mode, ignoring");
  EXPECT_TRUE(ignored);
  EXPECT_FALSE(session->is_closed());
  EXPECT_TRUE(data_reaches_bob("after the offer"));

  // The answers to the resume's ICE restart carry the inconsistent line.
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"answerAudioLines", "a=maxptime:10"}}), 200);
  ASSERT_EQ(sfu.admin("drop-signal", {{"identity", "alice"}}), 200);
  ASSERT_TRUE(alice.events->take<ev::Resumed>(20s)) << "no resume";
  EXPECT_EQ(alice.engine.session(), session);
  auto applied = RtcSessionTestAccess::publisher_transport(*session).pc().current_remote_description();
  ASSERT_TRUE(applied);
  const std::string text = applied->stringify();  // would end the process with the line kept
  // Shows that the case was really set up: with a minimum of 10 in the answer, a maximum of 10 is
  // not above it. Without this, the next check could pass on an answer that never held the
  // conflict.
  EXPECT_NE(text.find("minptime=10"), std::string::npos) << "the answer's audio sections say their minimum";
  EXPECT_EQ(text.find("a=maxptime:10"), std::string::npos);
  EXPECT_TRUE(data_reaches_bob("after the restart"));
  runtime().block_on(alice.engine.close());
  runtime().block_on(bob.engine.close());
}

TEST(SinglePeerConnection, AServerWithoutThePathIsJoinedWithTwoConnections) {
  SfuServer sfu;
  // Must come before the joins, as the path is chosen while connecting. Alice asks for one
  // connection and is refused; bob asks for two from the start.
  ASSERT_EQ(sfu.admin("faults", {{"refuseSinglePc", true}}), 200);
  auto alice = join(sfu, "alice", "fallback-room");
  auto bob = join(sfu, "bob", "fallback-room", false);
  auto s = alice.engine.session();
  EXPECT_FALSE(s->single_pc_mode());
  // The early publisher stays the publisher; its receive-only sections stay
  // unused; the subscriber connection carries what alice receives.
  auto b1 = publish(bob, "bob-one", 240, 136);
  std::optional<ev::MediaTrack> remote;
  auto seen = std::make_shared<SizeSink::Seen>();
  std::unique_ptr<lf::VideoSinkList> sinks;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The same push and count loop as receive, written out here because that one finds tracks by
  // mid, which yields no sid with two connections.
  while (std::chrono::steady_clock::now() < deadline && seen->of(240, 136) < 5) {
    b1.push();
    // Once a track is held, no further event is taken, so the sink is attached exactly once.
    if (!remote && (remote = alice.events->take<ev::MediaTrack>(0ms))) {
      sinks = std::make_unique<lf::VideoSinkList>(remote->track.video()->handle().shared());
      sinks->add_sink(lf::new_native_video_sink(std::make_unique<SizeSink>(seen)));
    }
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(remote);
  EXPECT_GE(seen->of(240, 136), 5);
  EXPECT_TRUE(s->subscriber_connected());
  EXPECT_FALSE(runtime().block_on(s->track_id_for_mid(*remote->transceiver.mid())))
      << "two connections name no section";
  // Alice can still publish on her early publisher.
  auto a1 = publish(alice, "alice-one", 160, 90);
  // The sid comes from the server's answer, so its prefix shows that the publication was accepted;
  // publish would have thrown on a refusal or when no sender could be made.
  EXPECT_EQ(a1.info.sid().rfind("TR_", 0), 0u);
  sinks.reset();
  runtime().block_on(alice.engine.close());
  runtime().block_on(bob.engine.close());
}

}  // namespace
}  // namespace tavix::rtc_engine
