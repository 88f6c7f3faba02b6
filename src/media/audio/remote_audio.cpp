// The remote-audio logger and its watchdogs: it follows the room's events,
// logs each remote audio track that becomes subscribed or unpublished, keeps
// the server's active speakers, and runs one watchdog per subscribed remote
// audio track that taps its decoded PCM (16 kHz mono) and classifies it in
// 10 s windows. Nothing here changes playback.

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/doorbell.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "media/audio/audio_session.hpp"
#include "media/audio/internal.hpp"
#include "rtc/bindings/audio_stream.hpp"
#include "telemetry/analytics/analytics.hpp"
#include "telemetry/analytics/product_event.hpp"

namespace tavix::audio {

namespace {

// The identities the server reports speaking; only the logger writes it.
struct ActiveSpeakerSet {
  // Guards `identities`, which the logger replaces while the watchdogs look up their own
  // participant.
  std::mutex mutex;
  std::set<std::string> identities;
  bool contains(const std::string& identity) {
    std::lock_guard lock(mutex);
    return identities.contains(identity);
  }
};

// The stop channel: a value that starts false, and whether its sender
// lives. Either change wakes the watchdog.
struct StopState {
  std::atomic<bool> value{false};
  std::atomic<bool> sender_alive{true};
  // The same doorbell is rung for a stop and for new frames, so the watchdog waits on one thing
  // for both.
  std::shared_ptr<Doorbell> doorbell;
  bool ended() const { return value.load() || !sender_alive.load(); }
};
// The logger's end of the stop channel. Destroying it ends the watchdog just as signal() does, so
// erasing a map entry is enough. A moved-from sender has a null state_ and its destructor does
// nothing, which lets senders be moved into the map without a false stop.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&&) = default;
  ~StopSender() {
    if (!state_) return;
    state_->sender_alive.store(false);
    state_->doorbell->ring();
  }
  void signal() {
    // The flag is stored before the ring, so a watchdog woken by it finds the stop already
    // visible.
    state_->value.store(true);
    state_->doorbell->ring();
  }

 private:
  std::shared_ptr<StopState> state_;
};

struct WatchdogArgs {
  std::string identity;
  room::RemoteTrack track;
  std::shared_ptr<ActiveSpeakerSet> speakers;
  std::shared_ptr<std::atomic<uint64_t>> generation_counter;
  uint64_t generation;
  std::shared_ptr<StopState> stop;
};

// Takes its arguments by value, so the coroutine frame holds the track and the shared state for
// the whole run. Each round drains the waiting frames into the window, closes the window if the
// tick is due, and otherwise sleeps until the doorbell or the tick.
Task<void> run_remote_audio_watchdog(WatchdogArgs a) {
  const std::string sid = a.track.sid();
  const std::string who = logging::neutralize_quotes(a.identity);
  auto rtc_track = a.track.rtc_track();
  // Stays empty when the track is not an audio track; the loop then ends in its first round.
  std::optional<rtc::NativeAudioStream> stream;
  if (const auto* audio = rtc_track.audio()) stream.emplace(*audio, 16000, 1);
  auto doorbell = a.stop->doorbell;
  // Holds its own share of the doorbell, so a late call still has a live object to ring.
  auto ring = [doorbell] { doorbell->ring(); };

  AudioWindow window;
  std::optional<RemoteAudioState> previous;
  auto window_start = std::chrono::steady_clock::now();
  auto next_tick = window_start + kWatchdogWindow;
  for (;;) {
    if (a.stop->ended()) break;
    bool ended = !stream;
    // Every waiting frame is taken on each wake, and the tick is checked
    // after them, so neither source can starve the other.
    while (stream) {
      auto polled = stream->poll(ring);
      if (polled.ended) {
        ended = true;
        break;
      }
      // Nothing is waiting, but the stream goes on: leave the drain and check the tick.
      if (!polled.frame) break;
      window.add_frame(polled.frame->data);
      // Latched for the window, so someone who spoke early and is quiet at the tick still counts
      // as speaking. Once it is set, the speakers' mutex is not taken again for each frame.
      if (!window.speaking_seen && a.speakers->contains(a.identity)) window.speaking_seen = true;
    }
    if (ended) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      // The generation is looked at once per window; a quicker end comes through the stop state.
      if (a.generation_counter->load() != a.generation) break;
      const auto elapsed = now - window_start;
      const bool muted = a.track.is_muted();
      // The current set is asked as well, because with no frames the drain above never samples it,
      // and that is the very case where speaking matters.
      const bool speaking = window.speaking_seen || a.speakers->contains(a.identity);
      const auto state = classify_window(elapsed, window, muted, speaking);
      const std::string line = fmt::format(
          "audio: remote track from '{}' (sid={}) -- {} over {} (frames={}, audible_frames={}, peak_abs={} floor={}, "
          "muted={}, sfu_says_speaking={})",
          who, sid, remote_audio_state_name(state),
          duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)), window.frames,
          window.audible_frames, window.peak, kAudibleFloor, muted, speaking);
      switch (state == RemoteAudioState::Warming ? WindowLog::Debug : window_log(state, previous)) {
        case WindowLog::Debug: TAVIX_DEBUG(kLogTarget, "{}", line); break;
        case WindowLog::Info: TAVIX_INFO(kLogTarget, "{}", line); break;
        case WindowLog::InfoRecovered:
          TAVIX_INFO(kLogTarget, "{} -- recovered, remote audio is producing output again", line);
          break;
        case WindowLog::WarnWithEvent:
          TAVIX_WARN(kLogTarget,
                     "{} -- SUBSCRIBED BUT PRODUCING NO AUDIBLE PCM. What this narrows to: decode, or a playout pump "
                     "that never started. NOT a wrong or muted output device -- audio decoded and then discarded into "
                     "the synthetic null ADM pulls sinks identically to a real one and would read 'audible' here "
                     "instead.",
                     line);
          analytics::capture(analytics::product_event::remote_audio_silent(analytics::DurationBucket::s10_30));
          break;
      }
      if (state != RemoteAudioState::Warming) previous = state;
      // The new window is timed from now, not from the missed tick. If the wake comes at 10.3 s,
      // the next tick is at 20.3 s; counting from 10 s would give a window of 9.7 s, which
      // classify_window calls Warming.
      window = AudioWindow{};
      window_start = now;
      next_tick = now + kWatchdogWindow;
      continue;
    }
    // The timer makes sure a track that delivers no frames is still classified on time. as_tuple
    // returns the timer's error code as a value, so cancelling it when the doorbell wins throws
    // nothing.
    asio::steady_timer timer(co_await asio::this_coro::executor, next_tick - now);
    using namespace asio::experimental::awaitable_operators;
    co_await on_strand(doorbell->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  TAVIX_INFO(kLogTarget, "audio: remote audio watchdog for '{}' (sid={}) ended", who, sid);
  stream.reset();
}

// Runs as a single task, so its maps need no lock; what it shares with the watchdogs is the
// speaker set, which has its own mutex, and the atomic generation counter.
struct Logger {
  room::Room room;
  std::shared_ptr<ActiveSpeakerSet> speakers;
  std::shared_ptr<std::atomic<uint64_t>> generation_counter;
  uint64_t generation;
  room::RoomEventReceiver events;
  Runtime* runtime;
  // Sids that have a watchdog. A failed insert means the track was already picked up, by the first
  // scan or by an earlier event.
  std::set<std::string> watched_sids;
  std::map<std::string, StopSender> watchdog_stops;

  void start_watchdog(const std::string& identity, const room::RemoteTrack& track, const std::string& sid) {
    auto state = std::make_shared<StopState>();
    state->doorbell = std::make_shared<Doorbell>(runtime->executor());
    // The sender stays here while the watchdog gets the state itself, so the watchdog can tell
    // when the logger has let go of it.
    watchdog_stops.insert_or_assign(sid, StopSender(state));
    runtime->spawn("audio-remote-watchdog",
                   run_remote_audio_watchdog({identity, track, speakers, generation_counter, generation, state}));
  }

  // Harmless for a sid that is not watched, so an unsubscribe followed by an unpublish of the same
  // track stops it once. Removing the sid from watched_sids lets a later subscription start a new
  // watchdog.
  void stop_watchdog(const std::string& sid) {
    watched_sids.erase(sid);
    if (auto it = watchdog_stops.find(sid); it != watchdog_stops.end()) {
      it->second.signal();
      watchdog_stops.erase(it);
    }
  }

  Task<void> run() {
    // Tracks subscribed before the logger started bring no event of their own here, so they are
    // picked up by this scan first.
    for (const auto& [_, participant] : room.remote_participants()) {
      for (const auto& [publication_sid, publication] : participant.track_publications()) {
        auto track = publication.track();
        if (!track || track->kind() != room::MediaKind::Audio) continue;
        const auto sid = track->sid();
        if (!watched_sids.insert(sid).second) continue;
        TAVIX_INFO(kLogTarget,
                   "audio: subscribed to remote audio track from '{}' (sid={}, muted={}) -- pre-existing at join",
                   participant.identity(), sid, track->is_muted());
        start_watchdog(participant.identity(), *track, sid);
      }
    }
    while (auto event = co_await events->receive()) {
      // Looked at when an event arrives, so a stale logger leaves on the next event rather than at
      // the moment the generation changes.
      if (generation_counter->load() != generation) {
        TAVIX_DEBUG(kLogTarget, "audio: remote track logger exiting for stale room generation");
        break;
      }
      if (auto* e = std::get_if<room::room_event::TrackSubscribed>(&*event)) {
        if (e->track.kind() == room::MediaKind::Video) continue;
        const auto sid = e->track.sid();
        if (!watched_sids.insert(sid).second) continue;
        TAVIX_INFO(kLogTarget, "audio: subscribed to remote audio track from '{}' (sid={}, muted={})",
                   e->participant.identity(), sid, e->track.is_muted());
        start_watchdog(e->participant.identity(), e->track, sid);
      } else if (auto* u = std::get_if<room::room_event::TrackUnsubscribed>(&*event)) {
        // Not filtered by kind: a video track was never put in the maps, so its sid finds nothing.
        // Watchdogs are stored under the track's sid and looked up by the publication's, so the
        // two must be equal.
        stop_watchdog(u->publication.sid());
      } else if (auto* p = std::get_if<room::room_event::TrackUnpublished>(&*event)) {
        if (p->publication.kind() != room::MediaKind::Audio) continue;
        const auto sid = p->publication.sid();
        stop_watchdog(sid);
        TAVIX_INFO(kLogTarget, "audio: remote audio publication unpublished track={} sid={} -- removing",
                   p->publication.name(), sid);
      } else if (auto* s = std::get_if<room::room_event::ActiveSpeakersChanged>(&*event)) {
        // The event carries the new list as a whole. Clearing and refilling under one lock keeps a
        // watchdog from seeing the set empty in between.
        std::lock_guard lock(speakers->mutex);
        speakers->identities.clear();
        for (const auto& participant : s->speakers)
          speakers->identities.insert(room::participant_identity(participant));
      }
    }
    // Dropping the senders ends every watchdog.
    watchdog_stops.clear();
  }
};

}  // namespace

std::string_view remote_audio_state_name(RemoteAudioState state) {
  switch (state) {
    case RemoteAudioState::Warming: return "warming";
    case RemoteAudioState::Muted: return "muted";
    case RemoteAudioState::Audible: return "audible";
    case RemoteAudioState::IdleSilence: return "idle-silence";
    case RemoteAudioState::NoDecodedFrames: return "no-decoded-frames";
    case RemoteAudioState::SilentWhileSpeaking: return "silent-while-speaking";
  }
  // Reached only by a value outside the enumeration.
  return "warming";
}

bool AudioWindow::add_frame(std::span<const int16_t> samples) {
  ++frames;
  // An empty frame is already counted by now, so it speaks against NoDecodedFrames, but it cannot
  // be audible.
  if (samples.empty()) return false;
  uint16_t frame_peak = 0;
  for (int16_t s : samples) {
    // Negated in 32 bits because the lowest sample, -32768, has no positive twin in int16_t; its
    // magnitude 32768 does fit uint16_t.
    const auto magnitude = static_cast<uint16_t>(s < 0 ? -static_cast<int32_t>(s) : s);
    frame_peak = std::max(frame_peak, magnitude);
  }
  peak = std::max(peak, frame_peak);
  const bool audible = frame_peak >= kAudibleFloor;
  if (audible) ++audible_frames;
  return audible;
}

// The order of the tests decides. Audible comes first, so a track muted late in the window still
// reads as audible; Muted comes before the frame count, so a muted track that delivers nothing is
// not called broken. With unmuted frames and a speaker, 4 audible frames give SilentWhileSpeaking
// and 5 give Audible.
RemoteAudioState classify_window(std::chrono::steady_clock::duration elapsed, const AudioWindow& window, bool muted,
                                 bool speaking) {
  // The cast cuts to whole seconds: 9.9 s counts as 9 and is Warming, 10.4 s counts as 10 and is
  // judged.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kWatchdogWindow) return RemoteAudioState::Warming;
  if (window.audible_frames >= kAudibleFramesNeeded) return RemoteAudioState::Audible;
  if (muted) return RemoteAudioState::Muted;
  if (window.frames == 0) return RemoteAudioState::NoDecodedFrames;
  if (speaking) return RemoteAudioState::SilentWhileSpeaking;
  return RemoteAudioState::IdleSilence;
}

// Logs changes between good and bad rather than each state. Entering a bad state warns and sends
// the event; going from NoDecodedFrames to SilentWhileSpeaking is Debug; Audible after that is
// InfoRecovered. Among good states just the first window is Info, so Muted followed by Audible
// stays at Debug.
WindowLog window_log(RemoteAudioState state, std::optional<RemoteAudioState> previous) {
  if (state == RemoteAudioState::Warming) return WindowLog::Debug;
  if (is_bad(state)) return (!previous || !is_bad(*previous)) ? WindowLog::WarnWithEvent : WindowLog::Debug;
  if (!previous) return WindowLog::Info;
  return is_bad(*previous) ? WindowLog::InfoRecovered : WindowLog::Debug;
}

std::string duration_text(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = (d - whole).count();
  std::string out = std::to_string(whole.count());
  if (nanos > 0) {
    // Padding to nine digits keeps the decimal places right: 400 us is 400000 ns, padded to
    // 000400000 and trimmed to 0004. Without the zeros it would read as .4.
    std::string digits = fmt::format("{:09d}", nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

void spawn_remote_audio_logger(room::Room room, std::shared_ptr<std::atomic<uint64_t>> generation_counter,
                               uint64_t generation, Runtime& runtime) {
  // Subscribing comes before the scan in run(), so a track that arrives between the two is not
  // lost; watched_sids drops it if both report it.
  auto events = room.subscribe();
  auto logger = std::make_shared<Logger>(Logger{room,
                                                std::make_shared<ActiveSpeakerSet>(),
                                                std::move(generation_counter),
                                                generation,
                                                std::move(events),
                                                &runtime,
                                                {},
                                                {}});
  // The logger is passed as a parameter rather than captured: a coroutine keeps its parameters in
  // its own frame, whereas captures would die with the temporary lambda while run() is still using
  // them.
  runtime.spawn("audio-remote-logger", [](std::shared_ptr<Logger> l) -> Task<void> { co_await l->run(); }(logger));
}

}  // namespace tavix::audio
