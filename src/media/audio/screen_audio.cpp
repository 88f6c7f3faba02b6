/*
 * Captures the sound of a shared window's process or of the whole system and publishes it to the
 * room as a track, one publication per scope however many shares use it. The capture callback cuts
 * samples into 10 ms frames on a queue, a delivery task pushes them into a native source, and the
 * published track reads from that source. Shares, scopes and publications live in the joined room
 * and are changed in steps run by the session state, while the slow work runs between those steps.
 * The room and generation are therefore checked again after waiting. Switching, releasing and
 * repairing take the share_audio turn, so they do not interleave.
 */
#include "media/audio/screen_audio.hpp"

#include "logging/log.hpp"
#include "media/audio/audio_session.hpp"
#include "platform/pulse_audio/app_audio_capture.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"

namespace tavix::audio {

namespace {

constexpr const char* kSessionTarget = "desktop_lib::session";

platform::pulse_audio::CaptureScope platform_scope(const ScreenAudioScope& scope) {
  return scope.system_output ? platform::pulse_audio::CaptureScope::System
                             : platform::pulse_audio::CaptureScope::Process;
}

// The sound server's capture behind a framer.
class PulseScreenAudioSource final : public ScreenAudioSource {
 public:
  using ScreenAudioSource::ScreenAudioSource;
  // Covers a source dropped without a call to stop().
  ~PulseScreenAudioSource() override { (void)stop(); }
  // Closes the frame queue first, then ends the capture, and returns the capture's result. With no
  // capture, as after a failed start, there is nothing more to stop and it succeeds.
  Result<void> stop() override {
    (void)ScreenAudioSource::stop();
    if (!capture) return {};
    return capture->stop();
  }
  bool failed() const override { return capture && capture->failed(); }
  // Filled in after construction, because starting the capture needs a callback that already
  // refers to this source.
  std::unique_ptr<platform::pulse_audio::AppAudioCapture> capture;
};

// Several shares can match one scope, for instance two windows of the same process. A share with
// its audio off, or with no scope, matches none.
bool matches(const session::ShareEntry& share, const ScreenAudioScope& scope) {
  return share.audio_enabled && share.audio_scope && *share.audio_scope == scope;
}

// Marks every share of the scope whose audio is on; the window ids marked.
std::vector<uint32_t> mark_shares(session::JoinedRoom& joined, const ScreenAudioScope& scope, bool available,
                                  const std::optional<std::string>& error) {
  std::vector<uint32_t> marked;
  for (auto& share : joined.shares) {
    if (!matches(share, scope)) continue;
    share.audio_available = available;
    share.audio_error = error;
    marked.push_back(share.window_id);
  }
  return marked;
}

// Compares the sessions behind the two handles, so work begun in one room is not applied to the
// room that replaced it.
bool same_room(const session::JoinedRoom& joined, const room::Room& room) {
  return joined.room && joined.room->room().session() == room.session();
}

}  // namespace

// ---- sources -----------------------------------------------------------------------------------

ScreenAudioSource::ScreenAudioSource(ScreenAudioScope scope, Executor executor)
    : scope_(scope), framer_(std::make_shared<ScreenAudioFramer>(std::move(executor))) {}

// The queue is all the base class has to end; a source with a capture behind it adds its own step.
Result<void> ScreenAudioSource::stop() {
  framer_->queue()->close();
  return {};
}

Result<std::shared_ptr<ScreenAudioSource>> start_capture(ScreenAudioScope scope, ScreenAudioErrorHandler on_error,
                                                         Executor executor) {
  auto source = std::make_shared<PulseScreenAudioSource>(scope, std::move(executor));
  // The capture thread reaches the framer through a weak reference: a
  // source being dropped is not kept alive by its own worker.
  std::weak_ptr<PulseScreenAudioSource> weak = source;
  // The float buffer belongs to the callback and is reused from block to block, which spares an
  // allocation each time and is why the lambda is mutable.
  auto chunk = [weak, samples = std::vector<float>()](std::span<const int16_t> block) mutable {
    auto self = weak.lock();
    if (!self) return;
    samples.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) samples[i] = pcm_to_float(block[i]);
    auto made = PcmChunk::make(samples, platform::pulse_audio::kCaptureRate, platform::pulse_audio::kCaptureChannels);
    // A block that does not make a valid chunk is dropped, and capturing goes on.
    if (made) (void)frame_10ms(self->framer(), *made);
  };
  auto capture = platform::pulse_audio::AppAudioCapture::start(platform_scope(scope), scope.process_id,
                                                               std::move(chunk), std::move(on_error));
  if (!capture) return fail(capture.error());
  // Blocks may arrive before this assignment; the callback uses the framer alone and does not
  // touch `capture`.
  source->capture = std::move(*capture);
  return std::shared_ptr<ScreenAudioSource>(std::move(source));
}

// ---- publication -------------------------------------------------------------------------------

ScreenAudioPublication::~ScreenAudioPublication() {
  // The fallback for a publication dropped without unpublish_screen_audio. Whichever of the two
  // marks it stopped first does the work. A destructor cannot await, so this path ends the capture
  // and the delivery but does not unpublish the track.
  if (!mark_stopped()) return;
  delivery_cancelled->store(true);
  if (source) {
    source->queue()->close();
    if (auto stopped = source->stop(); !stopped)
      TAVIX_DEBUG(kLogTarget, "audio: screen-audio drop stop failed: {}", stopped.error());
  }
}

// Either end can fail: the capture, or the delivery task, which reports through the shared flag.
bool ScreenAudioPublication::failed() const { return (source && source->failed()) || delivery_failed->load(); }

bool ScreenAudioPublication::live() const { return !stopped() && !failed(); }

// Used for the first publish and for the republish after a reconnect, so a repaired track returns
// with the same settings.
room::TrackPublishOptions screen_audio_publish_options(const ScreenAudioScope& scope) {
  room::TrackPublishOptions options;
  options.audio_encoding = room::AudioEncoding{128000};
  options.dtx = false;
  options.red = false;
  options.source = room::TrackSource::ScreenShareAudio;
  options.stream = session::screen_audio_scope_label(scope);
  return options;
}

namespace {

// Takes the scope's publication out of the joined room, or null.
Task<std::shared_ptr<ScreenAudioPublication>> take_publication(session::SessionState& session, ScreenAudioScope scope) {
  // Finding and erasing happen in one step on the state, so a publication is handed to a single
  // caller. The slow unpublish is left to that caller, outside the state.
  auto take = [&](session::JoinedRoom* joined) -> std::shared_ptr<ScreenAudioPublication> {
    if (!joined) return nullptr;
    auto found = joined->screen_audio_publications.find(scope);
    if (found == joined->screen_audio_publications.end()) return nullptr;
    // The static cast relies on the map holding nothing but ScreenAudioPublication objects, which
    // is what publish_screen_audio stores.
    auto removed = std::static_pointer_cast<ScreenAudioPublication>(found->second);
    joined->screen_audio_publications.erase(found);
    return removed;
  };
  co_return co_await session.in_state(std::move(take));
}

// Records a failed publish on the scope's shares (when still current).
Task<void> record_failure(const ScreenAudioContext& context, ScreenAudioScope scope, room::Room room,
                          GenerationStamp generation, std::string message) {
  auto record = [&](session::JoinedRoom* joined) {
    // The failure may arrive after awaits in which the room was left or replaced; an old error
    // must not land on the shares of a new room.
    if (!joined || !generation.current() || !same_room(*joined, room)) return;
    // If the scope was released in the meantime, nobody is waiting for this audio and the error is
    // dropped.
    if (!session::screen_audio_scope_active(joined->screen_audio_scopes, scope)) return;
    mark_shares(*joined, scope, false, message);
  };
  co_await context.session->in_state(std::move(record));
}

}  // namespace

// Runs in stages: start the capture, get the engine, start delivery, publish the track, then store
// the publication in the room. A stage that fails stops what the earlier ones started and records
// the message on the shares. A track that was published but is no longer wanted is unpublished
// again. It returns nothing, so callers learn the outcome from the shares.
Task<void> publish_screen_audio(const ScreenAudioContext& context, ScreenAudioScope scope, room::Room room,
                                GenerationStamp generation) {
  const std::string label = session::screen_audio_scope_label(scope);
  const std::string word = session::screen_audio_scope_word(scope);
  // One handler serves both the capture and the delivery task, so either failure reaches the
  // shares in the same way.
  auto on_error = share_audio_failure_handler(context, scope, generation);
  // A capture function set in the context takes the place of the platform's own.
  auto started = context.capture ? context.capture(scope, on_error)
                                 : start_capture(scope, on_error, context.rt().executor());
  if (!started) {
    co_await record_failure(context, scope, room, generation, started.error());
    co_return;
  }
  std::shared_ptr<ScreenAudioSource> source = *started;

  auto engine = rtc_engine::LkRuntime::get();
  if (!engine) {
    (void)source->stop();
    const std::string message = "failed to publish screen audio '" + label + "': the engine did not start";
    co_await record_failure(context, scope, room, generation, message);
    co_return;
  }
  // Direct mode: the source takes exactly 10 ms per push, as the framer cuts.
  auto native = std::make_shared<rtc::NativeAudioSource>(rtc::AudioSourceOptions{}, kScreenAudioRate, 2, 0);
  auto delivery_failed = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Holds the native source by shared pointer, because the delivery task goes on pushing after
  // this function has returned.
  FramePush push = [native](const rtc::AudioFrame& frame) -> Task<Result<void>> {
    auto captured = co_await native->capture_frame(frame);
    if (!captured) co_return fail(captured.error().message);
    co_return Result<void>{};
  };
  // Delivery starts before the publish, so frames are taken off the queue while the server's
  // answer is awaited. The two flags run in opposite directions: the task raises delivery_failed,
  // and this side raises `cancelled` to end it.
  context.rt().spawn("screen-audio-delivery", run_screen_audio_delivery(push, word, source->queue(), on_error,
                                                                        delivery_failed, cancelled, context.delivery));
  auto native_track = rtc::create_audio_track(engine->factory(), label, *native);
  auto track = room::LocalTrack::audio(label, native_track);

  // Captures nothing and takes its arguments by value, so the coroutine's frame owns the room,
  // track and options and refers to nothing on this one.
  auto publish = [](room::Room r, room::LocalTrack t,
                    room::TrackPublishOptions o) -> Task<room::RoomResult<room::LocalTrackPublication>> {
    co_return co_await r.local_participant().publish_track(std::move(t), std::move(o));
  };
  const auto publish_started = std::chrono::steady_clock::now();
  auto published = co_await with_timeout(
      publish(room, track, screen_audio_publish_options(scope)),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(context.publish_limit));
  // An empty outer value means the limit ran out; an empty inner one means the engine answered
  // with an error.
  if (!published || !*published) {
    // The engine gives up on an unanswered track after the same ten seconds;
    // whichever clock fires first, a publication that waited out the limit
    // timed out.
    const bool waited_out = !published || std::chrono::steady_clock::now() - publish_started >= context.publish_limit;
    // The error is read only when waited_out is false, which implies that an answer came. With a
    // limit of 10 s, an error after 3 s reads "failed to publish" and one after 10 s reads "timed
    // out".
    const std::string message = waited_out
                                    ? "timed out publishing screen audio '" + label + "'"
                                    : "failed to publish screen audio '" + label + "': " + published->error().display();
    // The queue is closed and the flag raised before the wake, so a delivery task waiting on the
    // queue finds both when it looks.
    source->queue()->close();
    cancelled->store(true);
    source->queue()->wake();
    (void)source->stop();
    co_await record_failure(context, scope, room, generation, message);
    co_return;
  }
  TAVIX_INFO(kLogTarget, "audio: screen-audio published scope={} track={} sid={}", word, label, (**published).sid());
  auto publication = std::make_shared<ScreenAudioPublication>(track, scope, source, native, room);
  // Handing over the flags ties the publication to the running delivery task: failed() reads the
  // one, and stopping raises the other.
  publication->delivery_failed = delivery_failed;
  publication->delivery_cancelled = cancelled;
  auto keep = [&](session::JoinedRoom* joined) {
    // The publish took time, so everything is tested again in the same step that stores the
    // result: the room and generation are the same, some share still wants this audio, the scope
    // is still active, and no other publication holds it. The last test keeps an existing entry
    // from being overwritten while its track is still up.
    if (!joined || !generation.current() || !same_room(*joined, room) ||
        std::none_of(joined->shares.begin(), joined->shares.end(),
                     [&](const session::ShareEntry& s) { return matches(s, scope); }) ||
        !session::screen_audio_scope_active(joined->screen_audio_scopes, scope) ||
        joined->screen_audio_publications.count(scope))
      return false;
    joined->screen_audio_publications[scope] = publication;
    mark_shares(*joined, scope, true, std::nullopt);
    return true;
  };
  const bool kept = co_await context.session->in_state(std::move(keep));
  // A refused publication is in no map, so no later clean-up would find it; its track has to be
  // taken down here.
  if (!kept) co_await unpublish_screen_audio(context, publication);
}

Task<void> unpublish_screen_audio(const ScreenAudioContext& context,
                                  std::shared_ptr<ScreenAudioPublication> publication) {
  // mark_stopped lets one caller through, so a second call for the same publication, or its
  // destructor later on, does nothing.
  if (!publication || !publication->mark_stopped()) co_return;
  // Sound is cut off before the network call, so nothing more is delivered while the server's
  // answer is awaited.
  publication->source->queue()->close();
  publication->delivery_cancelled->store(true);
  const std::string sid = publication->track.sid();
  auto unpublish = [](room::Room r, std::string s) -> Task<room::RoomResult<room::LocalTrackPublication>> {
    co_return co_await r.local_participant().unpublish_track(std::move(s));
  };
  auto done = co_await with_timeout(
      unpublish(publication->room, sid),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(context.unpublish_limit));
  // A timeout or an error is just logged. The local capture is stopped below in either case.
  if (!done) {
    TAVIX_WARN(kLogTarget, "audio: screen-audio unpublish timed out");
  } else if (!*done) {
    TAVIX_WARN(kLogTarget, "audio: screen-audio unpublish failed: {}", done->error().display());
  }
  if (auto stopped = publication->source->stop(); !stopped)
    TAVIX_DEBUG(kLogTarget, "audio: screen-audio native stop failed: {}", stopped.error());
  TAVIX_INFO(kLogTarget, "audio: screen-audio stopped scope={} track={}",
             session::screen_audio_scope_word(publication->scope),
             session::screen_audio_scope_label(publication->scope));
}

// Carries out the actions one after another in the order given, waiting for each to end.
Task<void> apply_screen_audio_actions(const ScreenAudioContext& context, std::vector<ScreenAudioAction> actions,
                                      room::Room room, GenerationStamp generation) {
  for (const auto& action : actions) {
    if (action.kind == ScreenAudioAction::Kind::Publish) {
      // A stale generation skips the publish but not the rest of the list, so removals still take
      // place.
      if (!generation.current()) continue;
      co_await publish_screen_audio(context, action.scope, room, generation);
      continue;
    }
    auto removed = co_await take_publication(*context.session, action.scope);
    // A scope whose publish never succeeded has no publication, and there is nothing to remove.
    if (removed) co_await unpublish_screen_audio(context, removed);
  }
}

// ---- share audio state -------------------------------------------------------------------------

json::OrderedJson ShareAudioState::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["windowId"] = window_id;
  out["enabled"] = enabled;
  out["available"] = available;
  out["publishing"] = publishing;
  // Missing values are written as null, so the pages find the same keys in each payload.
  out["scope"] = scope ? json::OrderedJson(*scope) : json::OrderedJson(nullptr);
  out["error"] = error ? json::OrderedJson(*error) : json::OrderedJson(nullptr);
  return out;
}

// Must run while the caller has access to the joined room, since it reads through the bare
// pointer. With no room, or a window that is not shared, the answer keeps the kShareFirstText
// error and the default flags.
ShareAudioState share_audio_state_locked(const session::JoinedRoom* room, uint32_t window_id) {
  ShareAudioState state;
  state.window_id = window_id;
  state.error = kShareFirstText;
  if (!room) return state;
  const auto& joined = *room;
  for (const auto& share : joined.shares) {
    if (share.window_id != window_id) continue;
    state.enabled = share.audio_enabled;
    state.available = share.audio_available;
    // Replaces the default text, so a share without an error reports none.
    state.error = share.audio_error;
    if (share.audio_scope) {
      state.scope = session::screen_audio_scope_page_name(*share.audio_scope);
      auto found = joined.screen_audio_publications.find(*share.audio_scope);
      // Publishing means more than switched on: the scope must be active and have a stored
      // publication that is neither stopped nor failed.
      state.publishing = session::screen_audio_scope_active(joined.screen_audio_scopes, *share.audio_scope) &&
                         found != joined.screen_audio_publications.end() && found->second && found->second->live();
    }
    return state;
  }
  return state;
}

ShareAudioState share_audio_state(session::SessionState& session, uint32_t window_id) {
  return session.read_joined(
      [&](const session::JoinedRoom* joined) { return share_audio_state_locked(joined, window_id); });
}

// The returned handler owns copies of the context, scope and generation, so it can be called long
// after the publish that made it.
ScreenAudioErrorHandler share_audio_failure_handler(ScreenAudioContext context, ScreenAudioScope scope,
                                                    GenerationStamp generation) {
  return [context, scope, generation](const std::string& text) {
    TAVIX_WARN(kSessionTarget, "audio: source '{}' failed: {}", session::screen_audio_scope_label(scope), text);
    // Spares posting a change for a room that is already gone. The check inside `mark` is the one
    // that counts, since the room can still change before it runs.
    if (!context.session || !generation.current()) return;
    // The capture thread cannot wait for the state's strand: the mark goes
    // there, and the pages hear of it once it is made. By then the room
    // may have gone, or another taken its place.
    auto mark = [scope, generation, text](session::JoinedRoom* joined) {
      std::vector<ShareAudioState> marked;
      if (!joined || !generation.current()) return marked;
      // mark_shares finishes marking before the first snapshot is taken, and the snapshots are
      // made in the same step, so the pages are told the state as the failure left it.
      for (uint32_t window : mark_shares(*joined, scope, false, text))
        marked.push_back(share_audio_state_locked(joined, window));
      return marked;
    };
    // Takes just the emit function along, and runs with the snapshots rather than reading the room
    // again.
    auto tell = [emit = context.emit](std::vector<ShareAudioState> states) {
      if (emit)
        for (const auto& state : states) emit("share-audio-state-changed", state.to_json());
    };
    context.session->post_change(std::move(mark), std::move(tell));
  };
}

// Works in two steps. `look` notes the wish on the share at once, before waiting for the turn;
// `claim` then checks under the turn that the wish still stands and works out the actions. If a
// window is switched on and quickly off again, the first call gets its turn, finds audio_enabled
// false instead of true, and returns without publishing.
Task<ShareAudioState> set_share_audio(ScreenAudioContext context, uint32_t window_id, bool enabled) {
  auto& session = *context.session;
  uint64_t serial = 0;
  ScreenAudioScope scope;
  std::optional<room::Room> room;
  // Read before the first await, so it marks the room the request was made in; a later change
  // makes the request stale.
  const uint64_t generation_value = session.room_generation->load();
  // The answer when the switch ends here; `emit` when the pages hear of it
  // (as the state stood under the mutex).
  struct Early {
    ShareAudioState state;
    bool emit = false;
  };
  auto look = [&](session::JoinedRoom* room_now) -> std::optional<Early> {
    // Nothing was changed, so the caller gets the answer and the pages are not told.
    if (!room_now) return Early{share_audio_state_locked(room_now, window_id)};
    auto& joined = *room_now;
    auto share = std::find_if(joined.shares.begin(), joined.shares.end(),
                              [&](const session::ShareEntry& s) { return s.window_id == window_id; });
    if (share == joined.shares.end()) return Early{share_audio_state_locked(room_now, window_id)};
    const bool disabled = audio_disabled();
    // Switching off passes even when audio is disabled, as long as the share has a scope, so a
    // running publication can still be taken down.
    if (!share->audio_scope || (enabled && disabled)) {
      share->audio_enabled = false;
      share->audio_available = false;
      // Switching off leaves no error. Switching on explains the missing scope first, and the
      // general disabling only when there is a scope.
      share->audio_error = !enabled              ? std::nullopt
                           : !share->audio_scope ? std::optional<std::string>(kNoProcessAudioText)
                                                 : std::optional<std::string>(kAudioDisabledText);
      return Early{share_audio_state_locked(room_now, window_id), true};
    }
    share->audio_enabled = enabled;
    // Set in advance; a publish that fails marks the share unavailable again with its error.
    share->audio_available = true;
    share->audio_error.reset();
    // Kept together with the window id, so a window that is unshared and shared anew during the
    // wait is not taken for the same share.
    serial = share->serial;
    scope = *share->audio_scope;
    // Without a live room the wish stays on the share, but there is nothing to publish to.
    if (!joined.room) return Early{share_audio_state_locked(room_now, window_id)};
    room = joined.room->room();
    return std::nullopt;
  };
  auto early = co_await session.in_state(std::move(look));
  if (early) {
    if (early->emit && context.emit) context.emit("share-audio-state-changed", early->state.to_json());
    co_return std::move(early->state);
  }

  // Held until this function returns, so two switches cannot both work out actions from the same
  // scope state.
  auto guard = co_await session.turn(session::Operation::share_audio);
  const GenerationStamp generation{session.room_generation, generation_value};
  std::vector<ScreenAudioAction> actions;
  auto claim = [&](session::JoinedRoom* joined) -> std::optional<ShareAudioState> {
    auto share = joined ? std::find_if(joined->shares.begin(), joined->shares.end(),
                                       [&](const session::ShareEntry& s) {
                                         return s.window_id == window_id && s.serial == serial;
                                       })
                        : std::vector<session::ShareEntry>::iterator{};
    // The order matters: `share` is a default-constructed iterator when there is no joined room,
    // and the first test keeps it from being compared.
    if (!joined || !generation.current() || !same_room(*joined, *room) || share == joined->shares.end() ||
        share->audio_enabled != enabled)
      return share_audio_state_locked(joined, window_id);
    actions = enabled ? session::screen_audio_set_share_scope(joined->screen_audio_scopes, serial, scope)
                      : session::screen_audio_remove_share(joined->screen_audio_scopes, serial);
    // Turned on again while its scope already runs: nothing to publish, but
    // a scope without a publication (its last publish failed) gets one.
    if (enabled && actions.empty() && session::screen_audio_scope_active(joined->screen_audio_scopes, scope) &&
        !joined->screen_audio_publications.count(scope))
      actions.push_back({ScreenAudioAction::Kind::Publish, scope});
    else if (enabled && actions.empty() && session::screen_audio_scope_active(joined->screen_audio_scopes, scope))
      mark_shares(*joined, scope, true, std::nullopt);
    return std::nullopt;
  };
  auto stale = co_await session.in_state(std::move(claim));
  if (stale) co_return std::move(*stale);
  co_await apply_screen_audio_actions(context, std::move(actions), *room, generation);
  // Read anew after the actions, because a failed publish does not come back as a result but shows
  // on the share.
  auto state = share_audio_state(session, window_id);
  if (context.emit) context.emit("share-audio-state-changed", state.to_json());
  co_return state;
}

// Changes the bookkeeping alone. The caller must carry out the returned actions, for instance with
// apply_screen_audio_actions_later, or a publication with no share left would keep running.
std::vector<ScreenAudioAction> release_share_audio_claim(session::JoinedRoom& joined, uint64_t share_serial) {
  return session::screen_audio_remove_share(joined.screen_audio_scopes, share_serial);
}

// For callers that cannot wait. The room and generation are taken now, not when the task gets its
// turn, so the actions go to the room they arose in. With no actions, session or room, no task is
// started.
void apply_screen_audio_actions_later(const ScreenAudioContext& context, std::vector<ScreenAudioAction> actions) {
  if (actions.empty() || !context.session) return;
  std::optional<room::Room> room;
  GenerationStamp generation{context.session->room_generation, context.session->room_generation->load()};
  if (auto current = context.session->current_room()) room = current->room;
  if (!room) return;
  context.rt().spawn(
      "screen-audio-release",
      [](ScreenAudioContext ctx, std::vector<ScreenAudioAction> a, room::Room r, GenerationStamp g) -> Task<void> {
        auto guard = co_await ctx.session->turn(session::Operation::share_audio);
        co_await apply_screen_audio_actions(ctx, std::move(a), std::move(r), g);
      }(context, std::move(actions), *room, generation));
}

Task<void> unpublish_screen_audio_publications(
    ScreenAudioContext context,
    std::map<ScreenAudioScope, std::shared_ptr<session::ScreenAudioPublicationRecord>> publications) {
  // The map came by value, so the publications are worked off without touching the joined room,
  // one at a time.
  for (auto& [scope, record] : publications) {
    auto publication = std::dynamic_pointer_cast<ScreenAudioPublication>(record);
    // A record of another type casts to null and is skipped.
    if (publication) co_await unpublish_screen_audio(context, publication);
  }
}

// ---- repair ------------------------------------------------------------------------------------

Task<void> republish_screen_audio(std::shared_ptr<ScreenAudioPublication> publication) {
  const std::string label = session::screen_audio_scope_label(publication->scope);
  // Starts out as an error, so a publication that was stopped meanwhile takes the warning path
  // below without a network call.
  room::RoomResult<room::LocalTrackPublication> result = tavix::unexpected(
      room::RoomModelError::internal("screen-audio track is stopped"));
  if (!publication->stopped())
    result = co_await publication->room.local_participant().publish_track(
        publication->track, screen_audio_publish_options(publication->scope));
  if (result) {
    TAVIX_INFO(kLogTarget, "audio: screen-audio republished after reconnect scope={} track={}",
               session::screen_audio_scope_word(publication->scope), label);
    co_return;
  }
  TAVIX_WARN(kSessionTarget, "audio: Windows reconnect repair failed for source '{}': {}", label,
             result.error().display());
}

namespace {

std::vector<ScreenAudioAction> publish_one(const ScreenAudioScope& scope) {
  std::vector<ScreenAudioAction> actions;
  actions.push_back(ScreenAudioAction{ScreenAudioAction::Kind::Publish, scope});
  return actions;
}

}  // namespace

// Brings the publications back in line with the active scopes after a reconnect. A scope without a
// publication gets a new one, a failed publication is replaced, and a working one is published
// again only if the room no longer lists it.
Task<void> repair_screen_audio(const ScreenAudioContext& context, GenerationStamp generation) {
  auto& session = *context.session;
  auto guard = co_await session.turn(session::Operation::share_audio);
  std::optional<room::Room> room;
  std::vector<std::pair<ScreenAudioScope, std::shared_ptr<ScreenAudioPublication>>> items;
  // Copies the room and the shared pointers out in one step, so the awaits below do not hold the
  // state.
  session.read_joined([&](const session::JoinedRoom* joined) {
    if (!joined || !generation.current() || !joined->room) return;
    room = joined->room->room();
    for (const auto& scope : session::screen_audio_active_scopes(joined->screen_audio_scopes)) {
      auto found = joined->screen_audio_publications.find(scope);
      // A null entry stands for an active scope whose publish did not succeed, which makes a
      // reconnect another chance for it.
      items.emplace_back(scope, found == joined->screen_audio_publications.end()
                                    ? nullptr
                                    : std::static_pointer_cast<ScreenAudioPublication>(found->second));
    }
  });
  if (!room) co_return;
  for (auto& [scope, publication] : items) {
    if (!generation.current()) break;
    if (!publication) {
      co_await apply_screen_audio_actions(context, publish_one(scope), *room, generation);
      continue;
    }
    if (publication->failed()) {
      // The failed publication has to leave the map first: publish_screen_audio refuses to store a
      // second one for the same scope.
      auto removed = co_await take_publication(session, scope);
      if (removed) co_await unpublish_screen_audio(context, removed);
      co_await apply_screen_audio_actions(context, publish_one(scope), *room, generation);
      continue;
    }
    const std::string sid = publication->track.sid();
    const std::string label = session::screen_audio_scope_label(scope);
    bool listed = false;
    // Either match will do. The label still identifies the track if it is listed under another
    // sid, and publishing it again would then put the same sound in the room twice.
    for (const auto& [pub_sid, pub] : room->local_participant().track_publications())
      if (pub_sid == sid || pub.name() == label) listed = true;
    if (!listed) co_await republish_screen_audio(publication);
  }
}

// Listens until the events end, the generation moves on, the room reports Disconnected or the
// context has no session; events other than Reconnected are passed over.
Task<void> repair_screen_audio_after_reconnect(ScreenAudioContext context, room::RoomEventReceiver events,
                                               GenerationStamp generation) {
  for (;;) {
    auto event = co_await events->receive();
    if (!event) co_return;
    if (!generation.current()) co_return;
    if (std::holds_alternative<room::room_event::Disconnected>(*event)) co_return;
    if (!std::holds_alternative<room::room_event::Reconnected>(*event)) continue;
    if (!context.session) co_return;
    // Awaited inside the loop, so a second Reconnected is handled after this repair and the two do
    // not overlap.
    co_await repair_screen_audio(context, generation);
  }
}

}  // namespace tavix::audio
