#pragma once
// Window and system audio that travels with a share.
//
// A scope (the system, or one program's process tree) is captured once and
// published once as "tavix-window-audio-system" or
// "tavix-window-audio-process-<pid>" at 128 kbit/s, however many shares use
// it. The session's scope registry decides which scopes are live; the
// actions it answers are carried out here under the session's share-audio
// lock: a publish starts the capture, the native source, the delivery task
// and the track (10 s for the room to answer); an unpublish takes the track
// down (2 s) and stops the capture. Failures end in the shares' `available`
// and `error`, which the pages read as the share audio state.
//
// Log lines begin with "audio: " under "desktop_lib::transport::audio".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "media/audio/screen_audio_framer.hpp"
#include "rtc/bindings/audio_source.hpp"
#include "rtc/room/room.hpp"
#include "session/state/screen_audio_scopes.hpp"
#include "session/state/session_state.hpp"

namespace tavix::platform::pulse_audio {
class AppAudioCapture;
}

namespace tavix::audio {

using session::ScreenAudioAction;
using session::ScreenAudioScope;
using session::ScreenAudioScopes;

using ScreenAudioErrorHandler = std::function<void(const std::string& text)>;

// A running capture of one scope: what it records goes through its framer
// into the framer's queue.
class ScreenAudioSource {
 public:
  explicit ScreenAudioSource(ScreenAudioScope scope, Executor executor);
  virtual ~ScreenAudioSource() = default;
  ScreenAudioSource(const ScreenAudioSource&) = delete;
  ScreenAudioSource& operator=(const ScreenAudioSource&) = delete;

  const ScreenAudioScope& scope() const { return scope_; }
  ScreenAudioFramer& framer() { return *framer_; }
  const std::shared_ptr<ScreenAudioFrameQueue>& queue() const { return framer_->queue(); }
  // Closes the queue and ends the capture; a second call does nothing.
  virtual Result<void> stop();
  // The capture ended on an error nobody asked for.
  virtual bool failed() const { return false; }

 private:
  ScreenAudioScope scope_;
  std::shared_ptr<ScreenAudioFramer> framer_;
};

// The sound server's capture of the scope (the platform layer), feeding a
// new framer. Errors as the platform capture's.
Result<std::shared_ptr<ScreenAudioSource>> start_capture(ScreenAudioScope scope, ScreenAudioErrorHandler on_error,
                                                         Executor executor);

// ---- delivery ----------------------------------------------------------------------------------

enum class ScreenAudioVerdict { NoFrames, Silence, Audio };
std::string_view screen_audio_verdict_name(ScreenAudioVerdict verdict);

struct DeliveryWindow {
  uint64_t frames = 0;
  uint64_t audible = 0;  // peak of 64 or more
  uint64_t delivery_failures = 0;
  uint16_t peak = 0;  // 0 to 32768
};

struct DeliveryReportState {
  std::string scope;  // the scope word
  uint64_t last_dropped = 0;
  std::optional<ScreenAudioVerdict> last_verdict;
};

struct DeliveryReport {
  bool info = false;  // else debug
  ScreenAudioVerdict verdict = ScreenAudioVerdict::NoFrames;
  std::string line;
};

// Builds the report line and moves the state on (dropped total, verdict).
DeliveryReport format_screen_audio_report(DeliveryReportState& state, const DeliveryWindow& window,
                                          const QueueSnapshot& queue, std::chrono::nanoseconds window_length,
                                          bool final_report);
// The peak magnitude of a frame; -32768 counts 32768.
uint16_t frame_peak(std::span<const int16_t> frame);

// Where the delivery task pushes frames; the native source in the product.
using FramePush = std::function<Task<Result<void>>(const rtc::AudioFrame& frame)>;

struct DeliveryOptions {
  std::chrono::milliseconds report_interval{5000};
};

// Takes each frame from `queue` into `push` until the queue is closed and
// empty, `cancelled` is set, or a push fails ("screen audio delivery
// failed: {}" to `on_error`, `delivery_failed` set, the queue closed). A
// report line every interval, and a final one.
Task<void> run_screen_audio_delivery(FramePush push, std::string scope_word,
                                     std::shared_ptr<ScreenAudioFrameQueue> queue, ScreenAudioErrorHandler on_error,
                                     std::shared_ptr<std::atomic<bool>> delivery_failed,
                                     std::shared_ptr<std::atomic<bool>> cancelled, DeliveryOptions options = {});

// ---- publication -------------------------------------------------------------------------------

// Everything the share-audio steps need of the application.
struct ScreenAudioContext {
  session::SessionState* session = nullptr;
  // A UI event to every window.
  std::function<void(std::string_view event, const json::OrderedJson& payload)> emit;
  Runtime* runtime = nullptr;  // null: the process runtime
  // Starts a scope's capture; empty: the sound server's (start_capture).
  std::function<Result<std::shared_ptr<ScreenAudioSource>>(ScreenAudioScope, ScreenAudioErrorHandler)> capture;
  std::chrono::milliseconds publish_limit{10000};
  std::chrono::milliseconds unpublish_limit{2000};
  DeliveryOptions delivery;

  Runtime& rt() const { return runtime ? *runtime : process_runtime(); }
};

class ScreenAudioPublication : public session::ScreenAudioPublicationRecord {
 public:
  ~ScreenAudioPublication() override;  // the local half of unpublish when never unpublished
  bool live() const override;
  bool failed() const;  // the capture or the delivery failed
  bool stopped() const { return stopped_->load(); }

  room::LocalTrack track;
  ScreenAudioScope scope;
  std::shared_ptr<ScreenAudioSource> source;
  std::shared_ptr<rtc::NativeAudioSource> native;
  room::Room room;
  std::shared_ptr<std::atomic<bool>> delivery_failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> delivery_cancelled = std::make_shared<std::atomic<bool>>(false);

  ScreenAudioPublication(room::LocalTrack track, ScreenAudioScope scope, std::shared_ptr<ScreenAudioSource> source,
                         std::shared_ptr<rtc::NativeAudioSource> native, room::Room room)
      : track(std::move(track)),
        scope(scope),
        source(std::move(source)),
        native(std::move(native)),
        room(std::move(room)) {}

  // Sets stopped; true for the first caller only.
  bool mark_stopped() { return !stopped_->exchange(true); }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

room::TrackPublishOptions screen_audio_publish_options(const ScreenAudioScope& scope);

// The room generation the actions were computed for.
struct GenerationStamp {
  session::Generation counter;
  uint64_t value = 0;
  bool current() const { return counter && counter->load() == value; }
};

// Runs the actions in order; the caller holds the session's share-audio
// lock. A Publish of a stale generation is skipped; an Unpublish always
// runs.
Task<void> apply_screen_audio_actions(const ScreenAudioContext& context, std::vector<ScreenAudioAction> actions,
                                      room::Room room, GenerationStamp generation);
// The publish step of one scope; its outcome goes into the share entries.
Task<void> publish_screen_audio(const ScreenAudioContext& context, ScreenAudioScope scope, room::Room room,
                                GenerationStamp generation);
// Takes one publication down; a second call does nothing.
Task<void> unpublish_screen_audio(const ScreenAudioContext& context,
                                  std::shared_ptr<ScreenAudioPublication> publication);

// ---- share audio state -------------------------------------------------------------------------

inline constexpr const char* kShareFirstText = "Share this source before enabling audio";
inline constexpr const char* kNoProcessAudioText = "Process audio is unavailable for this window";
inline constexpr const char* kAudioDisabledText = "Audio capture is disabled for this Tavix run";

struct ShareAudioState {
  uint32_t window_id = 0;
  bool enabled = false;
  bool available = false;
  bool publishing = false;
  std::optional<std::string> scope;  // "process", "systemOutput"
  std::optional<std::string> error;
  json::OrderedJson to_json() const;  // keys windowId, enabled, available, publishing, scope, error
};

// Under the state mutex (taken here).
ShareAudioState share_audio_state(session::SessionState& session, uint32_t window_id);
// Of a joined room read under the state mutex (inside `read_joined` or a
// step on the state's strand).
ShareAudioState share_audio_state_locked(const session::JoinedRoom* joined, uint32_t window_id);

// The body of `set_share_audio_enabled` (and of the region windows' switch).
Task<ShareAudioState> set_share_audio(ScreenAudioContext context, uint32_t window_id, bool enabled);

// The failure handler of a running scope, bound to the generation it was
// started in: marks the scope's shares failed and tells the pages.
ScreenAudioErrorHandler share_audio_failure_handler(ScreenAudioContext context, ScreenAudioScope scope,
                                                    GenerationStamp generation);

// Leaving or losing the room: every publication, once the close has taken
// them out of the room's record, goes (the caller may hold the share-audio
// lock; this takes none).
Task<void> unpublish_screen_audio_publications(
    ScreenAudioContext context,
    std::map<ScreenAudioScope, std::shared_ptr<session::ScreenAudioPublicationRecord>> publications);

// The share stop's two steps: forgetting the share's claim (under the state
// mutex, with the joined room) gives the actions for what is no longer
// used; applying them runs in a background task under the share-audio lock.
std::vector<ScreenAudioAction> release_share_audio_claim(session::JoinedRoom& joined, uint64_t share_serial);
void apply_screen_audio_actions_later(const ScreenAudioContext& context, std::vector<ScreenAudioAction> actions);

// ---- repair ------------------------------------------------------------------------------------

// Publishes a healthy publication's existing track again.
Task<void> republish_screen_audio(std::shared_ptr<ScreenAudioPublication> publication);

// The per-room task: after every reconnect, each active scope is brought
// back to a live publication. Ends with the events, a stale generation or
// a disconnect.
Task<void> repair_screen_audio_after_reconnect(ScreenAudioContext context, room::RoomEventReceiver events,
                                               GenerationStamp generation);
// One repair (what the task runs per reconnect).
Task<void> repair_screen_audio(const ScreenAudioContext& context, GenerationStamp generation);

}  // namespace tavix::audio
