// One engine as a subscriber that decrypts what it receives, driven by the
// browser interop test over its standard streams.
//
//   tavix_e2ee_engine_peer URL TOKEN KEY_HEX [publish]
//
// Every remote video track gets a frame cryptor (receiver side, shared key
// KEY_HEX as raw material) and a sink that counts decoded frames. With
// "publish" it also publishes an encrypted 320x180 VP8 track (sender-side
// cryptor, same key) fed at 30 fps. Prints one JSON object a line:
// {"event":"joined"}, {"event":"published","sid"}, {"event":"track"},
// {"event":"state","state":N} at each cryptor state change, and
// {"event":"frames","decoded":N} every half second. Quits on "quit" or at
// the end of its input.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/e2ee/frame_cryptor.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/video_frame.hpp"
#include "rtc/native/video_frame_buffer.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "rtc/rtc_engine/rtc_session.hpp"

namespace {

using namespace tavix;
using namespace tavix::rtc_engine;
namespace lf = livekit_ffi;

// Joins a session and keeps three activities going: the pump task, which ties a cryptor and a
// counting sink to each incoming video track, a ticker thread, which feeds frames and reports the
// count, and the main thread, which waits on standard input. They meet in g_decoded, g_tracks and
// the output lock. Shutdown runs in a fixed order: stop and join the ticker, drop the received
// tracks, drop the sender's cryptor, then close the engine.
std::mutex g_out_mutex;
// One running total over all remote tracks; it is never reset, so each report is cumulative.
std::atomic<int> g_decoded{0};

// The lock is held from formatting to flush, so lines from different threads cannot interleave.
// The flush matters because stdout into a pipe is block-buffered and the reader would otherwise
// wait.
void emit(const nlohmann::json& j) {
  std::lock_guard lock(g_out_mutex);
  const std::string line = j.dump();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct CountingSink : lf::VideoSinkWrapper {
  void on_frame(std::unique_ptr<lf::VideoFrame>) override { ++g_decoded; }
};

struct StateLine : lf::RtcFrameCryptorObserverWrapper {
  void on_frame_cryption_state_change(std::string participant_id, uint32_t state) override {
    emit({{"event", "state"}, {"participant", participant_id}, {"state", state}});
  }
};

// Members are destroyed in reverse order, so the sinks go before the cryptor.
struct Subscribed {
  std::shared_ptr<lf::FrameCryptor> cryptor;
  std::unique_ptr<lf::VideoSinkList> sinks;
};

std::mutex g_tracks_mutex;
std::vector<Subscribed> g_tracks;

// Runs until the channel yields nothing or a Disconnected event arrives. Neither ends the process,
// which still waits for its input.
Task<void> pump(std::shared_ptr<EngineEventChannel> events, std::shared_ptr<lf::KeyProvider> keys) {
  while (auto e = co_await events->receive()) {
    std::visit(
        [](auto& v) {
          // Only events whose reply takes no argument are answered here. This comes before the
          // kind is checked, so an audio track skipped below still gets its reply.
          if constexpr (requires { v.tx.reply(); }) v.tx.reply();
        },
        *e);
    if (auto* media = std::get_if<ev::MediaTrack>(&*e)) {
      if (!media->track.is_video()) continue;
      Subscribed s;
      // Key index 0 is the slot main fills with set_shared_key.
      s.cryptor = lf::new_frame_cryptor_for_rtp_receiver(LkRuntime::get()->factory().handle().deref(), "remote", 0,
                                                         *keys, media->transceiver.receiver().handle().deref());
      // Registered before enabling, so a state change that enabling causes already has its
      // observer.
      s.cryptor->register_observer(std::make_unique<StateLine>());
      s.cryptor->set_enabled(true);
      s.sinks = std::make_unique<lf::VideoSinkList>(media->track.video()->handle().shared());
      s.sinks->add_sink(lf::new_native_video_sink(std::make_unique<CountingSink>()));
      {
        std::lock_guard lock(g_tracks_mutex);
        // Without this move the cryptor and sinks would be destroyed at the end of this iteration.
        // The lock is needed because main clears the list from its own thread.
        g_tracks.push_back(std::move(s));
      }
      emit({{"event", "track"}});
    } else if (std::holds_alternative<ev::Disconnected>(*e)) {
      break;
    }
  }
}

// The engine's create_sender, its result kept in `out`: the result has no
// empty state, which block_on needs.
Task<void> create_sender_into(std::optional<EngineResult<tavix::rtc::RtpTransceiver>>* out, RtcEngine engine,
                              tavix::rtc::MediaStreamTrack track,
                              std::vector<tavix::rtc::RtpEncodingParameters> encodings) {
  SenderOptions options{.source = livekit::CAMERA};
  auto created = co_await engine.create_sender(std::move(track), options, std::move(encodings));
  out->emplace(std::move(created));
}

// "0aff" gives {10, 255}. An odd last digit is dropped, so "abc" gives {0xab}, and empty input
// gives no bytes. stoi throws on a pair that does not start as a number.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::unique_ptr<lf::VideoFrame> frame(uint32_t width, uint32_t height, uint8_t luma, int64_t timestamp_us) {
  auto buffer = lf::new_i420_buffer(width, height);
  // Fills stride times rows rather than width times rows, since a row may be padded.
  std::fill_n(buffer->mutable_data_y(), std::size_t{buffer->stride_y()} * height, luma);
  std::fill_n(buffer->mutable_data_u(), std::size_t{buffer->stride_u()} * buffer->chroma_height(), uint8_t(90));
  std::fill_n(buffer->mutable_data_v(), std::size_t{buffer->stride_v()} * buffer->chroma_height(), uint8_t(160));
  auto builder = lf::new_video_frame_builder();
  builder->set_video_frame_buffer(*buffer->as_buffer());
  builder->set_timestamp_us(timestamp_us);
  return builder->build();
}

}  // namespace

// Exit codes: 2 for bad usage, 1 when connecting or publishing fails, 0 after an orderly close.
int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s URL TOKEN KEY_HEX [publish]\n", argv[0]);
    return 2;
  }
  // Any other fourth argument is accepted and leaves the peer a plain subscriber.
  const bool publish = argc == 5 && std::string(argv[4]) == "publish";
  auto provider = std::make_shared<e2ee::KeyProvider>();
  provider->set_shared_key(0, e2ee::KeyMaterial::raw(from_hex(argv[3])));
  // Wraps the same provider, so receiving and sending cryptors share one key.
  auto keys = std::make_shared<lf::KeyProvider>(provider);

  Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1, .name = "e2ee-peer"});
  EngineOptions options;
  options.join_retries = 1;
  auto connected = rt.block_on(RtcEngine::connect(rt.executor(), argv[1], argv[2], options));
  if (!connected) {
    emit({{"event", "failed"}, {"error", connected.error().display()}});
    return 1;
  }
  auto engine = connected->engine;
  // Started before "joined" is printed, so a reader should not rely on that line coming first.
  rt.spawn("e2ee-peer-events", pump(connected->events, keys));
  emit({{"event", "joined"}});

  constexpr uint32_t kWidth = 320, kHeight = 180;
  std::shared_ptr<lf::VideoTrackSource> source;
  std::shared_ptr<lf::FrameCryptor> sender_cryptor;
  if (publish) {
    auto& factory = LkRuntime::get()->factory().handle().deref();
    source = lf::new_video_track_source({kWidth, kHeight}, false);
    auto track = lf::create_video_track(factory, "e2ee-camera", source);
    livekit::AddTrackRequest request;
    // The request carries the id of the very track later given to create_sender.
    request.set_cid(track->id());
    request.set_name("e2ee-camera");
    request.set_type(livekit::VIDEO);
    request.set_width(kWidth);
    request.set_height(kHeight);
    request.set_source(livekit::CAMERA);
    // Only declares the encryption; the cryptor attached below does the work.
    request.set_encryption(livekit::Encryption_Type_GCM);
    auto info = rt.block_on(engine.add_track(request));
    if (!info) {
      emit({{"event", "failed"}, {"error", info.error().display()}});
      return 1;
    }
    tavix::rtc::RtpEncodingParameters encoding;
    encoding.max_bitrate = 800'000;
    encoding.max_framerate = 30;
    tavix::rtc::MediaStreamTrack local{tavix::rtc::RtcVideoTrack(tavix::rtc::SharedHandle<lf::VideoTrack>(track))};
    std::optional<EngineResult<tavix::rtc::RtpTransceiver>> transceiver;
    rt.block_on(create_sender_into(&transceiver, engine, local, {encoding}));
    // Tests the result inside the optional, which the finished task has always filled.
    if (!*transceiver) {
      emit({{"event", "failed"}, {"error", transceiver->error().display()}});
      return 1;
    }
    sender_cryptor = lf::new_frame_cryptor_for_rtp_sender(factory, "native", 0, *keys,
                                                          (*transceiver)->sender().handle().deref());
    sender_cryptor->register_observer(std::make_unique<StateLine>());
    // Enabled before negotiation is requested and before the ticker starts, so the source's first
    // frame finds the cryptor on.
    sender_cryptor->set_enabled(true);
    engine.publisher_negotiation_needed();
    emit({{"event", "published"}, {"sid", info->sid()}});
  }

  std::atomic<bool> done{false};
  std::thread ticker([&] {
    // Capture time in microseconds, advanced by a fixed 33'333 a turn however long the sleep
    // really took.
    int64_t ts = 1'000'000;
    int n = 0;
    auto next_report = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      // Luma climbs from 40 to 189 and wraps: n = 149 gives 189, n = 150 gives 40 again. Without
      // "publish" the source is null and the loop only reports.
      if (source) source->on_captured_frame(*frame(kWidth, kHeight, static_cast<uint8_t>(40 + (n++ % 150)), ts), {});
      ts += 33'333;
      if (std::chrono::steady_clock::now() >= next_report) {
        // Steps from the planned time, not from now, so late wake-ups do not add up. The first
        // report comes on the first turn.
        next_report += std::chrono::milliseconds(500);
        emit({{"event", "frames"}, {"decoded", g_decoded.load()}});
      }
    }
  });
  for (std::string line; std::getline(std::cin, line);) {
    // Matches "quit" anywhere in the line, so {"cmd":"quit"} works too.
    if (line.find("quit") != std::string::npos) break;
  }
  done = true;
  // The ticker uses source and done by reference, so it must end before main's locals go; after
  // this no more "frames" lines appear.
  ticker.join();
  {
    // The pump task may still be adding a track at this point.
    std::lock_guard lock(g_tracks_mutex);
    g_tracks.clear();
  }
  // Does nothing when the peer did not publish.
  sender_cryptor.reset();
  rt.block_on(engine.close());
  emit({{"event", "closed"}});
  return 0;
}
