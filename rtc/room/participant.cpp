// Participants, their publications and tracks: the remote participant's
// updates, subscription control, the local participant's publishing, data
// and metadata.

#include "logging/log.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/room/room_session.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"

namespace tavix::room {

using namespace std::chrono_literals;

namespace {
constexpr const char* kLocalTarget = "livekit::room::participant::local_participant";
constexpr const char* kRemoteTarget = "livekit::room::participant::remote_participant";
constexpr const char* kPublicationTarget = "livekit::room::publication::remote";

// Anything that is not video counts as audio, data tracks included, so remote_update_info filters
// the type before it stores an info.
MediaKind kind_of(const livekit::TrackInfo& info) {
  return info.type() == livekit::VIDEO ? MediaKind::Video : MediaKind::Audio;
}

std::pair<uint32_t, uint32_t> info_dimension(const livekit::TrackInfo& info) { return {info.width(), info.height()}; }

// An encryption type this build does not know reads as None rather than failing.
room::EncryptionType encryption_of(const livekit::TrackInfo& info) {
  switch (info.encryption()) {
    case livekit::Encryption_Type_GCM: return room::EncryptionType::Gcm;
    case livekit::Encryption_Type_CUSTOM: return room::EncryptionType::Custom;
    default: return room::EncryptionType::None;
  }
}

// The switch has no default on purpose of the type check: a new enumerator then shows up as a
// compiler warning where that warning is enabled, instead of silently going out as NONE.
livekit::Encryption_Type wire_encryption(room::EncryptionType type) {
  switch (type) {
    case room::EncryptionType::Gcm: return livekit::Encryption_Type_GCM;
    case room::EncryptionType::Custom: return livekit::Encryption_Type_CUSTOM;
    case room::EncryptionType::None: break;
  }
  return livekit::Encryption_Type_NONE;
}

// Sends a request from a task of its own; the outcome is only logged.
void send_in_background(const std::shared_ptr<RoomSession>& session, std::string what, livekit::SignalRequest req) {
  // The lambda captures nothing and gets its values as parameters. A coroutine copies its
  // parameters into its frame but not the closure, and this closure is a temporary that is gone
  // once spawn returns.
  session->spawn(what, [](rtc_engine::RtcEngine engine, std::string name, livekit::SignalRequest r) -> Task<void> {
    co_await engine.wait_reconnection();
    auto sent = co_await engine.send_request(std::move(r));
    if (!sent) TAVIX_DEBUG(kPublicationTarget, "{} not sent: {}", name, sent.error().display());
  }(session->engine, what, std::move(req)));
}

// Lists what a listener must apply to get from `before` to `after`, a removed key being reported
// with an empty value. From {a:1, b:2} to {b:3, c:4} it gives {a:"", b:3, c:4}. A key set to the
// empty string therefore looks the same as a removed one.
std::map<std::string, std::string> changed_attributes(const std::map<std::string, std::string>& before,
                                                      const std::map<std::string, std::string>& after) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : before)
    if (!after.count(k)) out[k] = "";
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    if (it == before.end() || it->second != v) out[k] = v;
  }
  return out;
}
}  // namespace

// ---- tracks ---------------------------------------------------------------------------------------

LocalTrack LocalTrack::video(std::string name, rtc::RtcVideoTrack track, uint32_t width, uint32_t height,
                             std::optional<rtc::NativeVideoSource> source) {
  // The fields are written without the lock because nobody else holds the record yet. Once the
  // LocalTrack is handed out, the name and the source are read under the track's mutex.
  auto inner = std::make_shared<TrackInner>(MediaKind::Video, true, rtc::MediaStreamTrack(std::move(track)));
  inner->name = std::move(name);
  inner->width = width;
  inner->height = height;
  inner->video_source = std::move(source);
  return LocalTrack(inner);
}

LocalTrack LocalTrack::audio(std::string name, rtc::RtcAudioTrack track) {
  auto inner = std::make_shared<TrackInner>(MediaKind::Audio, true, rtc::MediaStreamTrack(std::move(track)));
  inner->name = std::move(name);
  return LocalTrack(inner);
}

// Accessors shared by local and remote tracks. The kind and the native track are read without the
// lock and so must not be replaced once the record is shared; the name, sid, mute flag and
// transceiver change during a track's life and are copied out under it.
#define TAVIX_TRACK_ACCESSORS(Class)                                     \
  MediaKind Class::kind() const { return inner_->kind; }                 \
  std::string Class::name() const {                                      \
    std::lock_guard lock(inner_->mutex);                                 \
    return inner_->name;                                                 \
  }                                                                      \
  std::string Class::sid() const {                                       \
    std::lock_guard lock(inner_->mutex);                                 \
    return inner_->sid;                                                  \
  }                                                                      \
  bool Class::is_muted() const {                                         \
    std::lock_guard lock(inner_->mutex);                                 \
    return inner_->muted;                                                \
  }                                                                      \
  rtc::MediaStreamTrack Class::rtc_track() const { return inner_->rtc; } \
  std::optional<rtc::RtpTransceiver> Class::transceiver() const {        \
    std::lock_guard lock(inner_->mutex);                                 \
    return inner_->transceiver;                                          \
  }

TAVIX_TRACK_ACCESSORS(LocalTrack)
TAVIX_TRACK_ACCESSORS(RemoteTrack)
#undef TAVIX_TRACK_ACCESSORS

uint32_t LocalTrack::width() const { return inner_->width; }
// Width and height are read without the lock, which holds as long as a local track's size is set
// only in LocalTrack::video, before the record is shared.
uint32_t LocalTrack::height() const { return inner_->height; }

// Both values come from the server's track info through apply_track_info, so before that has
// succeeded they hold their initial values.
#define TAVIX_TRACK_INFO_ACCESSORS(Class)                                 \
  TrackSource Class::source() const {                                     \
    std::lock_guard lock(inner_->mutex);                                  \
    return inner_->source;                                                \
  }                                                                       \
  std::vector<livekit::AudioTrackFeature> Class::audio_features() const { \
    std::lock_guard lock(inner_->mutex);                                  \
    return inner_->audio_features;                                        \
  }

TAVIX_TRACK_INFO_ACCESSORS(LocalTrack)
TAVIX_TRACK_INFO_ACCESSORS(RemoteTrack)
#undef TAVIX_TRACK_INFO_ACCESSORS

RoomResult<> apply_track_info(TrackInner& track, const livekit::TrackInfo& info) {
  // All checks come before the lock and the first write, so an info that is refused leaves the
  // track exactly as it was.
  if (info.type() == livekit::DATA)
    return tavix::unexpected(RoomModelError::internal("data tracks are not implemented yet"));
  if (info.type() != livekit::AUDIO && info.type() != livekit::VIDEO)
    return tavix::unexpected(RoomModelError::internal("track info of an unknown type"));
  if (!valid_sid(info.sid(), "TR_"))
    return tavix::unexpected(RoomModelError::internal("track info without a track sid"));
  // Features are stored as plain integers in the message and may include values newer than this
  // build; those are dropped before the cast to the enum.
  std::vector<livekit::AudioTrackFeature> features;
  for (int f : info.audio_features())
    if (livekit::AudioTrackFeature_IsValid(f)) features.push_back(static_cast<livekit::AudioTrackFeature>(f));
  // The lock is taken here, so a caller must not already hold the track's mutex. The mute flag is
  // left alone: callers set it themselves, each from its own source.
  std::lock_guard lock(track.mutex);
  track.source = track_source_from_proto(info.source());
  track.name = info.name();
  track.sid = info.sid();
  track.audio_features = std::move(features);
  track.info = info;
  return {};
}

// ---- timing records ---------------------------------------------------------------------------------

std::shared_ptr<UnboundedChannel<rtc::VideoTimingEvent>> VideoTimingChannel::subscribe() {
  // The channel is kept here only by a weak reference. The subscriber owns it, and dropping it is
  // how a subscription ends.
  auto ch = std::make_shared<UnboundedChannel<rtc::VideoTimingEvent>>(ex_);
  std::lock_guard lock(mutex_);
  receivers_.push_back(ch);
  return ch;
}

void VideoTimingChannel::send(const rtc::VideoTimingEvent& event) {
  std::lock_guard lock(mutex_);
  // Delivers to each live receiver and prunes on the way: a receiver that is gone, or whose
  // channel refuses the event, is erased. erase returns the next element, so the iterator must not
  // be advanced on that path.
  for (auto it = receivers_.begin(); it != receivers_.end();) {
    auto ch = it->lock();
    if (!ch || !ch->send(event)) {
      it = receivers_.erase(it);
      continue;
    }
    ++it;
  }
}

namespace {
constexpr const char* kVideoTrackTarget = "livekit::room::track::local_video_track";

// The observer that forwards a handler's timing records to the channel;
// none clears it. It holds the channel, not the track.
rtc::VideoTimingHandler forward_timing(std::shared_ptr<VideoTimingChannel> channel) {
  return [channel = std::move(channel)](const rtc::VideoTimingEvent& e) { channel->send(e); };
}

// A null channel leaves the observer empty, and passing the empty optional on is what clears an
// earlier one. `publish` selects the sending or the receiving side of the handler.
void install_timing(const rtc::PacketTrailerHandler& handler, const std::shared_ptr<VideoTimingChannel>& channel,
                    bool publish) {
  std::optional<rtc::VideoTimingHandler> observer;
  if (channel) observer = forward_timing(channel);
  if (publish) handler.set_publish_timing_observer(std::move(observer));
  else handler.set_subscribe_timing_observer(std::move(observer));
}

// Sets the track's packet-trailer handler, giving it the timing slot's
// channel (or clearing its observer when the slot is empty).
void set_trailer_handler(TrackInner& track, rtc::PacketTrailerHandler handler, bool publish) {
  // The slot is copied under its own lock, which is released before the trailer lock is taken.
  // This function and set_timing_slot take the two locks one after the other and never nested, so
  // they cannot deadlock against each other.
  std::shared_ptr<VideoTimingChannel> channel;
  {
    std::lock_guard lock(track.timing_mutex);
    channel = track.timing;
  }
  install_timing(handler, channel, publish);
  std::lock_guard lock(track.trailer_mutex);
  track.trailer = std::move(handler);
}

// Works whether the channel or the handler comes first. The slot is filled before the handler is
// looked up: with no handler yet, the channel waits in the slot until set_trailer_handler reads
// it.
void set_timing_slot(TrackInner& track, std::shared_ptr<VideoTimingChannel> channel, bool publish) {
  {
    std::lock_guard lock(track.timing_mutex);
    track.timing = channel;
  }
  std::optional<rtc::PacketTrailerHandler> handler;
  {
    std::lock_guard lock(track.trailer_mutex);
    handler = track.trailer;
  }
  // A handler already in place reports from now on.
  if (handler) install_timing(*handler, channel, publish);
}

// Gives no sender before the track is published and again after it is unpublished, since
// unpublishing takes the transceiver out of the record. Callers must treat that as a normal state.
std::optional<rtc::RtpSender> sender_of(const TrackInner& track) {
  std::lock_guard lock(track.mutex);
  if (!track.transceiver) return std::nullopt;
  return track.transceiver->sender();
}

// A sender whose simulcast the answer refused sends one plain layer that
// cannot be written to: the layer and bitrate changes of dynacast and of
// the quality caps are skipped for it, which is logged once per track.
bool skip_refused_simulcast(TrackInner& track, const rtc::RtpSender& sender, std::string_view what) {
  if (!sender.simulcast_refused()) return false;
  // The exchange is atomic, so of several callers arriving together exactly one sees false and
  // logs. The sid is read only on that path, sparing the others the track's lock.
  if (!track.simulcast_refusal_logged.exchange(true)) {
    std::string sid;
    {
      std::lock_guard lock(track.mutex);
      sid = track.sid;
    }
    TAVIX_WARN(kVideoTrackTarget, "{}: the answer refused simulcast for track {}; it sends one layer, left as is", what,
               sid);
  }
  return true;
}

// `change` may run more than once (see RtpSender::update_parameters): it
// starts from the parameters it is given each time.
RoomResult<> update_parameters(rtc::RtpSender& sender, const std::function<bool(rtc::RtpParameters&)>& change) {
  // Hands the change on and rewraps a failure as a room error. A change that returns false asks
  // for no write, which the callers here use both for "nothing differs" and for "no encodings".
  auto set = sender.update_parameters(change);
  if (!set)
    return tavix::unexpected(RoomModelError::internal("failed to set sender parameters: " + set.error().message));
  return {};
}
}  // namespace

void LocalTrack::set_timing_channel(std::shared_ptr<VideoTimingChannel> channel) {
  // `true` selects the publishing side, so the records come from the sender's handler; RemoteTrack
  // passes false for the receiver's.
  set_timing_slot(*inner_, std::move(channel), true);
}

// Looks at the slot and not at an installed handler, so it is already true for a channel set
// before publishing. set_up_sender_trailer relies on this to make a handler even when no trailer
// feature was asked for.
bool LocalTrack::has_publish_timing_observer() const {
  std::lock_guard lock(inner_->timing_mutex);
  return inner_->timing != nullptr;
}

void RemoteTrack::set_timing_channel(std::shared_ptr<VideoTimingChannel> channel) {
  set_timing_slot(*inner_, std::move(channel), false);
}

std::vector<PublishingLayerParameters> LocalTrack::sender_encodings() const {
  // An unpublished track yields an empty list rather than an error, and a limit the sender has not
  // set is reported as 0.
  auto sender = sender_of(*inner_);
  if (!sender) return {};
  std::vector<PublishingLayerParameters> out;
  for (const auto& e : sender->parameters().encodings)
    out.push_back({e.rid, e.max_bitrate.value_or(0), e.max_framerate.value_or(0)});
  return out;
}

RoomResult<> LocalTrack::set_encoding_parameters(const std::vector<PublishingLayerParameters>& params) {
  auto sender = sender_of(*inner_);
  if (!sender) return tavix::unexpected(RoomModelError::internal("cannot set publishing parameters: no transceiver"));
  // An empty list does not stop here: it goes on to the callback, which writes nothing but still
  // finds out whether the sender has encodings.
  if (!params.empty() && skip_refused_simulcast(*inner_, *sender, "publishing parameters")) return {};
  // Carries a result out of the callback. Returning false there only means that nothing is
  // written, so the missing encodings must be remembered separately to become an error afterwards.
  bool no_encodings = false;
  auto set = update_parameters(*sender, [&](rtc::RtpParameters& parameters) {
    no_encodings = parameters.encodings.empty();
    if (no_encodings || params.empty()) return false;
    bool changed = false;
    // A single unnamed encoding answers to any rid: the engine gives the
    // only layer of a sender without simulcast no rid.
    const bool single_unnamed = parameters.encodings.size() == 1 && parameters.encodings[0].rid.empty();
    for (auto& e : parameters.encodings) {
      // begin() is a valid entry here, because an empty list has already returned. With several
      // entries and one unnamed encoding, the first entry is the one applied.
      auto it = single_unnamed
                    ? params.begin()
                    : std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.rid == e.rid; });
      // A layer the caller did not mention keeps its limits, so a partial list changes only the
      // layers it names.
      if (it == params.end()) continue;
      // Compared as floating point: a NaN never equals, so it is written.
      const double framerate = it->max_framerate;
      if (e.max_bitrate == it->max_bitrate && e.max_framerate && *e.max_framerate == framerate) continue;
      e.max_bitrate = it->max_bitrate;
      e.max_framerate = framerate;
      changed = true;
    }
    return changed;
  });
  // Checked before the update's own result, which says nothing about a sender that had no
  // encodings to change.
  if (no_encodings)
    return tavix::unexpected(RoomModelError::internal("cannot set publishing parameters: sender has no encodings"));
  return set;
}

// The result tells whether a minimum was really removed. It is false when no encoding had one and
// also when the sender's simulcast was refused; only a missing sender or a failed write is an
// error.
RoomResult<bool> LocalTrack::clear_min_bitrate() {
  auto sender = sender_of(*inner_);
  if (!sender) return tavix::unexpected(RoomModelError::internal("cannot clear min bitrate: no transceiver"));
  if (skip_refused_simulcast(*inner_, *sender, "min bitrate")) return false;
  bool changed = false;
  auto set = update_parameters(*sender, [&](rtc::RtpParameters& parameters) {
    // Reset at the start of each run: the callback may be repeated with fresh parameters, and a
    // true left over from an earlier run would report a change that was not made.
    changed = false;
    for (auto& e : parameters.encodings)
      if (e.min_bitrate) {
        e.min_bitrate.reset();
        changed = true;
      }
    return changed;
  });
  if (!set) return tavix::unexpected(set.error());
  return changed;
}

namespace {
// Switches the sender's layers as `qualities` ask; the caller holds the
// track's layers lock. `always` writes also when no layer changes.
RoomResult<> write_publishing_layers(TrackInner& track, const std::vector<SubscribedQuality>& qualities, bool always) {
  auto sender = sender_of(track);
  if (!sender) return tavix::unexpected(RoomModelError::internal("cannot set publishing layers: no transceiver"));
  // Reported as success, since there is no layer to switch and repeating the request would not
  // help.
  if (skip_refused_simulcast(track, *sender, "dynacast")) return {};
  bool no_encodings = false, changed = false;
  std::string summary;
  auto set = update_parameters(*sender, [&](rtc::RtpParameters& parameters) {
    no_encodings = parameters.encodings.empty();
    if (no_encodings) return false;
    // Both the flag and the log text are rebuilt on each run, otherwise a repeated callback would
    // list the layers twice.
    changed = false;
    summary.clear();
    for (auto& e : parameters.encodings) {
      const auto quality = quality_for_rid(e.rid);
      auto it = std::find_if(qualities.begin(), qualities.end(), [&](const auto& q) { return q.quality == quality; });
      // A layer that `qualities` does not mention is switched off, just like one listed as
      // disabled. If only LOW is listed as enabled, "q" stays on while "h" and "f" stop.
      const bool wanted = it != qualities.end() && it->enabled;
      if (e.active != wanted) {
        e.active = wanted;
        changed = true;
      }
      if (!summary.empty()) summary += ", ";
      summary += e.rid + "(" + video_quality_name(static_cast<int>(quality)) + ")=" + (e.active ? "ON" : "off");
    }
    // Returning true asks for the write. With `always` set that happens even when each flag
    // already matches.
    return changed || always;
  });
  // Missing encodings are only logged here, unlike in set_encoding_parameters, so a quality update
  // from the server does not turn into an error.
  if (no_encodings) {
    TAVIX_DEBUG(kVideoTrackTarget, "dynacast: no sender encodings available, ignoring quality update");
    return {};
  }
  if (!set) return set;
  if (changed || always)
    TAVIX_DEBUG(kVideoTrackTarget, "{}{}]", changed ? "dynacast: layers changed -> [" : "dynacast: layers unchanged [",
                summary);
  return {};
}
}  // namespace

RoomResult<> LocalTrack::set_publishing_layers(const std::vector<SubscribedQuality>& qualities) {
  // The lock covers both storing the wish and writing it. Without that, a concurrent
  // reassert_publishing_layers could write the older wish after the newer one.
  std::lock_guard lock(inner_->layers_mutex);
  inner_->wanted_layers = qualities;
  // Written even unchanged: the engine may have put a layer back meanwhile.
  return write_publishing_layers(*inner_, qualities, true);
}

RoomResult<> LocalTrack::reassert_publishing_layers() {
  std::lock_guard lock(inner_->layers_mutex);
  // Before the first set_publishing_layers there is no wish, and the sender's layers are left as
  // they are. An empty list is different: it is a wish, and it switches all the layers off.
  if (!inner_->wanted_layers) return {};
  // `false` limits the write to a real difference, so calling this repeatedly costs no needless
  // parameter updates.
  return write_publishing_layers(*inner_, *inner_->wanted_layers, false);
}

namespace {
// A detached track has an empty handle: it is always enabled.
void set_native_enabled(const rtc::MediaStreamTrack& t, bool enabled) {
  // The parameter is const while enabling needs a mutable track object, hence the copy.
  auto copy = t;
  if (auto* v = copy.video()) {
    if (!v->handle().empty()) v->set_enabled(enabled);
  } else if (auto* a = copy.audio()) {
    if (!a->handle().empty()) a->set_enabled(enabled);
  }
}

// Mirrors set_native_enabled: an empty handle counts as enabled, and a track object that is
// neither video nor audio counts as disabled.
bool native_enabled(const rtc::MediaStreamTrack& t) {
  if (auto* v = t.video()) return v->handle().empty() || v->enabled();
  if (auto* a = t.audio()) return a->handle().empty() || a->enabled();
  return false;
}
}  // namespace

// A track that is already muted returns early, so repeated calls raise one event and send one
// request. The lock ends with the inner block because local_track_mute_changed takes the same
// mutex again.
void LocalTrack::mute() {
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->muted) return;
    inner_->muted = true;
  }
  set_native_enabled(inner_->rtc, false);
  local_track_mute_changed(inner_, true);
}

void LocalTrack::unmute() {
  {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->muted) return;
    inner_->muted = false;
  }
  // The native track is enabled before the publication, the listeners and the server hear about
  // the change.
  set_native_enabled(inner_->rtc, true);
  local_track_mute_changed(inner_, false);
}

// Carries a mute change from the track to its publication, the listeners and the server, in that
// order. A track that is not published has no publication to lock and stops at the first check,
// leaving only its own flag and native track changed.
void local_track_mute_changed(const std::shared_ptr<TrackInner>& track, bool muted) {
  std::shared_ptr<LocalPublicationInner> pub;
  {
    std::lock_guard lock(track->mutex);
    pub = track->publication.lock();
  }
  if (!pub) return;
  std::shared_ptr<RoomSession> session;
  std::shared_ptr<ParticipantInner> participant;
  std::string sid;
  {
    // The track's lock is already released here. Both the flag and the stored info are updated, so
    // is_muted() and info() agree.
    std::lock_guard lock(pub->mutex);
    pub->muted = muted;
    pub->info.set_muted(muted);
    session = pub->session.lock();
    participant = pub->participant.lock();
    sid = pub->info.sid();
  }
  if (!session || !participant) return;
  LocalParticipant lp(participant);
  LocalTrackPublication publication(pub);
  if (muted) session->dispatch(room_event::TrackMuted{lp, publication});
  else session->dispatch(room_event::TrackUnmuted{lp, publication});
  // The server is told from a separate task and a failure is only logged: the local state and the
  // event stand either way. The values go in as parameters because the lambda is gone before the
  // task ends.
  session->spawn("mute_track", [](rtc_engine::RtcEngine engine, std::string track_sid, bool m) -> Task<void> {
    auto r = co_await engine.mute_track(track_sid, m);
    if (!r) TAVIX_WARN(kLocalTarget, "could not mute track: {}", r.error().display());
  }(session->engine, sid, muted));
}

// ---- local publications ----------------------------------------------------------------------------

#define TAVIX_PUBLICATION_ACCESSORS(Class)                 \
  std::string Class::sid() const {                         \
    std::lock_guard lock(inner_->mutex);                   \
    return inner_->info.sid();                             \
  }                                                        \
  std::string Class::name() const {                        \
    std::lock_guard lock(inner_->mutex);                   \
    return inner_->info.name();                            \
  }                                                        \
  MediaKind Class::kind() const {                          \
    std::lock_guard lock(inner_->mutex);                   \
    return kind_of(inner_->info);                          \
  }                                                        \
  TrackSource Class::source() const {                      \
    std::lock_guard lock(inner_->mutex);                   \
    return track_source_from_proto(inner_->info.source()); \
  }                                                        \
  bool Class::is_muted() const {                           \
    std::lock_guard lock(inner_->mutex);                   \
    return inner_->muted;                                  \
  }                                                        \
  bool Class::simulcasted() const {                        \
    std::lock_guard lock(inner_->mutex);                   \
    return inner_->info.simulcast();                       \
  }                                                        \
  std::pair<uint32_t, uint32_t> Class::dimension() const { \
    std::lock_guard lock(inner_->mutex);                   \
    return info_dimension(inner_->info);                   \
  }                                                        \
  livekit::TrackInfo Class::info() const {                 \
    std::lock_guard lock(inner_->mutex);                   \
    return inner_->info;                                   \
  }

// Apart from is_muted, these accessors are computed from the stored info, so replacing that info
// under the lock changes the sid, name, source and dimensions together. The mute flag is a field
// of its own, and whoever replaces the info must set it as well.
TAVIX_PUBLICATION_ACCESSORS(LocalTrackPublication)
TAVIX_PUBLICATION_ACCESSORS(RemoteTrackPublication)
#undef TAVIX_PUBLICATION_ACCESSORS

TrackPublishOptions LocalTrackPublication::publish_options() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->options;
}

// Empty once the track has been unpublished, even for a handle the caller kept.
std::optional<LocalTrack> LocalTrackPublication::track() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->track;
}

void LocalTrackPublication::mute() {
  // track() returns a copy and releases the publication's lock before mute() runs. That matters
  // because muting comes back through local_track_mute_changed, which takes this lock.
  if (auto t = track()) t->mute();
}

void LocalTrackPublication::unmute() {
  if (auto t = track()) t->unmute();
}

// ---- remote publications ------------------------------------------------------------------------------

std::optional<RemoteTrack> RemoteTrackPublication::track() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->track;
}

// The caller's wish, which can be true while no track is attached yet; is_subscribed tells whether
// one is.
bool RemoteTrackPublication::is_desired() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->wanted;
}

bool RemoteTrackPublication::is_subscribed() const { return track().has_value(); }

// True only when three things hold: a track is attached, the caller has not disabled it, and the
// native track is enabled. The native check runs after the lock is released, on the copied track.
bool RemoteTrackPublication::is_enabled() const {
  std::optional<RemoteTrack> t;
  bool enabled;
  {
    std::lock_guard lock(inner_->mutex);
    t = inner_->track;
    enabled = inner_->enabled;
  }
  return t && enabled && native_enabled(t->inner()->rtc);
}

VideoQuality RemoteTrackPublication::preferred_quality() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->quality;
}

namespace {
// Attaches `next` (or detaches with none), announcing the old track's end
// before the new one.
void set_remote_track(const RemoteTrackPublication& pub, std::optional<RemoteTrack> next) {
  const auto& inner = pub.inner();
  std::optional<RemoteTrack> previous;
  std::shared_ptr<RoomSession> session;
  std::shared_ptr<ParticipantInner> participant;
  {
    std::lock_guard lock(inner->mutex);
    // The swap happens under the lock, so two callers can never both get the same previous track
    // and announce its end twice.
    previous = std::exchange(inner->track, next);
    // A newly attached track has been sent no size yet. Forgetting the last one lets
    // set_video_dimensions send the same size again for it.
    if (next) inner->sent_dimensions.reset();
    session = inner->session.lock();
    participant = inner->participant.lock();
  }
  // The track has been swapped by now even without a session or participant; only the cryptor
  // removal and the events are skipped.
  if (!session || !participant) return;
  RemoteParticipant rp(participant);
  // The old track's cryptor goes before either event is dispatched, so it is already removed when
  // the new track is announced.
  if (previous) session->e2ee.remove_frame_cryptor(rp.identity(), previous->sid());
  if (previous) session->dispatch(room_event::TrackUnsubscribed{*previous, pub, rp});
  if (next) session->dispatch(room_event::TrackSubscribed{*next, pub, rp});
}

livekit::SignalRequest track_settings(const std::string& sid, bool disabled, VideoQuality quality, uint32_t width,
                                      uint32_t height) {
  livekit::SignalRequest req;
  auto* s = req.mutable_track_setting();
  s->add_track_sids(sid);
  s->set_disabled(disabled);
  // The cast carries the number over unchanged, so both quality enums must keep the same values.
  s->set_quality(static_cast<livekit::VideoQuality>(quality));
  s->set_width(width);
  s->set_height(height);
  return req;
}
}  // namespace

// The wish is stored first, so is_desired() reflects it even when the publication has been removed
// or the session is gone and no request follows.
void RemoteTrackPublication::set_subscribed(bool wanted) {
  std::shared_ptr<RoomSession> session;
  std::string sid, participant_sid;
  bool removed;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->wanted = wanted;
    session = inner_->session.lock();
    sid = inner_->info.sid();
    participant_sid = inner_->participant_sid;
    removed = inner_->removed;
  }
  if (removed || !session) return;
  // Unsubscribing detaches the track at once instead of waiting for the server. Subscribing only
  // sends the request; the track is attached later, by add_subscribed_media_track, once its media
  // arrives.
  if (!wanted) set_remote_track(*this, std::nullopt);
  livekit::SignalRequest req;
  auto* u = req.mutable_subscription();
  u->add_track_sids(sid);
  u->set_subscribe(wanted);
  // The sid goes into the message twice: in the flat list above and here under its participant.
  auto* pt = u->add_participant_tracks();
  pt->set_participant_sid(participant_sid);
  pt->add_track_sids(sid);
  send_in_background(session, "UpdateSubscription", std::move(req));
}

void RemoteTrackPublication::set_video_quality(VideoQuality quality) {
  std::shared_ptr<RoomSession> session;
  std::string sid;
  {
    std::lock_guard lock(inner_->mutex);
    // Refused before anything is stored, so preferred_quality() keeps its earlier value for a
    // track without simulcast layers.
    if (!inner_->info.simulcast()) {
      TAVIX_WARN(kPublicationTarget, "Cannot set video quality for a track that is not simulcasted");
      return;
    }
    inner_->quality = quality;
    session = inner_->session.lock();
    sid = inner_->info.sid();
  }
  if (!session) return;
  send_in_background(session, "UpdateTrackSettings", track_settings(sid, false, quality, 0, 0));
}

void RemoteTrackPublication::set_video_dimensions(uint32_t width, uint32_t height) {
  std::shared_ptr<RoomSession> session;
  std::string sid;
  VideoQuality quality;
  {
    std::lock_guard lock(inner_->mutex);
    // Without an attached track the size is not even remembered, so a caller has to set it again
    // after subscribing.
    if (!inner_->track) return;
    const std::pair<uint32_t, uint32_t> wanted{width, height};
    if (inner_->wanted_dimensions == wanted && inner_->sent_dimensions == wanted) return;
    inner_->wanted_dimensions = wanted;
    // Only a size that differs from the last one sent produces a request. Setting 640x360 twice
    // sends once; after the track is replaced the sent size is empty, so a third call sends it
    // again.
    if (inner_->sent_dimensions == wanted) return;
    inner_->sent_dimensions = wanted;
    session = inner_->session.lock();
    sid = inner_->info.sid();
    quality = inner_->quality;
  }
  if (!session) return;
  // is_enabled() takes the publication's lock itself, so it may be called only here, after the
  // block above has released it.
  TAVIX_INFO(kRemoteTarget,
             "subscriber: sending UpdateTrackSettings to SFU: track={}, dimensions={}x{}, quality={}, disabled={}", sid,
             width, height, static_cast<int>(quality), !is_enabled());
  send_in_background(session, "UpdateTrackSettings", track_settings(sid, !is_enabled(), quality, width, height));
}

void RemoteTrackPublication::set_enabled(bool enabled) {
  std::shared_ptr<RoomSession> session;
  std::string sid;
  VideoQuality quality;
  std::pair<uint32_t, uint32_t> dims;
  std::optional<RemoteTrack> track;
  {
    std::lock_guard lock(inner_->mutex);
    // Nothing is stored or sent without a track, so a call made before the subscription has no
    // later effect.
    track = inner_->track;
    if (!track) return;
    session = inner_->session.lock();
    sid = inner_->info.sid();
    quality = inner_->quality;
    dims = info_dimension(inner_->info);
    // Kept beside the native track rather than in it: a remote video track
    // that was disabled and enabled again delivers no further frames.
    inner_->enabled = enabled;
  }
  if (!session) return;
  // The message has the opposite sense: enabling sends disabled = false. The stored quality goes
  // along, since one message carries all the settings.
  send_in_background(session, "UpdateTrackSettings", track_settings(sid, !enabled, quality, dims.first, dims.second));
}

// ---- participants ------------------------------------------------------------------------------------

std::string ParticipantBase::sid() const {
  // These getters copy one field under a shared lock, so readers do not block each other. Two
  // calls in a row may straddle an update: a name and metadata read separately need not come from
  // the same participant info.
  std::shared_lock lock(inner_->mutex);
  return inner_->sid;
}
std::string ParticipantBase::identity() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->identity;
}
std::string ParticipantBase::name() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->name;
}
std::string ParticipantBase::metadata() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->metadata;
}
std::map<std::string, std::string> ParticipantBase::attributes() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->attributes;
}
ParticipantState ParticipantBase::state() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->state;
}
ParticipantKind ParticipantBase::kind() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->kind;
}
std::vector<livekit::ParticipantInfo_KindDetail> ParticipantBase::kind_details() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->kind_details;
}
int64_t ParticipantBase::joined_at_ms() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->joined_at_ms;
}
int32_t ParticipantBase::client_protocol() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->client_protocol;
}
DisconnectReason ParticipantBase::disconnect_reason() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->disconnect_reason;
}
std::optional<livekit::ParticipantPermission> ParticipantBase::permission() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->permission;
}
bool ParticipantBase::is_speaking() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->speaking;
}
float ParticipantBase::audio_level() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->audio_level;
}
ConnectionQuality ParticipantBase::connection_quality() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->quality;
}
bool ParticipantBase::is_encrypted() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->encrypted;
}

std::map<std::string, RemoteTrackPublication> RemoteParticipant::track_publications() const {
  // Returns a snapshot. The map can be iterated while publications come and go, which
  // remote_update_info needs as it removes entries during its loop; the handles in it still share
  // the live publication records.
  std::map<std::string, RemoteTrackPublication> out;
  std::shared_lock lock(inner_->publications_mutex);
  for (const auto& [sid, p] : inner_->remote_publications) out.emplace(sid, RemoteTrackPublication(p));
  return out;
}

std::optional<RemoteTrackPublication> RemoteParticipant::get_track_publication(const std::string& sid) const {
  // The returned handle keeps the publication's record alive after it leaves the map, so a caller
  // can go on using it safely with respect to lifetime.
  std::shared_lock lock(inner_->publications_mutex);
  auto it = inner_->remote_publications.find(sid);
  if (it == inner_->remote_publications.end()) return std::nullopt;
  return RemoteTrackPublication(it->second);
}

std::map<std::string, LocalTrackPublication> LocalParticipant::track_publications() const {
  // A snapshot like the remote one: later publishes and unpublishes do not change the returned
  // map, but the publications in it are shared.
  std::map<std::string, LocalTrackPublication> out;
  std::shared_lock lock(inner_->publications_mutex);
  for (const auto& [sid, p] : inner_->local_publications) out.emplace(sid, LocalTrackPublication(p));
  return out;
}

std::optional<LocalTrackPublication> LocalParticipant::get_track_publication(const std::string& sid) const {
  std::shared_lock lock(inner_->publications_mutex);
  auto it = inner_->local_publications.find(sid);
  if (it == inner_->local_publications.end()) return std::nullopt;
  return LocalTrackPublication(it->second);
}

namespace {
// Builds a track with no media behind it. The empty native handle is what set_native_enabled and
// native_enabled test for, so muting such a track touches no native object.
std::shared_ptr<TrackInner> detached_track(MediaKind kind, bool local, std::string name, std::string sid) {
  auto native = kind == MediaKind::Audio ? rtc::MediaStreamTrack(rtc::RtcAudioTrack({}))
                                         : rtc::MediaStreamTrack(rtc::RtcVideoTrack({}));
  auto inner = std::make_shared<TrackInner>(kind, local, std::move(native));
  inner->name = std::move(name);
  inner->sid = std::move(sid);
  return inner;
}

std::shared_ptr<ParticipantInner> detached_inner(bool local, const livekit::ParticipantInfo& info) {
  auto inner = std::make_shared<ParticipantInner>(local);
  inner->sid = info.sid();
  inner->identity = info.identity();
  inner->name = info.name();
  inner->metadata = info.metadata();
  inner->attributes = {info.attributes().begin(), info.attributes().end()};
  // This also sets the state from the info, so the assignment of Active must follow it; in the
  // other order the info's state would win.
  copy_participant_facts(*inner, info);
  inner->state = ParticipantState::Active;
  return inner;
}
}  // namespace

LocalTrack detached_local_track(MediaKind kind, std::string name, std::string sid) {
  return LocalTrack(detached_track(kind, true, std::move(name), std::move(sid)));
}

RemoteTrack detached_remote_track(MediaKind kind, std::string name, std::string sid) {
  return RemoteTrack(detached_track(kind, false, std::move(name), std::move(sid)));
}

// The publications made here get no session. Calls such as set_subscribed or set_enabled therefore
// change the local fields and return before any request is sent.
RemoteParticipant detached_remote_participant(const livekit::ParticipantInfo& info, bool speaking) {
  auto inner = detached_inner(false, info);
  inner->speaking = speaking;
  for (const auto& track : info.tracks()) {
    auto pub = std::make_shared<RemotePublicationInner>();
    pub->info = track;
    pub->muted = track.muted();
    pub->wanted = true;
    pub->track = detached_remote_track(kind_of(track), track.name(), track.sid());
    pub->participant_sid = info.sid();
    // The publication refers back to its participant weakly while the participant's map owns the
    // publication, so the two do not keep each other alive.
    pub->participant = inner;
    inner->remote_publications[track.sid()] = std::move(pub);
  }
  return RemoteParticipant(std::move(inner));
}

LocalParticipant detached_local_participant(const livekit::ParticipantInfo& info) {
  auto inner = detached_inner(true, info);
  for (const auto& track : info.tracks()) {
    auto pub = std::make_shared<LocalPublicationInner>();
    pub->info = track;
    pub->muted = track.muted();
    // The track is not linked back to this publication. Muting it changes the track's own flag and
    // ends in local_track_mute_changed without touching the publication.
    pub->track = detached_local_track(kind_of(track), track.name(), track.sid());
    pub->participant = inner;
    inner->local_publications[track.sid()] = std::move(pub);
  }
  return LocalParticipant(std::move(inner));
}

void apply_participant_info(const std::shared_ptr<RoomSession>& session, const Participant& participant,
                            const livekit::ParticipantInfo& info) {
  // Takes over the identity fields and collects an event for each visible change. The events are
  // dispatched only after the lock is released, so a handler that reads the participant does not
  // run into the lock held here.
  auto inner = std::visit([](const auto& p) { return p.inner(); }, participant);
  std::vector<RoomEvent> events;
  {
    std::unique_lock lock(inner->mutex);
    // Our own infos come from the join and from the server's updates, which
    // may cross: a restart's join broadcast landing after the metadata we
    // sent again would take that metadata back.
    if (inner->local && inner->sid == info.sid() && info.version() < inner->info_version) return;
    // Only an older version for the same local sid was dropped above: holding 3, an info with 2 is
    // ignored and another 3 is applied. A new sid is accepted whatever its version, and remote
    // participants are not compared at all.
    inner->info_version = info.version();
    inner->sid = info.sid();
    inner->identity = info.identity();
    if (inner->name != info.name()) {
      // exchange stores the new value and hands out the old one in a single step, so the event can
      // carry both.
      auto old = std::exchange(inner->name, info.name());
      events.emplace_back(room_event::ParticipantNameChanged{participant, std::move(old), inner->name});
    }
    if (inner->metadata != info.metadata()) {
      auto old = std::exchange(inner->metadata, info.metadata());
      events.emplace_back(room_event::ParticipantMetadataChanged{participant, std::move(old), inner->metadata});
    }
    std::map<std::string, std::string> attributes(info.attributes().begin(), info.attributes().end());
    // Must run before the move below, which replaces the old attributes the comparison needs.
    auto changed = changed_attributes(inner->attributes, attributes);
    inner->attributes = std::move(attributes);
    if (!changed.empty())
      events.emplace_back(room_event::ParticipantAttributesChanged{participant, std::move(changed)});
    std::optional<livekit::ParticipantPermission> permission;
    if (info.has_permission()) permission = info.permission();
    // Protobuf messages have no operator==, so the serialized bytes are compared. Two absent
    // permissions are equal; an absent and a present one differ even if the present one is empty.
    auto same_permission = [](const auto& a, const auto& b) {
      if (a.has_value() != b.has_value()) return false;
      return !a || a->SerializeAsString() == b->SerializeAsString();
    };
    if (!same_permission(inner->permission, permission)) {
      inner->permission = permission;
      events.emplace_back(room_event::ParticipantPermissionChanged{participant, permission});
    }
    // State, kind and the other facts are updated without an event from here.
    copy_participant_facts(*inner, info);
  }
  for (const auto& e : events) session->dispatch(e);
}

// Does no locking: the caller holds the participant's lock or, as detached_inner does, owns a
// record nobody else can see yet.
void copy_participant_facts(ParticipantInner& inner, const livekit::ParticipantInfo& info) {
  const int state = info.state();
  // A number outside the known range 0 to 3 becomes Joining instead of an enum value without a
  // name; a state of 7 would do so.
  inner.state = state >= 0 && state <= 3 ? static_cast<ParticipantState>(state) : ParticipantState::Joining;
  inner.kind = participant_kind_from_proto(info.kind());
  inner.kind_details = kind_details_from_proto(info);
  inner.joined_at_ms = info.joined_at_ms();
  inner.client_protocol = info.client_protocol();
  const int reason = info.disconnect_reason();
  // A reason this build does not know is reported as UNKNOWN_REASON.
  inner.disconnect_reason = livekit::DisconnectReason_IsValid(reason) ? static_cast<DisconnectReason>(reason)
                                                                      : livekit::UNKNOWN_REASON;
}

void remote_update_info(const std::shared_ptr<RoomSession>& session, const RemoteParticipant& participant,
                        const livekit::ParticipantInfo& info) {
  // The participant's own fields come first, so the track events that follow already see its new
  // name, metadata and state.
  apply_participant_info(session, participant, info);
  const auto& inner = participant.inner();
  // The info lists the full set of tracks. Sids met in the loop are noted here, and a publication
  // whose sid is missing afterwards counts as unpublished.
  std::set<std::string> seen;
  for (const auto& t : info.tracks()) {
    if (!valid_sid(t.sid(), "TR_") || (t.type() != livekit::AUDIO && t.type() != livekit::VIDEO)) {
      TAVIX_WARN(kRemoteTarget, "track info that cannot be held skipped");
      // The sid is skipped before it is noted in `seen`, so a publication still held under it is
      // removed by the loop at the end.
      continue;
    }
    seen.insert(t.sid());
    if (auto existing = participant.get_track_publication(t.sid())) {
      bool changed;
      {
        // The lock order is the publication first, then its track. add_subscribed_media_track
        // avoids nesting the two for this reason; taking them the other way round elsewhere could
        // deadlock.
        std::lock_guard lock(existing->inner()->mutex);
        existing->inner()->info = t;
        // Compared before the next line overwrites the old flag. The info was replaced above, but
        // the flag is a separate field and still holds the previous state.
        changed = existing->inner()->muted != t.muted();
        existing->inner()->muted = t.muted();
        if (existing->inner()->track) {
          auto& track_inner = *existing->inner()->track->inner();
          (void)apply_track_info(track_inner, t);
          // Taken only now because apply_track_info locks the same mutex for itself and has
          // released it by this point.
          std::lock_guard tl(track_inner.mutex);
          track_inner.muted = t.muted();
        }
      }
      // Dispatched after the publication's lock is gone, and only for a real change, so an update
      // repeating the same mute state raises nothing.
      if (changed) {
        if (t.muted()) session->dispatch(room_event::TrackMuted{participant, *existing});
        else session->dispatch(room_event::TrackUnmuted{participant, *existing});
      }
      continue;
    }
    auto pub = std::make_shared<RemotePublicationInner>();
    pub->info = t;
    pub->muted = t.muted();
    // With auto_subscribe off the publication starts as not wanted, and is_desired() says so until
    // set_subscribed(true).
    pub->wanted = session->options.auto_subscribe;
    pub->participant_sid = info.sid();
    pub->participant = inner;
    pub->session = session;
    {
      // Inserted before TrackPublished is dispatched, so a listener can already look the
      // publication up by its sid.
      std::unique_lock lock(inner->publications_mutex);
      inner->remote_publications.insert_or_assign(t.sid(), pub);
    }
    session->dispatch(room_event::TrackPublished{RemoteTrackPublication(pub), participant});
  }
  // Iterates over a copy of the map, because remote_unpublish_track erases from the real one.
  for (const auto& [sid, _] : participant.track_publications())
    if (!seen.count(sid)) remote_unpublish_track(session, participant, sid);
  // Publications came, went or changed their encryption.
  update_encryption_status(session, participant);
}

void remote_unpublish_track(const std::shared_ptr<RoomSession>& session, const RemoteParticipant& participant,
                            const std::string& sid) {
  std::shared_ptr<RemotePublicationInner> pub;
  {
    std::unique_lock lock(participant.inner()->publications_mutex);
    auto it = participant.inner()->remote_publications.find(sid);
    if (it == participant.inner()->remote_publications.end()) return;
    // Found and erased under one lock, so when two callers name the same sid only one goes on to
    // raise events. The other, like a caller with an unknown sid, returns silently.
    pub = it->second;
    participant.inner()->remote_publications.erase(it);
  }
  RemoteTrackPublication publication(pub);
  // A subscribed track ends in steps: its native track is disabled, TrackUnsubscribed is
  // dispatched, and TrackUnpublished follows below.
  if (auto t = publication.track()) {
    set_native_enabled(t->inner()->rtc, false);
    set_remote_track(publication, std::nullopt);
  }
  {
    std::lock_guard lock(pub->mutex);
    // From now on set_subscribed on a handle someone kept records the wish but sends no request
    // for a track that no longer exists.
    pub->removed = true;
  }
  session->dispatch(room_event::TrackUnpublished{publication, participant});
  update_encryption_status(session, participant);
}

// Folds the encryption of the received data into one flag. The sequence Gcm, None, Gcm gives true,
// false, false. Only a change of the flag goes on to recompute the participant's status.
void update_data_encryption(const std::shared_ptr<RoomSession>& session, const RemoteParticipant& participant,
                            EncryptionType type) {
  const bool encrypted = type != EncryptionType::None;
  {
    std::unique_lock lock(participant.inner()->mutex);
    auto& state = participant.inner()->data_encrypted;
    // The first item decides; one in the clear turns it false for good.
    if (!state) state = encrypted;
    else if (*state && !encrypted) state = false;
    else return;
  }
  update_encryption_status(session, participant);
}

// Recomputes whether everything known of the participant is encrypted: at least one publication
// exists, no publication has encryption NONE, and no data came in the clear. One GCM track gives
// true; adding an unencrypted one gives false. It must be called after the maps or the data flag
// have changed, since it reads them as they are now.
void update_encryption_status(const std::shared_ptr<RoomSession>& session, const Participant& participant) {
  auto inner = std::visit([](const auto& p) { return p.inner(); }, participant);
  bool encrypted;
  {
    std::shared_lock pubs(inner->publications_mutex);
    // With no publication nothing is known to be encrypted.
    encrypted = !inner->remote_publications.empty() || !inner->local_publications.empty();
    auto all_encrypted = [](const auto& map) {
      for (const auto& [_, pub] : map) {
        // Each publication's lock is taken while the map's shared lock is held. Code holding a
        // publication's lock must therefore not go on to lock the map.
        std::lock_guard lock(pub->mutex);
        if (pub->info.encryption() == livekit::Encryption_Type_NONE) return false;
      }
      return true;
    };
    encrypted = encrypted && all_encrypted(inner->remote_publications) && all_encrypted(inner->local_publications);
  }
  {
    std::unique_lock lock(inner->mutex);
    // A participant that has sent no data yet leaves the flag unset, which counts as encrypted so
    // that the publications alone decide.
    encrypted = encrypted && inner->data_encrypted.value_or(true);
    // An unchanged status ends here, so the frequent calls after track updates do not repeat the
    // event.
    if (inner->encrypted == encrypted) return;
    inner->encrypted = encrypted;
  }
  // The local participant's status is kept but raises nothing.
  if (!inner->local) session->dispatch(room_event::ParticipantEncryptionStatusChanged{participant, encrypted});
}

// Media may arrive before the participant info that announces its track. The publication is polled
// for until it appears or the wait limit passes, then the track is built, wired for trailers and
// decryption, and attached. The parameters are taken by value so that they outlive the waits.
Task<void> add_subscribed_media_track(std::shared_ptr<RoomSession> session, RemoteParticipant participant,
                                      std::string track_sid, rtc::MediaStreamTrack track,
                                      rtc::RtpTransceiver transceiver) {
  std::optional<RemoteTrackPublication> pub;
  const auto deadline = std::chrono::steady_clock::now() + kPublicationWaitLimit;
  for (;;) {
    // Looked up before the deadline is tested, so there is at least one attempt and also a last
    // one after the final sleep.
    pub = participant.get_track_publication(track_sid);
    if (pub || std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_for(kPublicationPollInterval);
  }
  if (!pub) {
    TAVIX_ERROR(kRemoteTarget, "could not find published track with sid: {}", track_sid);
    // Giving up is reported as an event as well as logged, because no caller is waiting for a
    // result.
    session->dispatch(room_event::TrackSubscriptionFailed{participant, track_sid,
                                                          "could not find published track with sid: " + track_sid});
    co_return;
  }
  const auto kind = track.is_video() ? MediaKind::Video : MediaKind::Audio;
  // The record stays private to this coroutine until it is attached at the end, which is why some
  // of its fields are read below without the lock.
  auto inner = std::make_shared<TrackInner>(kind, false, std::move(track));
  {
    auto info = pub->info();
    (void)apply_track_info(*inner, info);  // the publication holds only what passed this
    // Read before the track's lock: an update takes the publication's lock
    // and then its track's, so the two are never taken the other way round.
    const bool muted = pub->is_muted();
    std::lock_guard lock(inner->mutex);
    // Set from the media's own sid after the info has been applied, so the track has a sid
    // whatever the info gave.
    inner->sid = track_sid;
    inner->muted = muted;
    inner->width = info.width();
    inner->height = info.height();
    inner->transceiver = std::move(transceiver);
  }
  set_native_enabled(inner->rtc, true);
  // The trailer reader (for a publisher that writes trailers, encrypted
  // room or not) and the cryptor go on the receiver before the track is
  // announced: a listener makes its frame stream on TrackSubscribed, and a
  // stream reads the trailer's capture time and frame id only through the
  // handler the track holds when the stream is made.
  if (inner->transceiver) {
    const auto info = pub->info();
    // Carries what the encryption side needs to set up the receiver: who sent the track, its sid
    // and kind, the announced encryption and the receiver itself.
    room::SubscribedTrack subscribed{participant.identity(),   track_sid,
                                     kind == MediaKind::Video, info,
                                     encryption_of(info),      inner->transceiver->receiver()};
    // A handler comes back only for some tracks; without one the track is attached all the same,
    // just with no trailer reader.
    if (auto trailer = session->e2ee.on_track_subscribed(subscribed)) {
      // Kept by the track too, so that a timing channel set after the
      // announcement still gets the receiver's records.
      set_trailer_handler(*inner, *trailer, false);
      auto native = inner->rtc;
      if (auto* video = native.video())
        video->set_packet_trailer_handler(std::make_shared<rtc::PacketTrailerHandler>(*trailer));
    }
  }
  // Publishes the finished record: this stores it in the publication and dispatches
  // TrackSubscribed, so all the setup above has to be done by now.
  set_remote_track(*pub, RemoteTrack(inner));
}

// ---- the local participant ---------------------------------------------------------------------------

namespace {
// Takes the hold by value, so reconnections stay held until the engine's call is over, even if the
// publishing coroutine has already ended.
Task<void> add_track_in_background(rtc_engine::RtcEngine engine, livekit::AddTrackRequest request,
                                   std::shared_ptr<BoundedChannel<rtc_engine::EngineResult<livekit::TrackInfo>>> out,
                                   rtc_engine::ReconnectionHold held) {
  auto r = co_await engine.add_track(std::move(request), std::move(held));
  // The channel has room for one result and gets exactly one, so sending need not wait for a
  // receiver, which may have gone.
  out->try_send(std::move(r));
}
}  // namespace

static Task<void> send_subscription_permissions_impl(std::shared_ptr<ParticipantInner> inner_);

namespace {
// The sender's packet-trailer writer of a video track just given its
// transceiver, when the options ask for trailer features: installed on the
// sender, kept by the track (where the encryption manager finds it) and fed
// each frame's metadata by the track's source. None when no feature is
// asked for.
std::optional<rtc::PacketTrailerHandler> set_up_sender_trailer(const LocalTrack& track, const std::string& sid,
                                                               const TrackPublishOptions& options,
                                                               const rtc::RtpTransceiver& transceiver) {
  // Two separate reasons to install a handler: writing trailer data, or only observing timing.
  // With neither, the sender is left without one.
  const bool trailer = options.packet_trailer_user_timestamp || options.packet_trailer_frame_id;
  const bool timing = track.has_publish_timing_observer();
  if (!trailer && !timing) return std::nullopt;
  auto runtime = rtc_engine::LkRuntime::get();
  // Without a running runtime there is no factory to build the handler from, and the track is
  // published without one.
  if (!runtime) return std::nullopt;
  TAVIX_INFO(kLocalTarget,
             "sender frame transformer enabled for local video track {} (packet_trailer={}, "
             "publish_timing={})",
             sid, trailer, timing);
  auto handler = rtc::PacketTrailerHandler::new_for_sender(runtime->factory(), transceiver.sender());
  // When only timing was asked for, the handler is installed but told not to write trailers, so it
  // reports without adding data the options did not request.
  handler.set_enabled(trailer);
  // The record gets the handler first, which also connects a timing channel set before publishing.
  // The native track and the video source receive the same handler next.
  set_trailer_handler(*track.inner(), handler, true);
  auto native = track.rtc_track();
  if (auto* v = native.video()) v->set_packet_trailer_handler(std::make_shared<rtc::PacketTrailerHandler>(handler));
  std::optional<rtc::NativeVideoSource> source;
  {
    std::lock_guard lock(track.inner()->mutex);
    // Copied under the lock and used after it. A track made without a source simply has nothing to
    // feed the handler.
    source = track.inner()->video_source;
  }
  if (source) source->set_packet_trailer_handler(handler);
  return handler;
}
}  // namespace

// The operations run as free coroutines whose frames hold the participant's
// record: a handle the caller let go of must not be read after a wait.
static Task<RoomResult<LocalTrackPublication>> publish_track_impl(std::shared_ptr<ParticipantInner> inner_,
                                                                  LocalTrack track, TrackPublishOptions options) {
  // Publishes in stages: build the announcement, hold reconnections, announce, create the sender,
  // install trailer writer and cryptor, list the publication, release the hold, raise the event. A
  // failure before the listing returns with the publication in no map and no event dispatched.
  auto session = inner_->session.lock();
  if (!session) co_return tavix::unexpected(RoomModelError::already_closed());
  const bool video = track.kind() == MediaKind::Video;
  const auto rtc_track = track.rtc_track();

  livekit::AddTrackRequest req;
  // The native track's id links the announcement to the media; the codec entry below repeats the
  // same id.
  req.set_cid(rtc_track.id());
  req.set_name(track.name());
  req.set_type(video ? livekit::VIDEO : livekit::AUDIO);
  req.set_muted(track.is_muted());
  // The request states what is switched off while the options state what is wanted, so the flag is
  // inverted.
  req.set_disable_dtx(!options.dtx);
  req.set_source(track_source_to_proto(options.source));
  // Redundant audio does not survive the frame cryptor: never under
  // encryption.
  req.set_disable_red(session->e2ee.encryption_type() != room::EncryptionType::None || !options.red);
  req.set_stream(options.stream);
  if (options.preconnect_buffer) req.add_audio_features(livekit::TF_PRECONNECT_BUFFER);
  if (options.packet_trailer_user_timestamp) req.add_packet_trailer_features(livekit::PTF_USER_TIMESTAMP);
  if (options.packet_trailer_frame_id) req.add_packet_trailer_features(livekit::PTF_FRAME_ID);
  // The field stays at its default unless encryption is enabled; the announced type has to match
  // the cryptor installed further down.
  if (session->e2ee.enabled()) req.set_encryption(wire_encryption(session->e2ee.encryption_type()));
  std::vector<rtc::RtpEncodingParameters> encodings;
  if (video) {
    req.set_width(track.width());
    req.set_height(track.height());
    encodings = video_layers_for(track.width(), track.height(), options);
    // The announced layers are derived from the very encodings passed to create_sender below, so
    // the server is told what the sender will really produce.
    for (auto& layer : video_layers_to_proto(track.width(), track.height(), encodings))
      *req.add_layers() = std::move(layer);
    if (wants_simulcast_codec(options, encodings)) {
      auto* codec = req.add_simulcast_codecs();
      codec->set_codec(std::string(video_codec_name(options.video_codec)));
      // The entry copies the layers of the request, so they must all have been added before this
      // point.
      codec->set_cid(req.cid());
      *codec->mutable_layers() = req.layers();
    }
  } else {
    encodings.push_back(audio_encoding_for(options));
  }

  // A reconnection waits for the whole publish, and one that runs now is
  // waited out first: a restart must not replace the session between the
  // announcement and the sender, and it republishes what is published by
  // the time it starts.
  auto holding = co_await session->engine.hold_reconnection();
  if (!holding) co_return tavix::unexpected(RoomModelError::from_engine(holding.error()));
  rtc_engine::ReconnectionHold hold = std::move(*holding);

  // The announcement runs in a task of its own, so its 10 s limit always
  // ends the server's pending entry, also when this caller gives up first:
  // a refused AddTrack is never answered with a TrackPublished.
  auto reply = std::make_shared<BoundedChannel<rtc_engine::EngineResult<livekit::TrackInfo>>>(session->ex, 1);
  // The task receives copies of the request and the hold and shares the reply channel, so nothing
  // in it depends on this frame.
  session->spawn("add_track", add_track_in_background(session->engine, req, reply, hold));
  auto answered = co_await reply->receive();
  // An empty result means the channel ended with nothing in it; a refusal by the engine arrives as
  // a value holding an error and is handled on the next line.
  if (!answered)
    co_return tavix::unexpected(RoomModelError::internal("the track announcement ended without an answer"));
  if (!*answered) co_return tavix::unexpected(RoomModelError::from_engine(answered->error()));
  const livekit::TrackInfo info = **answered;

  auto pub = std::make_shared<LocalPublicationInner>();
  pub->info = info;
  pub->muted = info.muted();
  pub->options = options;
  pub->session = session;
  pub->participant = inner_;
  // Gives the track the sid, name and source the server answered with. It has to succeed before a
  // sender is made, since an answer without a usable sid could not be listed.
  if (auto applied = apply_track_info(*track.inner(), info); !applied) co_return tavix::unexpected(applied.error());

  rtc_engine::SenderOptions sender;
  sender.source = track_source_to_proto(options.source);
  sender.degradation_preference = options.degradation_preference;
  sender.video_encoder_backend = options.video_encoder_backend;
  sender.video_codec = static_cast<uint32_t>(options.video_codec);
  sender.prefer_h264_high_profile = options.prefer_h264_high_profile;
  std::optional<rtc_engine::EngineResult<rtc::RtpTransceiver>> created;
  // The encodings are passed along with the hold, so the sender is created in the same session
  // that got the announcement.
  created.emplace(co_await session->engine.create_sender(rtc_track, sender, encodings, hold));
  if (!*created) co_return tavix::unexpected(RoomModelError::from_engine(created->error()));
  {
    std::lock_guard lock(track.inner()->mutex);
    // The transceiver and the back link are set together. From here encoding changes find a sender
    // and mute() reaches the publication; the link is weak, so the publication, which owns the
    // track, is not kept alive by it.
    track.inner()->transceiver = **created;
    track.inner()->publication = pub;
  }
  {
    std::lock_guard lock(pub->mutex);
    pub->track = track;
  }
  std::optional<rtc::PacketTrailerHandler> trailer;
  if (video) trailer = set_up_sender_trailer(track, info.sid(), options, **created);
  // The cryptor joins the trailer writer set up above: made the other way
  // round, the writer would take the sender's transformer slot from the
  // cryptor and the announced-encrypted video would go out in the clear.
  session->e2ee.on_local_track_published({LocalParticipant(inner_).identity(), info.sid(), video,
                                          session->e2ee.encryption_type(), (**created).sender(), trailer});
  session->engine.publisher_negotiation_needed();
  {
    // Listed before the status update, which reads this map, and before the event, so a listener
    // can find the publication by its sid.
    std::unique_lock lock(inner_->publications_mutex);
    inner_->local_publications.insert_or_assign(info.sid(), pub);
  }
  update_encryption_status(session, LocalParticipant(inner_));
  hold = {};  // a reconnection may start from here
  session->engine.publisher_negotiation_needed();
  LocalTrackPublication publication(pub);
  TAVIX_DEBUG(kLocalTarget, "local track published: {}", info.sid());
  session->dispatch(room_event::LocalTrackPublished{publication, track, LocalParticipant(inner_)});
  // A track published muted stays dark until it is unmuted.
  if (!track.is_muted()) set_native_enabled(rtc_track, true);
  co_return publication;
}

static Task<RoomResult<LocalTrackPublication>> unpublish_track_impl(std::shared_ptr<ParticipantInner> inner_,
                                                                    std::string sid) {
  // Removing the publication from the map comes first and decides who does the work: a second call
  // for the same sid, even while this one is waiting, finds nothing and gets "track not found".
  std::shared_ptr<LocalPublicationInner> pub;
  {
    std::unique_lock lock(inner_->publications_mutex);
    auto it = inner_->local_publications.find(sid);
    if (it != inner_->local_publications.end()) {
      pub = it->second;
      inner_->local_publications.erase(it);
    }
  }
  if (!pub) {
    TAVIX_WARN(kLocalTarget, "unpublish_track: no publication {}", sid);
    co_return tavix::unexpected(RoomModelError::internal("track not found"));
  }
  // The session may already be gone. The local cleanup still runs then, and only the steps that
  // need the engine, the cryptors or the listeners are skipped.
  auto session = inner_->session.lock();
  LocalTrackPublication publication(pub);
  auto track = publication.track();
  if (track) {
    std::optional<rtc::RtpTransceiver> transceiver;
    {
      std::lock_guard lock(track->inner()->mutex);
      // Taking the transceiver out makes sender_of return nothing, so later encoding or layer
      // changes stop at that check. Clearing the back link keeps a later mute of the track from
      // reaching this publication. Both happen before the wait below.
      transceiver = std::exchange(track->inner()->transceiver, std::nullopt);
      track->inner()->publication.reset();
    }
    if (transceiver && session) {
      // Starts as the error for a closed engine, which is what gets logged when remove_track is
      // not called at all.
      rtc_engine::EngineResult<> removed = tavix::unexpected(rtc_engine::EngineError::connection("engine is closed"));
      if (!session->engine.is_closed()) removed = co_await session->engine.remove_track(transceiver->sender());
      if (!removed) TAVIX_WARN(kLocalTarget, "unpublish_track: remove_track failed: {}", removed.error().display());
      // Done whether or not the removal succeeded. Both failures are only logged, because the
      // publication has already left the map and the caller cannot undo that.
      auto inactive = transceiver->set_direction(rtc::RtpTransceiverDirection::Inactive);
      if (!inactive)
        TAVIX_WARN(kLocalTarget, "unpublish_track: failed to set transceiver inactive: {}", inactive.error().message);
    }
  }
  TAVIX_DEBUG(kLocalTarget, "local track unpublished: {}", sid);
  if (session) session->e2ee.remove_frame_cryptor(LocalParticipant(inner_).identity(), sid);
  if (session) session->dispatch(room_event::LocalTrackUnpublished{publication, LocalParticipant(inner_)});
  // Runs after the erase above, so the status is worked out from the remaining publications; with
  // none left it becomes false.
  if (session) update_encryption_status(session, LocalParticipant(inner_));
  {
    // The track is let go only after the event has been dispatched. The returned publication
    // therefore no longer holds a track, though it keeps its info and options.
    std::lock_guard lock(pub->mutex);
    pub->track.reset();
  }
  if (session && !session->engine.is_closed()) session->engine.publisher_negotiation_needed();
  co_return publication;
}

static Task<RoomResult<>> publish_data_impl(std::shared_ptr<ParticipantInner> inner_, DataPacket packet) {
  auto session = inner_->session.lock();
  if (!session) co_return tavix::unexpected(RoomModelError::already_closed());
  livekit::DataPacket wire;
  wire.set_kind(packet.kind == DataPacketKind::Reliable ? livekit::DataPacket_Kind_RELIABLE
                                                        : livekit::DataPacket_Kind_LOSSY);
  // The strings are moved out of the packet piece by piece. Its kind and confirm_delivery are read
  // further down and are not affected by those moves.
  for (auto& d : packet.destination_identities) wire.add_destination_identities(std::move(d));
  auto* user = wire.mutable_user();
  user->set_payload(std::move(packet.payload));
  // An absent topic leaves the field unset, which is not the same as sending an empty one.
  if (packet.topic) user->set_topic(std::move(*packet.topic));
  auto r = co_await session->engine.publish_data(std::move(wire), packet.kind, packet.confirm_delivery);
  if (!r) co_return tavix::unexpected(RoomModelError::from_engine(r.error()));
  co_return RoomResult<>{};
}

static Task<RoomResult<>> set_metadata_impl(std::shared_ptr<ParticipantInner> inner_, std::string metadata) {
  // The update message carries name and metadata together, so the current name is sent along to
  // keep it. It must be read before inner_ is moved in the next call.
  auto name = LocalParticipant(inner_).name();
  return update_local_identity(std::move(inner_), std::move(name), std::move(metadata));
}

Task<RoomResult<>> update_local_identity(std::shared_ptr<ParticipantInner> inner_, std::string name,
                                         std::string metadata) {
  {
    // The wish is recorded before anything can fail and stays recorded without a session or after
    // a refused request. It is kept apart from the participant's actual name and metadata, which
    // change when an info from the server is applied.
    std::unique_lock lock(inner_->mutex);
    inner_->requested_name = name;
    inner_->requested_metadata = metadata;
  }
  auto session = inner_->session.lock();
  if (!session) co_return tavix::unexpected(RoomModelError::already_closed());
  co_await session->engine.wait_reconnection();
  // Fetched only after the wait, since a reconnection may have replaced the session; the request
  // id must come from the client that is in use now.
  auto s = session->engine.session();
  if (!s || session->engine.is_closed())
    co_return tavix::unexpected(RoomModelError::from_engine(rtc_engine::EngineError::connection("engine is closed")));
  const uint32_t id = s->signal_client()->next_request_id();
  livekit::SignalRequest req;
  auto* u = req.mutable_update_metadata();
  u->set_metadata(std::move(metadata));
  u->set_name(std::move(name));
  // The id ties the server's answer to this request; the waiter below is registered under the same
  // number.
  u->set_request_id(id);
  // Registered before the request goes out, so the answer cannot beat it.
  auto waiter = session->engine.expect_response(id);
  auto sent = co_await session->engine.send_request(std::move(req));
  if (!sent) co_return tavix::unexpected(RoomModelError::from_engine(sent.error()));
  // The outer result is empty when the time limit passes and the inner one when the wait ends
  // without an answer. Both are reported to the caller as a timeout.
  auto answer = co_await with_timeout(waiter.wait(), kMetadataRequestTimeout);
  if (!answer || !*answer) {
    rtc_engine::SignalError timeout;
    timeout.kind = rtc_engine::SignalError::Kind::Timeout;
    timeout.message = "request timeout";
    co_return tavix::unexpected(RoomModelError::from_engine(rtc_engine::EngineError::from_signal(timeout)));
  }
  const auto& response = **answer;
  // An answer with any other reason is a refusal and is passed on with the server's reason and
  // message.
  if (response.reason() != livekit::RequestResponse_Reason_OK)
    co_return tavix::unexpected(RoomModelError::request(response.reason(), response.message()));
  co_return RoomResult<>{};
}

void LocalParticipant::set_track_subscription_permissions(bool all_participants_allowed,
                                                          std::vector<TrackPermission> permissions) {
  {
    // Stored before the task is started, because the task reads the stored values when it runs.
    // Without a session they are kept and nothing is sent.
    std::unique_lock lock(inner_->mutex);
    inner_->all_participants_allowed = all_participants_allowed;
    inner_->track_permissions = std::move(permissions);
  }
  if (auto session = inner_->session.lock())
    session->spawn("subscription_permissions", send_subscription_permissions_impl(inner_));
}

static Task<void> send_subscription_permissions_impl(std::shared_ptr<ParticipantInner> inner_) {
  auto session = inner_->session.lock();
  if (!session) co_return;
  livekit::SignalRequest req;
  auto* u = req.mutable_subscription_permission();
  {
    // The message is filled under the lock and the lock is released before the first co_await: a
    // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
    // locked it. Of two quick changes, the later one is what both tasks may end up sending.
    std::shared_lock lock(inner_->mutex);
    u->set_all_participants(inner_->all_participants_allowed);
    for (const auto& p : inner_->track_permissions) {
      auto* t = u->add_track_permissions();
      t->set_participant_identity(p.participant_identity);
      t->set_all_tracks(p.all_tracks);
      for (const auto& sid : p.track_sids) t->add_track_sids(sid);
    }
  }
  // The values were copied before this wait, so a change made during it goes out with the task
  // that change starts.
  co_await session->engine.wait_reconnection();
  auto sent = co_await session->engine.send_request(std::move(req));
  if (!sent) TAVIX_WARN(kLocalTarget, "could not send subscription permissions: {}", sent.error().display());
}

Task<RoomResult<LocalTrackPublication>> LocalParticipant::publish_track(LocalTrack track, TrackPublishOptions options) {
  // inner_ is passed as a copy of the shared pointer. The task then owns the participant's record
  // and does not depend on this handle still existing.
  return publish_track_impl(inner_, std::move(track), std::move(options));
}

Task<RoomResult<LocalTrackPublication>> LocalParticipant::unpublish_track(std::string sid) {
  return unpublish_track_impl(inner_, std::move(sid));
}

Task<RoomResult<>> LocalParticipant::publish_data(DataPacket packet) {
  return publish_data_impl(inner_, std::move(packet));
}

namespace {
// Resolves the manager through the session and gives null when the session is gone, which callers
// must check. The returned pointer is shared, so the manager outlives the session if a task still
// uses it.
std::shared_ptr<LocalDataTrackManager> data_track_manager(const std::shared_ptr<ParticipantInner>& inner) {
  std::shared_ptr<RoomSession> session;
  {
    std::shared_lock lock(inner->mutex);
    session = inner->session.lock();
  }
  return session ? session->local_data_tracks : nullptr;
}
}  // namespace

Task<DataTrackResult<LocalDataTrack>> LocalParticipant::publish_data_track(std::string name) {
  // The task holds the manager itself: this handle may be gone before it runs.
  return [](std::shared_ptr<LocalDataTrackManager> manager, std::string n) -> Task<DataTrackResult<LocalDataTrack>> {
    // Outside a room the failure is returned through the task like any other, so a caller has one
    // place to check.
    if (!manager) co_return tavix::unexpected(DataTrackError{DataTrackError::Kind::Disconnected, "not in a room"});
    co_return co_await manager->publish(std::move(n));
  }(data_track_manager(inner_), std::move(name));
}

std::vector<PublishedDataTrack> LocalParticipant::published_data_tracks() const {
  auto manager = data_track_manager(inner_);
  // Outside a room the list is empty, which cannot be told apart from a room without data tracks.
  return manager ? manager->published() : std::vector<PublishedDataTrack>{};
}

Task<RoomResult<>> LocalParticipant::set_metadata(std::string metadata) {
  return set_metadata_impl(inner_, std::move(metadata));
}

Task<void> LocalParticipant::send_subscription_permissions() { return send_subscription_permissions_impl(inner_); }

namespace {
// One gate for streams and RPC: null stands for a session that is gone as well as one that is
// closed but still referenced. The result is a shared pointer, so the streams object stays alive
// through the waits of the task using it.
std::shared_ptr<room::RoomStreams> streams_of(const std::shared_ptr<ParticipantInner>& inner) {
  auto session = inner->session.lock();
  if (!session || session->closed.load()) return nullptr;
  return session->streams;
}
room::StreamError closed_stream() { return room::StreamError::of(room::StreamError::Kind::AlreadyClosed); }

// Each call's task holds the participant's record itself: the handle it
// was called on may be a temporary that is gone before the task runs.
Task<room::StreamResult<room::StreamWriter>> stream_text_impl(std::shared_ptr<ParticipantInner> inner,
                                                              room::TextStreamOptions options) {
  // Looked up inside the coroutine and not by the caller, so a session that closes before the task
  // runs gives the AlreadyClosed error instead of a stale pointer.
  auto streams = streams_of(inner);
  if (!streams) co_return tavix::unexpected(closed_stream());
  co_return co_await streams->open_text_stream(std::move(options));
}

Task<room::StreamResult<room::StreamWriter>> stream_bytes_impl(std::shared_ptr<ParticipantInner> inner,
                                                               room::ByteStreamOptions options) {
  auto streams = streams_of(inner);
  if (!streams) co_return tavix::unexpected(closed_stream());
  co_return co_await streams->open_byte_stream(std::move(options));
}

Task<room::StreamResult<room::TextStreamInfo>> send_text_impl(std::shared_ptr<ParticipantInner> inner, std::string text,
                                                              room::TextStreamOptions options) {
  // The local pointer matters: it lives in the coroutine's frame and keeps the streams object
  // alive until the whole text has been handled.
  auto streams = streams_of(inner);
  if (!streams) co_return tavix::unexpected(closed_stream());
  co_return co_await streams->send_text(std::move(text), std::move(options));
}

Task<room::StreamResult<room::ByteStreamInfo>> send_bytes_impl(std::shared_ptr<ParticipantInner> inner,
                                                               std::string bytes, room::ByteStreamOptions options) {
  auto streams = streams_of(inner);
  if (!streams) co_return tavix::unexpected(closed_stream());
  co_return co_await streams->send_bytes(std::move(bytes), std::move(options));
}

Task<room::RpcResult> perform_rpc_impl(std::shared_ptr<ParticipantInner> inner, room::PerformRpcParams params) {
  auto streams = streams_of(inner);
  // RPC callers expect an RpcError, so a closed session is reported as SendFailed here and not as
  // the stream error used above.
  if (!streams) co_return tavix::unexpected(room::RpcError::built_in(room::RpcErrorCode::SendFailed));
  co_return co_await streams->rpc().perform_rpc(std::move(params));
}
}  // namespace

Task<room::StreamResult<room::StreamWriter>> LocalParticipant::stream_text(room::TextStreamOptions options) {
  return stream_text_impl(inner_, std::move(options));
}

Task<room::StreamResult<room::StreamWriter>> LocalParticipant::stream_bytes(room::ByteStreamOptions options) {
  return stream_bytes_impl(inner_, std::move(options));
}

Task<room::StreamResult<room::TextStreamInfo>> LocalParticipant::send_text(std::string text,
                                                                           room::TextStreamOptions options) {
  return send_text_impl(inner_, std::move(text), std::move(options));
}

Task<room::StreamResult<room::ByteStreamInfo>> LocalParticipant::send_bytes(std::string bytes,
                                                                            room::ByteStreamOptions options) {
  return send_bytes_impl(inner_, std::move(bytes), std::move(options));
}

Task<room::RpcResult> LocalParticipant::perform_rpc(room::PerformRpcParams params) {
  return perform_rpc_impl(inner_, std::move(params));
}

void LocalParticipant::register_rpc_method(const std::string& method, room::RpcMethodHandler handler) {
  // Without an open session the handler is dropped and nothing is registered, and the caller is
  // not told. Registration belongs to the session's streams, so it has to be done while a session
  // is open.
  if (auto streams = streams_of(inner_)) streams->rpc().register_method(method, std::move(handler));
}

void LocalParticipant::unregister_rpc_method(const std::string& method) {
  // A no-op once the session is closed, so it can be called during teardown without checking
  // first.
  if (auto streams = streams_of(inner_)) streams->rpc().unregister_method(method);
}

}  // namespace tavix::room
