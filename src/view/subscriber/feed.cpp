/*
 * Turns a room's events into remote windows on screen. A forwarding coroutine queues the events,
 * and one loop takes them in order, mixed with a periodic tick that looks for windows gone silent.
 * A subscription opens a window and starts its stream, or is held back when a limit is reached;
 * unpublishing, metadata, departures and the tick remove windows, and the freed places go to those
 * held back. Open windows (subscribed_at_), places promised (admitted_) and windows waiting
 * (held_back_) together decide the limits, so a removal has to update them before admit_held_back
 * runs. A changed room generation or a disconnect ends the feed.
 */
#include "view/subscriber/feed.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <unordered_set>

#include "base/doorbell.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "shell/shell.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/web_views.hpp"
#include "view/subscriber/log.hpp"
#include "view/subscriber/metadata_readers.hpp"
#include "view/subscriber/opening.hpp"

namespace tavix::subscriber {
namespace {

using namespace std::chrono_literals;
namespace ev = room::room_event;

// The tick's log lines state 5 s and divide by 5.0 themselves, so a change here has to be made
// there too.
constexpr auto kTickPeriod = 5s;

// Names and titles come from other participants and are logged between single quotes, so they pass
// through here first.
std::string q(std::string_view text) { return logging::neutralize_quotes(text); }

// One engine per thread, so no lock is needed.
bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}

// The events as the feed's main loop sees them: a forwarding task moves
// each one from the room's channel into this queue and rings the bell, so
// that the loop can wait for "an event or the tick" without a receive that
// a lost race would throw away.
struct Inbox {
  // The bell is bound to the feed's executor, on which run() waits for it.
  explicit Inbox(Executor ex) : bell(std::move(ex)) {}
  std::mutex mutex;
  std::deque<room::RoomEvent> events;
  bool closed = false;
  bool abandoned = false;  // the feed has ended
  Doorbell bell;
  void ring() { bell.ring(); }
};

// Runs detached and shares the inbox, so it may outlive the feed's loop. It ends when the channel
// does, or at the first event that arrives after the feed has set `abandoned`.
Task<void> forward_events(room::RoomEventReceiver events, std::shared_ptr<Inbox> inbox) {
  while (auto event = co_await events->receive()) {
    // Taken after the receive has completed and released before the next one, so the lock is not
    // held while the coroutine is suspended.
    std::lock_guard lock(inbox->mutex);
    if (inbox->abandoned) co_return;
    inbox->events.push_back(std::move(*event));
    inbox->ring();
  }
  // Set after the last event has been queued; the loop still works through what is in the queue
  // before it heeds this.
  std::lock_guard lock(inbox->mutex);
  inbox->closed = true;
  inbox->ring();
}

// Zero when `then` is not in the past, since a negative difference would become a huge unsigned
// silence. Fractions are cut off: 29.9 s counts as 29 and stays below a limit of 30.
std::uint64_t whole_seconds_since(MonoTime then, MonoTime now) {
  if (then >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

}  // namespace

// The excluded sids let a caller ask whether another publication of the same window exists besides
// the one that is just leaving, which the room may still list.
bool sfu_holds_window_publication(const room::RoomView& room, std::string_view owner_identity, std::uint32_t window_id,
                                  const std::vector<std::string>& excluded_sids) {
  for (const auto& p : announced_window_publications(room)) {
    if (p.owner_identity != owner_identity || p.window_id != window_id) continue;
    if (std::find(excluded_sids.begin(), excluded_sids.end(), p.sid) != excluded_sids.end()) continue;
    return true;
  }
  return false;
}

// Decides what an unpublish means by comparing its sid with the one stored for the window. If A is
// stored and A goes while B is announced, the answer is Republished and the window stays. If B is
// already stored when A's unpublish arrives, it is Stale. Without `consume` the question ends at
// StillCurrent and the stored record is not touched.
UnpublishOutcome resolve_window_unpublish(const room::RoomView& room, std::string_view owner_identity,
                                          std::uint32_t window_id, std::string_view sid, bool consume) {
  const WindowKey key{std::string(owner_identity), window_id};
  const auto stored = window_publication_sid(key);
  if (!stored || *stored != sid) return UnpublishOutcome::Stale;
  if (!consume) return UnpublishOutcome::StillCurrent;
  if (sfu_holds_window_publication(room, owner_identity, window_id, {std::string(sid)}))
    return UnpublishOutcome::Republished;
  // The sid goes along with the key, so that this removal is tied to the publication that was
  // checked above.
  remove_window_publication_if_sid(key, sid);
  return UnpublishOutcome::Removed;
}

// Absence has to be shown, not assumed: metadata that does not parse, or has no object of window
// titles, counts as Declared. A readable list that lacks the window's title makes it Gone, and
// that too just when the SFU announces no publication for it.
MetadataWindowPresence metadata_window_presence(std::string_view metadata, std::uint32_t window_id,
                                                const room::RoomView& room, std::string_view owner_identity) {
  // The last argument turns exceptions off; bad text comes back as a discarded value, which the
  // next line checks.
  auto doc = nlohmann::json::parse(metadata, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return MetadataWindowPresence::Declared;
  auto titles = doc.find("tavixWindowTitles");
  if (titles == doc.end() || !titles->is_object()) return MetadataWindowPresence::Declared;
  if (metadata_title(metadata, window_id)) return MetadataWindowPresence::Declared;
  return sfu_holds_window_publication(room, owner_identity, window_id, {})
             ? MetadataWindowPresence::UndeclaredButPublished
             : MetadataWindowPresence::Gone;
}

// The frame counter is shared because the streams are given it and run on their own, possibly past
// the end of this object.
CompositorFeed::CompositorFeed(FeedInputs inputs, Clocks& clocks, StreamSpawner spawn_stream)
    : in_(std::move(inputs)),
      clocks_(clocks),
      spawn_stream_(std::move(spawn_stream)),
      frames_dispatched_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Covers a feed that is dropped before run() reaches its end.
CompositorFeed::~CompositorFeed() { finish(); }

// Reached from several ways out (a stale generation, a disconnect, the end of the loop, the
// destructor), hence the guard. Stored publications are cleared under this feed's own join
// generation, so that those of a later join are not meant. Windows on screen are not touched here.
void CompositorFeed::finish() {
  if (finished_) return;
  finished_ = true;
  clear_window_publications(in_.join_generation);
  subscribed_at_.clear();
  held_back_.clear();
  admitted_.clear();
}

// The shared generation differs from the one this feed was started with once another has taken its
// place; from then on the feed must not act on windows that may belong to its successor.
bool CompositorFeed::stale() const {
  if (in_.generation->load() == in_.join_generation) return false;
  TAVIX_DEBUG(kLogTarget, "windows compositor feed: exiting for stale room generation");
  return true;
}

// The loop takes one event or one tick per turn, so handlers do not overlap and the feed's maps
// need no lock. A handler that returns false ends it.
Task<void> CompositorFeed::run() {
  auto executor = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(executor);
  asio::co_spawn(executor, forward_events(in_.events, inbox), asio::detached);
  // The first tick is due at once.
  auto next_tick = std::chrono::steady_clock::now();
  asio::steady_timer timer(executor);
  for (;;) {
    std::optional<room::RoomEvent> event;
    bool closed = false;
    {
      std::lock_guard lock(inbox->mutex);
      if (!inbox->events.empty()) {
        event = std::move(inbox->events.front());
        inbox->events.pop_front();
      }
      // The end of the channel counts once the queue is empty, so events that came before it are
      // still handled.
      closed = inbox->closed && !event;
    }
    if (closed) break;  // the room's events ended: windows stay
    const bool tick_due = std::chrono::steady_clock::now() >= next_tick;
    bool keep_going = true;
    // With both ready, a coin decides, so that a steady stream of events cannot hold off the
    // ticks, nor overdue ticks the events.
    if (event && tick_due && coin()) {
      // The tick won the draw; the event goes first next turn.
      std::lock_guard lock(inbox->mutex);
      // Back to the front, not the end: events have to be handled in the order the room sent them.
      inbox->events.push_front(std::move(*event));
      event.reset();
    }
    if (event) {
      keep_going = co_await handle_event(*event);
    } else if (tick_due) {
      next_tick += kTickPeriod;  // due ticks fire back to back until caught up
      keep_going = co_await handle_tick();
    } else {
      timer.expires_at(next_tick);
      using namespace asio::experimental::awaitable_operators;
      // Whichever comes first ends the wait. Neither carries data, so nothing is lost when the
      // other is cancelled; the next turn looks at the queue and the clock again. as_tuple makes a
      // cancelled timer return its error instead of throwing.
      co_await on_strand(inbox->bell.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    if (!keep_going) break;
  }
  {
    // Under the lock, so that the forwarder either queued its event before the clear or sees the
    // flag and stops.
    std::lock_guard lock(inbox->mutex);
    inbox->abandoned = true;
    inbox->events.clear();
  }
  finish();
  // The meeting's room-loss task waits on this channel; closed, it ends
  // quietly when no reason came.
  if (in_.room_loss_tx) in_.room_loss_tx->close();
}

// Returns false when the feed is to end: on a stale generation, checked before each event, and
// after a disconnect. Kinds of event without a branch are ignored and the loop goes on.
Task<bool> CompositorFeed::handle_event(const room::RoomEvent& event) {
  if (stale()) {
    finish();
    co_return false;
  }
  if (auto* gone = std::get_if<ev::ParticipantDisconnected>(&event)) {
    const auto owner = gone->participant.identity();
    if (owner != in_.local_identity) {
      // A participant who joined again (a second session of the same
      // identity, or a rejoin before the server let the first go) is already
      // back under a new session when the old one's departure arrives: her
      // windows are the new session's now, and the old one's leave must not
      // take them. What the old session shared and the new one does not goes
      // with its unpublish or its metadata.
      std::map<std::string, room::RemoteParticipant> present;
      if (in_.room) present = in_.room->remote_participants();
      if (auto it = present.find(owner); it != present.end() && it->second.sid() != gone->participant.sid()) {
        TAVIX_INFO(kLogTarget,
                   "windows compositor feed: an earlier session of '{}' left; the participant is back under a new "
                   "one, so their windows stay",
                   q(owner));
      } else {
        co_await on_participant_gone(owner);
      }
    }
  } else if (auto* sub = std::get_if<ev::TrackSubscribed>(&event)) {
    if (sub->participant.identity() != in_.local_identity && sub->track.kind() == room::MediaKind::Video) {
      const auto name = sub->track.name();
      // on_subscribed takes the window id out of this name unchecked, so the test has to stay in
      // front of it.
      if (window_id_from_track_name(name)) {
        co_await on_subscribed(*sub);
      } else {
        const char* kind = name.rfind("tavix-camera-", 0) == 0 ? "camera" : "unknown";
        TAVIX_WARN(kPolicyTarget,
                   "native subscription invariant: compositor received subscribed non-window video '{}' (kind={}); "
                   "the gallery bridge owns remote {} video",
                   q(name), kind, kind);
      }
    }
  } else if (auto* unsub = std::get_if<ev::TrackUnsubscribed>(&event)) {
    // Nothing is removed here: a track can be unsubscribed while its publication lives on, as
    // hold_back_over_limit does itself. Removal waits for the unpublish, the metadata or the tick.
    if (auto id = window_id_from_track_name(unsub->track.name()))
      TAVIX_DEBUG(kLogTarget,
                  "windows compositor feed: track unsubscribed for window {} (window kept with frozen frame)", *id);
  } else if (auto* pub = std::get_if<ev::TrackPublished>(&event)) {
    const auto owner = pub->participant.identity();
    if (owner != in_.local_identity) {
      const auto name = pub->publication.name();
      TAVIX_INFO(kLogTarget,
                 "windows compositor feed: track published sid={} name='{}' from '{}' (window_share={}); awaiting "
                 "native subscription",
                 pub->publication.sid(), q(name), q(owner), window_id_from_track_name(name).has_value());
    }
  } else if (auto* unpub = std::get_if<ev::TrackUnpublished>(&event)) {
    // The test on the name is what on_unpublished relies on when it takes the id without checking.
    if (window_id_from_track_name(unpub->publication.name())) co_await on_unpublished(*unpub);
  } else if (auto* meta = std::get_if<ev::ParticipantMetadataChanged>(&event)) {
    const auto owner = room::participant_identity(meta->participant);
    if (owner != in_.local_identity) co_await on_metadata(owner, meta->metadata);
  } else if (auto* disc = std::get_if<ev::Disconnected>(&event)) {
    co_await on_disconnected(disc->reason);
    co_return false;
  }
  co_return true;
}

// Admits the window or holds it back, records it, opens its surface unless it is already there,
// and starts a stream for the new track. A republish takes the same path but keeps its surface, so
// the last picture stays until new frames come.
Task<void> CompositorFeed::on_subscribed(const ev::TrackSubscribed& e) {
  const std::string owner = e.participant.identity();
  const std::string track_name = e.track.name();
  const std::uint32_t window_id = *window_id_from_track_name(track_name);
  const WindowKey key{owner, window_id};
  // Comes before anything is recorded: a window held back must not count as open or get a stream.
  if (hold_back_over_limit(e, key)) co_return;

  // Serves twice: as the feed's record that the window is open, which the limits count, and as the
  // start of its silence until a first frame arrives.
  subscribed_at_[key] = clocks_.mono_now();
  // The tick prefers the last frame's time to the subscription's, so after a republish an old time
  // left here would make the new track look silent already.
  compositor::forget_last_frame(key);
  // The sid kept here is what a later unpublish is compared with; it makes the old publication's
  // unpublish Stale once a republish has been stored.
  store_window_publication(key, e.publication, in_.join_generation);
  const std::string metadata = e.participant.metadata();
  const ShareDescription description = share_description(metadata, window_id, e.participant.name(), owner, track_name);
  TAVIX_INFO(kLogTarget, "windows compositor feed: track subscribed for window {} from '{}' ({}) title='{}'", window_id,
             q(description.owner_display_name), q(owner), q(description.title));

  // When the quality request yields no size, a shared display region can still get one from the
  // metadata. Without either, no size is sent below.
  auto source_size = spawn_quality_request(e.publication, owner, window_id, in_.join_generation);
  if (!source_size && description.source_kind == publisher::ShareKind::display_region)
    source_size = metadata_region_size(metadata, window_id);

  if (compositor::has_window(key)) {
    TAVIX_DEBUG(kLogTarget,
                "windows compositor feed: window {} already open -- treating this TrackSubscribed as a republish",
                window_id);
  } else if (in_.shell) {
    co_await open_surface_window(*in_.shell, key, description, source_size);
  }
  if (source_size) {
    // Sent for a republish too, whose source may have another size than before.
    compositor::CompositorCommand size = compositor::command::UpdateCanonicalSourceSize{key, source_size->first,
                                                                                        source_size->second};
    co_await compositor::send_command_async(std::move(size));
  }
  // The stream's task is registered here, before the stream starts, so that on_participant_gone
  // has something to cancel from the first moment.
  WindowStreamInputs stream{key,
                            e.track,
                            in_.generation,
                            in_.join_generation,
                            compositor::register_stream_task(key),
                            description.source_kind == publisher::ShareKind::display_region,
                            frames_dispatched_};
  // A spawner given at construction takes over how streams are started; without one they run
  // detached on the feed's executor, so this handler does not wait for them.
  if (spawn_stream_) {
    spawn_stream_(std::move(stream));
  } else {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run_window_stream(std::move(stream)), asio::detached);
  }
}

// Streams are cancelled first, then the web views are closed and the compositor drops the owner's
// windows in one command. The feed's own records go last, but before the places are handed on.
Task<void> CompositorFeed::on_participant_gone(const std::string& owner) {
  TAVIX_INFO(kLogTarget, "windows compositor feed: participant '{}' disconnected; removing their compositor windows",
             q(owner));
  compositor::cancel_owner_stream_tasks(owner);
  compositor::forget_owner_last_frames(owner);
  if (in_.shell) {
    for (const auto& entry : compositor::list_windows()) {
      if (entry.owner_identity != owner) continue;
      const WindowKey key{entry.owner_identity, entry.window_id};
      // A window need not have all three web views, so each label is looked up before a close is
      // posted.
      for (const auto& label : {compositor::remote_window_label(key), compositor::pointer_overlay_label(key),
                                compositor::control_overlay_label(key)})
        if (in_.shell->has_window(label)) in_.shell->post_close(label);
    }
  }
  compositor::CompositorCommand remove = compositor::command::RemoveAllFor{owner};
  co_await compositor::send_command_async(std::move(remove));
  forget_owner_publications(owner, in_.join_generation);
  std::erase_if(subscribed_at_, [&](const auto& e) { return e.first.owner_identity == owner; });
  // Without this, admit_held_back below could pick windows of the participant who has just left.
  held_back_.erase(owner);
  std::erase_if(admitted_, [&](const auto& e) { return e.first.owner_identity == owner; });
  // What the owner had open is free for the others' held-back windows.
  admit_held_back();
}

Task<void> CompositorFeed::on_unpublished(const ev::TrackUnpublished& e) {
  const std::string owner = e.participant.identity();
  const std::uint32_t window_id = *window_id_from_track_name(e.publication.name());
  const WindowKey key{owner, window_id};
  const std::string sid = e.publication.sid();
  // The sid must match: if the window was shared again and the newer publication is the one
  // waiting, the old one's unpublish leaves it waiting.
  forget_held_back(owner, window_id, sid);
  // A held-back window asked for again counts against the limits until its
  // subscription comes; going before it came, it frees that slot as an open
  // window does, and the slot goes on to the next window waiting.
  bool freed = false;
  if (auto it = admitted_.find(key); it != admitted_.end() && it->second == sid) {
    admitted_.erase(it);
    freed = true;
  }
  switch (resolve_window_unpublish(*in_.room, owner, window_id, sid, true)) {
    case UnpublishOutcome::Stale:
      TAVIX_DEBUG(kLogTarget, "windows compositor feed: ignoring stale track unpublish for window {} from '{}'",
                  window_id, q(owner));
      break;
    // StillCurrent cannot come back here, since `consume` is true; it is listed to complete the
    // switch.
    case UnpublishOutcome::Republished:
    case UnpublishOutcome::StillCurrent:
      TAVIX_INFO(kLogTarget,
                 "windows compositor feed: window {} unpublished by '{}' is a republish and the SFU still holds a "
                 "publication; the window keeps its last frame on screen",
                 window_id, q(owner));
      break;
    case UnpublishOutcome::Removed:
      TAVIX_INFO(kLogTarget,
                 "windows compositor feed: window {} unpublished by '{}' and the SFU holds no replacement, removing",
                 window_id, q(owner));
      if (in_.shell) co_await compositor::remove_window(*in_.shell, key);
      subscribed_at_.erase(key);
      freed = true;
      break;
  }
  // Runs after a Stale outcome as well: a window asked for again but not yet subscribed may have
  // no stored sid to match, and its place still has to go on to the next one.
  if (freed) admit_held_back();
}

// Checks each of the owner's open windows against the new metadata: it is removed when Gone, left
// as it is when merely undeclared, and otherwise refreshed, since its title or other details may
// have changed.
Task<void> CompositorFeed::on_metadata(const std::string& owner, const std::string& metadata) {
  for (const auto& entry : compositor::list_windows()) {
    if (entry.owner_identity != owner) continue;
    const WindowKey key{owner, entry.window_id};
    switch (metadata_window_presence(metadata, entry.window_id, *in_.room, owner)) {
      case MetadataWindowPresence::Gone:
        TAVIX_INFO(kLogTarget,
                   "windows compositor feed: metadata no longer declares window {} from '{}' and the SFU holds no "
                   "publication, removing stale window",
                   entry.window_id, q(owner));
        if (in_.shell) co_await compositor::remove_window(*in_.shell, key);
        subscribed_at_.erase(key);
        // The record has just been erased, so the freed place is counted and can go to a waiting
        // window at once.
        admit_held_back();
        break;
      case MetadataWindowPresence::UndeclaredButPublished:
        TAVIX_INFO(kLogTarget,
                   "windows compositor feed: metadata no longer declares window {} from '{}', but the SFU still holds "
                   "a publication; the window keeps its last frame on screen",
                   entry.window_id, q(owner));
        break;
      case MetadataWindowPresence::Declared: {
        std::string name;
        const auto participants = in_.room->remote_participants();
        if (auto it = participants.find(owner); it != participants.end()) name = it->second.name();
        // The window's present title stands where on_subscribed passes the track name. A
        // participant not in the room's list leaves the display name empty.
        const auto description = share_description(metadata, entry.window_id, name, owner, entry.source_title);
        if (in_.shell) co_await refresh_remote_window(*in_.shell, key, description);
        break;
      }
    }
  }
}

// The reason is sent before run() closes the same channel, so the receiver gets it ahead of the
// end. Here, unlike when the events merely end, the windows are removed.
Task<void> CompositorFeed::on_disconnected(room::DisconnectReason reason) {
  TAVIX_WARN(kLogTarget, "windows compositor feed: room disconnected ({}); removing all compositor windows",
             rtc_engine::disconnect_reason_name(reason));
  if (in_.shell) co_await compositor::remove_all_windows(*in_.shell);
  finish();
  if (in_.room_loss_tx) in_.room_loss_tx->send(reason);
}

// Removes a window the tick has given up on. Both times are dropped, the subscription's and the
// last frame's, because the tick gathers its windows from both and would otherwise come upon this
// one again.
Task<void> CompositorFeed::retire(const WindowKey& key) {
  if (in_.shell) co_await compositor::remove_window(*in_.shell, key);
  subscribed_at_.erase(key);
  compositor::forget_last_frame(key);
  admit_held_back();
}

std::size_t CompositorFeed::windows_of(const std::string& owner) const {
  // The feed's own records, not the registry: the compositor thread lists a
  // window only after it has made it, and unlists it only after removing
  // it, so a burst of subscriptions would all find room there.
  std::set<std::uint32_t> ids;
  // A set, because a window may stand in both maps: ids 1 and 2 open with 2 and 3 admitted make
  // three windows, not four.
  for (const auto& [key, _] : subscribed_at_)
    if (key.owner_identity == owner) ids.insert(key.window_id);
  for (const auto& [key, _] : admitted_)
    if (key.owner_identity == owner) ids.insert(key.window_id);
  return ids.size();
}

// Counts admitted windows just when they are not open as well: three open and two admitted, one of
// them among the three, give four.
std::size_t CompositorFeed::windows_in_all() const {
  std::size_t n = subscribed_at_.size();
  for (const auto& [key, _] : admitted_) n += subscribed_at_.count(key) == 0 ? 1 : 0;
  return n;
}

// Returns true when the window was held back, and the caller must then stop. The owner's limit is
// looked at before the room's, so when both are reached the notice names the owner.
bool CompositorFeed::hold_back_over_limit(const ev::TrackSubscribed& e, const WindowKey& key) {
  // A window already open (a republish) keeps its place.
  if (subscribed_at_.count(key) != 0 || compositor::has_window(key)) return false;
  // The subscription asked for has arrived, so its promised place is given up before counting.
  // Otherwise the window would count against itself: an owner one short of the limit would appear
  // full because of this very window.
  admitted_.erase(key);
  const std::string& owner = key.owner_identity;
  const bool owner_full = windows_of(owner) >= kMaxWindowsPerParticipant;
  if (!owner_full && windows_in_all() < kMaxRemoteWindows) {
    forget_held_back(owner, key.window_id);
    return false;
  }
  // An empty table means the last shortage is over, so the next one may be announced again. This
  // has to be looked at before the window is entered below.
  if (held_back_.empty()) told_room_limit_ = false;
  auto held = held_back_.find(owner);
  // Unsubscribed, the track costs no decoder and no stream.
  auto publication = e.publication;
  // Goes through a copy of the handle because the event is const. admit_held_back finds the
  // publication again by the sid stored below.
  publication.set_subscribed(false);
  if (held == held_back_.end()) held = held_back_.emplace(owner, std::map<std::uint32_t, std::string>{}).first;
  // Read before the window is entered, as the list is not empty afterwards. It limits the owner's
  // notice to one until none of their windows wait any more.
  const bool first = held->second.empty();
  // A window shared again while it waits replaces its old sid, so it waits once, under its latest
  // publication.
  held->second[key.window_id] = e.publication.sid();
  if (!owner_full) {
    TAVIX_WARN(kLogTarget,
               "windows compositor feed: {} windows are open in all; window {} of '{}' is held back ({} held back)",
               kMaxRemoteWindows, key.window_id, q(owner), held->second.size());
    if (!told_room_limit_ && in_.shell) {
      told_room_limit_ = true;
      json::OrderedJson notice = {{"kind", kWindowLimitNotice},
                                  {"limit", kMaxRemoteWindows},
                                  {"message", fmt::format("More than {} windows are shared in this meeting; only {} "
                                                          "are shown",
                                                          kMaxRemoteWindows, kMaxRemoteWindows)}};
      in_.shell->emit_all("resilience-event", notice);
    }
    return true;
  }
  TAVIX_WARN(kLogTarget,
             "windows compositor feed: '{}' already has {} windows open; window {} is held back ({} held back)",
             q(owner), kMaxWindowsPerParticipant, key.window_id, held->second.size());
  if (first && in_.shell) {
    // The name as the pages draw it: an override or isolate in it would
    // otherwise turn the rest of the notice around.
    std::string name = drawn_name(e.participant.name());
    // A name with nothing left to draw gives way to the identity, so the message still says who is
    // meant.
    if (name.empty()) name = drawn_name(owner);
    json::OrderedJson notice = {{"kind", kWindowLimitNotice},
                                {"ownerIdentity", owner},
                                {"ownerName", name},
                                {"limit", kMaxWindowsPerParticipant},
                                {"message", fmt::format("{} is sharing more than {} windows; only {} are shown", name,
                                                        kMaxWindowsPerParticipant, kMaxWindowsPerParticipant)}};
    in_.shell->emit_all("resilience-event", notice);
  }
  return true;
}

// An empty sid matches whichever publication waits under the id. The owner's entry goes with its
// last window: admit_held_back takes the first window of an entry without checking, and the room
// notice is reset when the table is empty, so no empty entry may remain.
void CompositorFeed::forget_held_back(const std::string& owner, std::uint32_t window_id, std::string_view sid) {
  auto held = held_back_.find(owner);
  if (held == held_back_.end()) return;
  if (auto it = held->second.find(window_id); it != held->second.end() && (sid.empty() || it->second == sid))
    held->second.erase(it);
  if (held->second.empty()) held_back_.erase(held);
}

// Asks for waiting windows until the room is full or no owner with one waiting has a place left.
// Each pass takes one window off the table, found or not, so the loop ends.
void CompositorFeed::admit_held_back() {
  std::map<std::string, room::RemoteParticipant> participants;
  if (in_.room) participants = in_.room->remote_participants();
  while (windows_in_all() < kMaxRemoteWindows) {
    // The owner with the fewest windows open among those below their own
    // limit, so that the room's windows are shared out, not taken by whoever
    // comes first in the table.
    auto next = held_back_.end();
    // Starting at the limit with a strict comparison leaves out owners who are full. With two
    // windows open for one owner and one for another, the second is chosen; on a tie the first in
    // the map's order is.
    std::size_t fewest = kMaxWindowsPerParticipant;
    for (auto it = held_back_.begin(); it != held_back_.end(); ++it) {
      const auto open = windows_of(it->first);
      if (open < fewest) {
        fewest = open;
        next = it;
      }
    }
    if (next == held_back_.end()) break;
    // Owner, window id and sid are copied, because the entries they come from are erased next.
    const std::string owner = next->first;
    const auto [window_id, sid] = *next->second.begin();
    next->second.erase(next->second.begin());
    if (next->second.empty()) held_back_.erase(next);
    std::optional<room::RemoteTrackPublication> publication;
    if (auto p = participants.find(owner); p != participants.end()) publication = p->second.get_track_publication(sid);
    // The publication has gone meanwhile; the window is dropped without taking a place, and the
    // next one gets its turn.
    if (!publication) continue;
    TAVIX_INFO(kLogTarget, "windows compositor feed: a window closed; asking for held-back window {} of '{}'",
               window_id, q(owner));
    // Promised before it is asked for: the subscription arrives later as an event, and until then
    // this record is what makes the next pass count the place as taken.
    admitted_[{owner, window_id}] = sid;
    publication->set_subscribed(true);
  }
}

// Logs the frame rate, then looks for windows that have been silent too long. Returns false when
// the generation is stale.
Task<bool> CompositorFeed::handle_tick() {
  if (stale()) {
    finish();
    co_return false;
  }
  // Reads and resets in one step, so that frames counted by the streams at the same moment fall
  // into the next period. 150 frames are logged as 30.0 fps.
  const std::uint64_t n = frames_dispatched_->exchange(0);
  const std::size_t paused = compositor::paused_window_count();
  if (paused > 0)
    TAVIX_INFO(kLogTarget,
               "windows compositor feed: {} frame(s) dispatched to compositor in last 5s ({:.1f} fps, {} window(s) "
               "paused off-screen)",
               n, double(n) / 5.0, paused);
  else
    TAVIX_INFO(kLogTarget, "windows compositor feed: {} frame(s) dispatched to compositor in last 5s ({:.1f} fps)", n,
               double(n) / 5.0);

  const MonoTime now = clocks_.mono_now();
  // Gathered before the checks, because these change subscribed_at_: retire erases from it, which
  // a loop over the map itself would not survive.
  std::vector<WindowKey> keys;
  std::unordered_set<WindowKey, compositor::WindowKeyHash> seen;
  for (const auto& [key, _] : subscribed_at_)
    if (seen.insert(key).second) keys.push_back(key);
  // Adds windows known by a last frame alone; `seen` keeps those in both from being checked twice.
  for (auto& key : compositor::last_frame_snapshot())
    if (seen.insert(key).second) keys.push_back(std::move(key));

  for (const auto& key : keys) {
    // Asked again for each window, since retire suspends and the room may have been joined anew in
    // the meantime.
    if (in_.generation->load() != in_.join_generation) break;
    // Silence runs from the last frame, or from the subscription if there has been none. With
    // neither there is nothing to measure and the window is passed over.
    std::optional<MonoTime> since = compositor::last_frame_instant(key);
    if (!since) {
      auto it = subscribed_at_.find(key);
      if (it == subscribed_at_.end()) continue;
      since = it->second;
    }
    const std::uint64_t silence = whole_seconds_since(*since, now);
    if (silence < 30) continue;
    const std::string owner = q(key.owner_identity);
    if (!compositor::is_window_visible(key)) {
      // Paused off screen: nothing is sent while hidden, so silence says
      // nothing about the sharer.
      subscribed_at_[key] = now;
      // Makes the next tick fall back to the time just set. The old frame's time would win
      // otherwise, and a window shown again would at once count as silent for as long as it was
      // hidden.
      compositor::forget_last_frame(key);
      continue;
    }
    // No publication at all: 30 s of silence are enough, whatever the metadata says.
    if (!sfu_holds_window_publication(*in_.room, key.owner_identity, key.window_id, {})) {
      TAVIX_WARN(kLogTarget,
                 "windows compositor feed: no frames for window {} from '{}' for >= {}s and the SFU holds no "
                 "publication; retiring frozen window",
                 key.window_id, owner, 30);
      co_await retire(key);
      continue;
    }
    // A window its sharer still declares and the server still announces
    // keeps its frozen frame however long it is silent: a minimised window
    // sends nothing, and viewers keep its last picture until it returns.
    std::string metadata;
    const auto participants = in_.room->remote_participants();
    if (auto it = participants.find(key.owner_identity); it != participants.end()) metadata = it->second.metadata();
    const bool declared = metadata_window_presence(metadata, key.window_id, *in_.room, key.owner_identity) ==
                          MetadataWindowPresence::Declared;
    // With a publication still there, both conditions are needed: an undeclared window silent for
    // 45 s is kept and at 60 s retired, while one still declared is kept at any age.
    if (silence >= 60 && !declared) {
      TAVIX_WARN(kLogTarget,
                 "windows compositor feed: window {} from '{}' has no frames for >= {}s while the SFU still holds the "
                 "publication; retiring stale frozen window without sender negotiation",
                 key.window_id, owner, 60);
      co_await retire(key);
      continue;
    }
    TAVIX_DEBUG(kLogTarget,
                "windows compositor feed: window {} from '{}' has no frames for >= {}s but the SFU still holds the "
                "publication; keeping the frozen window until the stale-source deadline",
                key.window_id, owner, 30);
  }
  co_return true;
}

void spawn_compositor_feed(shell::Shell& shell, room::RoomEventReceiver events,
                           std::shared_ptr<const room::RoomView> room, std::string local_identity,
                           Generation generation, std::uint64_t join_generation, RoomLossSender room_loss_tx) {
  // The shell goes in as a plain pointer, so it has to outlive the feed.
  FeedInputs inputs{&shell,     std::move(events), std::move(room),        std::move(local_identity),
                    generation, join_generation,   std::move(room_loss_tx)};
  auto feed = std::make_shared<CompositorFeed>(std::move(inputs));
  // The feed is a parameter of the lambda, not a capture: a coroutine keeps its parameters in its
  // own frame, while captures would go with the temporary lambda at the end of this statement.
  shell.runtime().spawn("compositor feed",
                        [](std::shared_ptr<CompositorFeed> f) -> Task<void> { co_await f->run(); }(std::move(feed)));
}

}  // namespace tavix::subscriber
