// A video source published over one in-process peer connection arrives as
// decoded frames in the remote stream of the other (loopback).
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <algorithm>

#include "rtc/native/data_channel.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/webrtc.hpp"
#include "rtc/bindings/video_stream.hpp"
#include "rtc/native/video_track_source.hpp"

namespace lf = livekit_ffi;
using namespace std::chrono_literals;

namespace {

// Upper limit for each single wait, both in Inbox::pop and in wait(); a healthy run returns much
// sooner.
constexpr auto kWait = 10s;

std::string thread_name() {
  // Linux thread names take at most 16 bytes with the terminator, so 32 is ample. The zeroed array
  // yields an empty string if nothing is written.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A small blocking queue for events that arrive on engine threads.
template <class T>
class Inbox {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  // Hands items out in arrival order and returns nullopt when the limit passes. The predicate is
  // checked before sleeping, so an item pushed earlier is found at once and a spurious wake-up
  // goes back to waiting.
  std::optional<T> pop(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// Turns engine callbacks into items that the test thread can wait for. candidate_sink is called
// without a lock, so it must be set before negotiation starts; while it is empty, candidates are
// dropped.
struct Observer : lf::PeerConnectionObserverWrapper {
  std::function<void(std::shared_ptr<lf::IceCandidate>)> candidate_sink;
  Inbox<std::shared_ptr<lf::DataChannel>> channels;
  Inbox<std::shared_ptr<lf::RtpTransceiver>> tracks;
  Inbox<int32_t> connection_states;
  Inbox<std::string> event_threads;
  // Not owned: the flag, when set, must outlive the observer, because the destructor writes to it.
  std::atomic<bool>* released = nullptr;

  ~Observer() override {
    if (released) *released = true;
  }
  void on_ice_candidate(std::shared_ptr<lf::IceCandidate> candidate) override {
    event_threads.push(thread_name());
    if (candidate_sink) candidate_sink(std::move(candidate));
  }
  void on_data_channel(std::shared_ptr<lf::DataChannel> channel) override { channels.push(std::move(channel)); }
  void on_track(std::shared_ptr<lf::RtpTransceiver> transceiver) override { tracks.push(std::move(transceiver)); }
  void on_connection_change(int32_t state) override { connection_states.push(state); }
};

// Completion context: the result, or the release when the engine drops it.
struct Completion : lf::PeerContext {
  std::promise<std::pair<lf::RtcError, std::unique_ptr<lf::SessionDescription>>> result;
  std::string thread;
  // Set before the promise is fulfilled. Without it the destructor would set the promise a second
  // time, which throws, and a throw from a destructor ends the process.
  bool completed = false;
  // A context dropped without a callback still makes the future ready, with error 10 "released",
  // so the waiting test fails at once instead of sitting out the full timeout.
  ~Completion() override {
    if (!completed) result.set_value({lf::RtcError{10, "released"}, nullptr});
  }
};

// The cast is unchecked. It holds because run() and trickle() create their contexts as Completion.
// The returned pointer is borrowed; the unique_ptr still owns the object.
Completion* as_completion(std::unique_ptr<lf::PeerContext>& context) { return static_cast<Completion*>(context.get()); }

// The callback owns the context, which is destroyed on return. The result survives because the
// future shares the promise's state. A default RtcError stands for success.
void sdp_success(std::unique_ptr<lf::PeerContext> context, std::unique_ptr<lf::SessionDescription> sdp) {
  auto* c = as_completion(context);
  c->completed = true;
  c->result.set_value({lf::RtcError{}, std::move(sdp)});
}
void sdp_error(std::unique_ptr<lf::PeerContext> context, lf::RtcError error) {
  auto* c = as_completion(context);
  c->completed = true;
  c->result.set_value({std::move(error), nullptr});
}
// Setting a description or adding a candidate has one callback for both outcomes. It forwards to
// sdp_error, so success also arrives there, as an error whose ok() is true, with no description.
void sdp_complete(std::unique_ptr<lf::PeerContext> context, lf::RtcError error) { sdp_error(std::move(context), error); }

using Outcome = std::pair<lf::RtcError, std::unique_ptr<lf::SessionDescription>>;

// A timeout becomes error 99, so callers check one kind of result. The engine may still complete
// the context later; the promise keeps its own state and does not need this future.
Outcome wait(std::future<Outcome>& future) {
  if (future.wait_for(kWait) != std::future_status::ready) return {lf::RtcError{99, "timed out"}, nullptr};
  return future.get();
}

template <class Start>
Outcome run(Start start) {
  auto context = std::make_unique<Completion>();
  // The future has to be taken first, since the next line gives the context away and it may be
  // completed and destroyed before start returns.
  auto future = context->result.get_future();
  start(std::move(context));
  return wait(future);
}

struct Peer {
  std::shared_ptr<lf::PeerConnection> pc;
  // Borrowed: make_peer gives ownership to create_peer_connection. The test reads it only before
  // closing the connections.
  Observer* observer = nullptr;
};

Peer make_peer(lf::PeerConnectionFactory& factory) {
  auto observer = std::make_unique<Observer>();
  Peer peer;
  peer.observer = observer.get();
  auto pc = factory.create_peer_connection(lf::RtcConfiguration{}, std::move(observer));
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so compile
  // only in void functions.
  EXPECT_TRUE(pc.has_value());
  peer.pc = *pc;
  return peer;
}

// Offer/answer with trickled candidates between `a` and `b`.
void negotiate(Peer& a, Peer& b) {
  auto offer = run([&](auto ctx) { a.pc->create_offer({}, std::move(ctx), sdp_success, sdp_error); });
  ASSERT_TRUE(offer.first.ok()) << offer.first.message;
  // The text is taken now because the next step moves the description into a's connection. b then
  // gets its own object, parsed from this text.
  auto offer_text = offer.second->stringify();
  ASSERT_TRUE(run([&](auto ctx) { a.pc->set_local_description(std::move(offer.second), std::move(ctx), sdp_complete); })
                  .first.ok());
  auto remote_offer = lf::create_session_description(0, offer_text);
  ASSERT_TRUE(remote_offer.has_value());
  ASSERT_TRUE(
      run([&](auto ctx) { b.pc->set_remote_description(std::move(*remote_offer), std::move(ctx), sdp_complete); })
          .first.ok());
  // An answer is made against an applied remote offer, so b must finish setting a's offer before
  // this call. Each run() blocks until its step is done, which keeps the steps in order.
  auto answer = run([&](auto ctx) { b.pc->create_answer({}, std::move(ctx), sdp_success, sdp_error); });
  ASSERT_TRUE(answer.first.ok()) << answer.first.message;
  auto answer_text = answer.second->stringify();
  ASSERT_TRUE(
      run([&](auto ctx) { b.pc->set_local_description(std::move(answer.second), std::move(ctx), sdp_complete); })
          .first.ok());
  auto remote_answer = lf::create_session_description(2, answer_text);
  ASSERT_TRUE(remote_answer.has_value());
  ASSERT_TRUE(
      run([&](auto ctx) { a.pc->set_remote_description(std::move(*remote_answer), std::move(ctx), sdp_complete); })
          .first.ok());
}

// Candidates go across as text, as they would through a signalling server.
void trickle(Peer& from, Peer& to) {
  // The lambda keeps its own shared_ptr to the receiving connection, so it does not depend on the
  // Peer reference passed in here.
  from.observer->candidate_sink = [pc = to.pc](std::shared_ptr<lf::IceCandidate> candidate) {
    auto copy = lf::create_ice_candidate(candidate->sdp_mid(), candidate->sdp_mline_index(), candidate->candidate());
    if (!copy) return;
    // No one waits for this result, but sdp_complete casts its context to Completion, so one must
    // be supplied all the same.
    auto context = std::make_unique<Completion>();
    pc->add_ice_candidate(*copy, std::move(context), sdp_complete);
  };
}

std::unique_ptr<lf::VideoFrame> grey_frame(uint32_t width, uint32_t height, uint8_t luma, int64_t timestamp_us) {
  auto buffer = lf::new_i420_buffer(width, height);
  // Fills whole strides, padding included, in one run per plane. Widening to size_t keeps the
  // product out of 32-bit arithmetic. Chroma 128 is neutral, so luma alone sets the grey level.
  std::fill_n(buffer->mutable_data_y(), std::size_t{buffer->stride_y()} * height, luma);
  std::fill_n(buffer->mutable_data_u(), std::size_t{buffer->stride_u()} * buffer->chroma_height(), uint8_t(128));
  std::fill_n(buffer->mutable_data_v(), std::size_t{buffer->stride_v()} * buffer->chroma_height(), uint8_t(128));
  auto builder = lf::new_video_frame_builder();
  builder->set_video_frame_buffer(*buffer->as_buffer());
  builder->set_timestamp_us(timestamp_us);
  return builder->build();
}

}  // namespace

TEST(VideoLoopback, PushedFramesArriveInTheRemoteStream) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  auto created = lf::create_peer_connection_factory({.allow_loopback = true});
  ASSERT_TRUE(created.has_value()) << created.error();
  auto factory = *created;
  Peer a = make_peer(*factory);
  Peer b = make_peer(*factory);
  // Both sinks must be in place before negotiate(), because setting a local description starts
  // candidate gathering and a candidate without a sink would be lost.
  trickle(a, b);
  trickle(b, a);

  auto source = lf::new_video_track_source({kWidth, kHeight}, false);
  auto track = lf::create_video_track(*factory, "camera", source);
  lf::RtpTransceiverInit init;
  init.direction = static_cast<int32_t>(lf::RtpTransceiverDirection::SendOnly);
  init.stream_ids = {"stream-1"};
  // The transceiver has to exist before the offer is created; otherwise the offer would have no
  // video section and b would see no track.
  ASSERT_TRUE(a.pc->add_transceiver(lf::video_to_media(track), init).has_value());
  negotiate(a, b);

  auto remote = b.observer->tracks.pop();
  ASSERT_TRUE(remote.has_value());
  auto remote_track = lf::media_to_video((*remote)->receiver()->track());
  ASSERT_NE(remote_track, nullptr);
  ASSERT_EQ(remote_track->kind(), "video");

  // Declared before the stream because the wake-up callback refers to these locals; they are thus
  // destroyed after it, even when an ASSERT leaves the test early.
  std::mutex mutex;
  std::condition_variable cv;
  int wakeups = 0;
  auto stream = std::make_unique<tavix::rtc::NativeVideoStream>(
      tavix::rtc::RtcVideoTrack(tavix::rtc::SharedHandle<lf::VideoTrack>(remote_track)), 8);

  // Push bright frames at 30 fps until a few decoded ones came out. The
  // size is small enough that the encoder's start bitrate never makes it
  // scale the picture down.
  std::optional<tavix::rtc::VideoFrame> received;
  int full_size = 0, bright = 0, pushed = 0;
  std::string last_size;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Capture time in microseconds. Steps of 33,333 are one thirtieth of a second and match the 33
  // ms pauses in the loop.
  int64_t ts = 1'000'000;
  while (std::chrono::steady_clock::now() < deadline && full_size < 5) {
    source->on_captured_frame(*grey_frame(kWidth, kHeight, 200, ts), {});
    ts += 33'333;
    ++pushed;
    // Each pass pushes one frame and takes at most one. The callback may run on another thread, so
    // it takes the mutex before touching the counter.
    auto poll = stream->poll([&] {
      std::lock_guard lock(mutex);
      ++wakeups;
      cv.notify_all();
    });
    ASSERT_FALSE(poll.ended);
    if (!poll.frame) {
      std::unique_lock lock(mutex);
      // There is no predicate: a wake-up missed before this point costs at most 33 ms, and an
      // early one only makes the next push come sooner. The pause also keeps up the frame rate
      // while nothing has been decoded.
      cv.wait_for(lock, 33ms);
      continue;
    }
    auto& frame = *poll.frame;
    ASSERT_FALSE(frame.buffer.empty());
    auto i420 = frame.buffer.get()->to_i420();
    if (frame.buffer.get()->width() == kWidth && frame.buffer.get()->height() == kHeight) ++full_size;
    last_size = std::to_string(frame.buffer.get()->width()) + "x" + std::to_string(frame.buffer.get()->height());
    // The picture survives the codec: mid-frame luma close to what was sent.
    const uint8_t luma = i420->data_y()[(i420->height() / 2) * i420->stride_y() + i420->width() / 2];
    // Accepts 186 to 214, that is 14 either side of the 200 sent, to leave room for coding loss.
    // Frames of another size count here too, but not in full_size.
    if (luma > 185 && luma < 215) ++bright;
    EXPECT_EQ(frame.rotation, 0);
    EXPECT_NE(frame.rtp_timestamp, 0u);
    std::this_thread::sleep_for(33ms);
  }
  // The loop also ends at the deadline, so the count is checked again here; the message shows
  // whether frames were missing or arrived in another size.
  EXPECT_GE(full_size, 5) << "pushed " << pushed << ", last " << last_size;
  EXPECT_GE(bright, 5);

  // The stream goes first, while its track's connection is still open and the mutex and condition
  // variable used by its callback still exist.
  stream.reset();
  a.pc->close();
  b.pc->close();
}
