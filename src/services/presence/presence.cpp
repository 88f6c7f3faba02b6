/*
 * Maintains the list of people in the room and sends the pages the full list whenever an entry
 * changes. Joining seeds the roster from the participants already present plus the local one,
 * emits it, and then starts a watcher coroutine. The watcher turns each room event into an edit of
 * the shared roster, whose callback reports whether anything changed, so events without effect
 * cause no emission. A generation counter retires watchers of earlier joins, and a disconnect
 * empties the roster and ends the watcher.
 */
#include "services/presence/presence.hpp"

#include <set>

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::presence {
namespace {

constexpr std::string_view kTarget = "desktop_lib::presence";

std::string q(std::string_view s) { return logging::neutralize_quotes(s); }

// Log text only: a stored 3 reads as Some(3), an absent index as None.
std::string index_text(const std::optional<std::uint8_t>& i) {
  return i ? "Some(" + std::to_string(*i) + ")" : std::string("None");
}

// Visits the variant, so local and remote publications are handled alike.
bool is_mic(const room::TrackPublication& p) {
  return std::visit([](const auto& pub) { return pub.source() == room::TrackSource::Microphone; }, p);
}

std::string identity_of(const room::Participant& p) { return room::participant_identity(p); }

}  // namespace

json::OrderedJson to_json(const PresenceParticipant& p) {
  json::OrderedJson o;
  o["identity"] = p.identity;
  o["name"] = p.name;
  o["isLocal"] = p.is_local;
  o["speaking"] = p.speaking;
  o["micMuted"] = p.mic_muted;
  // An unknown index is sent as null instead of leaving the key out.
  o["paletteIndex"] = p.palette_index ? json::OrderedJson(*p.palette_index) : json::OrderedJson(nullptr);
  return o;
}

json::OrderedJson to_json(const std::vector<PresenceParticipant>& list) {
  json::OrderedJson a = json::OrderedJson::array();
  for (const auto& p : list) a.push_back(to_json(p));
  return a;
}

// Returns a copy made under the lock, so the caller can read it while the watcher goes on editing.
std::vector<PresenceParticipant> PresenceRoster::snapshot() const {
  std::lock_guard lock(mutex_);
  return list_;
}

void PresenceRoster::store(std::vector<PresenceParticipant> list) {
  std::lock_guard lock(mutex_);
  list_ = std::move(list);
}

// Metadata comes from the participant and may hold anything: invalid JSON, a document that is not
// an object, a missing key, a value that does not decode as an 8-bit number, or one above 5 all
// give none.
std::optional<std::uint8_t> palette_index(std::string_view metadata) {
  auto doc = json::parse_strict(metadata);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("tavixIdentityPaletteIndex");
  if (it == doc->end()) return std::nullopt;
  auto v = json::decode<std::uint8_t>(*it);
  if (!v || *v >= 6) return std::nullopt;
  return *v;
}

// The first microphone publication decides; a participant without one counts as muted.
bool remote_mic_muted(const room::RemoteParticipant& participant) {
  for (const auto& [sid, p] : participant.track_publications()) {
    if (p.source() == room::TrackSource::Microphone) return p.is_muted();
  }
  return true;
}

PresenceParticipant remote_participant_entry(const room::RemoteParticipant& participant) {
  return {participant.identity(),
          participant.name(),
          false,
          participant.is_speaking(),
          remote_mic_muted(participant),
          palette_index(participant.metadata())};
}

// False covers both an unknown identity and a name that is already current, so callers need to
// emit only on true.
bool update_participant_name(std::vector<PresenceParticipant>& list, std::string_view identity,
                             std::string_view new_name) {
  for (auto& p : list) {
    if (p.identity != identity) continue;
    if (p.name == new_name) return false;
    p.name = std::string(new_name);
    return true;
  }
  return false;
}

void emit_update(shell::UiEvents& events, std::string_view room_name, const std::vector<PresenceParticipant>& list) {
  json::OrderedJson payload;
  payload["roomName"] = std::string(room_name);
  payload["participants"] = to_json(list);
  events.emit_all("presence-update", payload);
}

void presence_locked_update(shell::UiEvents& events, PresenceRoster& roster, std::string_view room_name,
                            std::string_view new_name) {
  // Only the first local entry is considered, and a roster without one reports no change. An
  // update goes out only when the edit hands back a list.
  auto changed = roster.edit([&](std::vector<PresenceParticipant>& list) {
    for (const auto& p : list) {
      if (p.is_local) {
        std::string identity = p.identity;
        return update_participant_name(list, identity, new_name);
      }
    }
    return false;
  });
  if (changed) emit_update(events, room_name, *changed);
}

// Fills and announces the roster before the watcher is spawned, so the watcher's edits apply to a
// complete list. Remote participants come first and the local one is appended last.
void start_for_room(Runtime& runtime, WatchContext context, std::string local_identity, std::string local_name) {
  std::vector<PresenceParticipant> list;
  for (const auto& [identity, participant] : context.room->remote_participants()) {
    auto entry = remote_participant_entry(participant);
    TAVIX_INFO(kTarget, "presence: '{}' already in room at join (palette index {})", q(entry.identity),
               index_text(entry.palette_index));
    list.push_back(std::move(entry));
  }
  auto local = context.room->local_participant();
  // Identity and name are taken from the arguments, while speaking state and palette come from the
  // room's local participant. The microphone starts as muted and keeps that value unless a
  // publication is found below.
  PresenceParticipant me{std::move(local_identity),      std::move(local_name), true, local.is_speaking(), true,
                         palette_index(local.metadata())};
  for (const auto& [sid, p] : local.track_publications()) {
    if (p.source() == room::TrackSource::Microphone) {
      me.mic_muted = p.is_muted();
      break;
    }
  }
  list.push_back(std::move(me));
  // Stores a copy, since the same list is emitted on the next line.
  context.roster->store(list);
  emit_update(*context.events, context.room_name, list);
  // Must be a separate statement ahead of the spawn: the context, and the room pointer in it, is
  // moved into the coroutine there, and the evaluation order of arguments is not fixed.
  auto receiver = context.room->subscribe();
  runtime.spawn("presence watcher", watch_room(std::move(context), std::move(receiver)));
}

namespace {

// The pointer refers into the vector, so it is valid only until an element is added or removed;
// use it within the same roster edit.
PresenceParticipant* find(std::vector<PresenceParticipant>& list, std::string_view identity) {
  for (auto& p : list) {
    if (p.identity == identity) return &p;
  }
  return nullptr;
}

// Reports a change only for a known identity whose state differs, so a repeated mute event emits
// nothing.
bool set_mic(std::vector<PresenceParticipant>& list, std::string_view identity, bool muted) {
  auto* p = find(list, identity);
  if (!p || p->mic_muted == muted) return false;
  p->mic_muted = muted;
  return true;
}

}  // namespace

// The context is taken by value so that it lives in the coroutine frame; the room name reference
// and the lambda below point into it across every wait.
Task<void> watch_room(WatchContext ctx, room::RoomEventReceiver receiver) {
  const std::string& room_name = ctx.room_name;
  auto store_and_emit = [&](std::optional<std::vector<PresenceParticipant>> changed) {
    // Does no storing itself: the argument is the outcome of a roster edit, and an empty one means
    // there is nothing to announce.
    if (changed) emit_update(*ctx.events, room_name, *changed);
  };
  for (;;) {
    auto next = co_await receiver->receive();
    // A closed receiver ends the watcher but leaves the roster as it stands; only the Disconnected
    // event clears it.
    if (!next) co_return;
    // Tested before the event is looked at, so a watcher from an earlier join cannot write its
    // room's people into the roster of a later one.
    if (ctx.generation->load() != ctx.join_generation) {
      TAVIX_DEBUG(kTarget, "presence: room watcher exiting for stale room generation");
      co_return;
    }
    using namespace room::room_event;
    if (auto* joined = std::get_if<ParticipantConnected>(&*next)) {
      auto entry = remote_participant_entry(joined->participant);
      store_and_emit(ctx.roster->edit([&](std::vector<PresenceParticipant>& list) {
        // Identity is the roster's key. A second join under the same one leaves the existing entry
        // untouched, so the list never gains a duplicate here.
        if (find(list, entry.identity)) {
          TAVIX_WARN(kTarget,
                     "presence: ParticipantConnected for '{}' ({}) in '{}' but that identity is already in the "
                     "roster -- duplicate identity join? (roster unchanged)",
                     q(entry.identity), q(entry.name), q(room_name));
          return false;
        }
        TAVIX_INFO(kTarget, "presence: '{}' ({}) joined '{}' (palette index {})", q(entry.identity), q(entry.name),
                   q(room_name), index_text(entry.palette_index));
        list.push_back(entry);
        return true;
      }));
    } else if (auto* left = std::get_if<ParticipantDisconnected>(&*next)) {
      const std::string who_identity = left->participant.identity();
      const std::string who_name = left->participant.name();
      store_and_emit(ctx.roster->edit([&](std::vector<PresenceParticipant>& list) {
        std::size_t before = list.size();
        // Removes by identity, and the size comparison shows whether anything matched: going from
        // 3 to 2 is announced, while 3 to 3 is logged and not emitted.
        std::erase_if(list, [&](const PresenceParticipant& p) { return p.identity == who_identity; });
        if (list.size() == before) {
          TAVIX_WARN(kTarget,
                     "presence: ParticipantDisconnected for '{}' ({}) in '{}' but that identity was not in the roster "
                     "(already removed, or never added -- roster unchanged)",
                     q(who_identity), q(who_name), q(room_name));
          return false;
        }
        TAVIX_WARN(kTarget, "presence: '{}' ({}) disconnected from '{}' -- roster {} -> {}", q(who_identity),
                   q(who_name), q(room_name), before, list.size());
        return true;
      }));
    } else if (auto* published = std::get_if<TrackPublished>(&*next)) {
      if (published->publication.source() == room::TrackSource::Microphone) {
        // A microphone may be published already muted, so the state is read from the publication
        // and not assumed to be live.
        bool muted = published->publication.is_muted();
        store_and_emit(ctx.roster->edit([&](std::vector<PresenceParticipant>& list) {
          return set_mic(list, published->participant.identity(), muted);
        }));
      }
    } else if (auto* unpublished = std::get_if<TrackUnpublished>(&*next)) {
      if (unpublished->publication.source() == room::TrackSource::Microphone) {
        // Recomputed from the participant's publications instead of simply set to true: if another
        // microphone is still listed, its state counts, and with none left the result is muted.
        bool muted = remote_mic_muted(unpublished->participant);
        store_and_emit(ctx.roster->edit([&](std::vector<PresenceParticipant>& list) {
          return set_mic(list, unpublished->participant.identity(), muted);
        }));
      }
    } else if (auto* muted_ev = std::get_if<TrackMuted>(&*next)) {
      // Camera or share tracks can be muted as well; without this test they would change the
      // microphone state shown.
      if (is_mic(muted_ev->publication)) {
        store_and_emit(ctx.roster->edit([&](std::vector<PresenceParticipant>& list) {
          return set_mic(list, identity_of(muted_ev->participant), true);
        }));
      }
    } else if (auto* unmuted_ev = std::get_if<TrackUnmuted>(&*next)) {
      if (is_mic(unmuted_ev->publication)) {
        store_and_emit(ctx.roster->edit([&](std::vector<PresenceParticipant>& list) {
          return set_mic(list, identity_of(unmuted_ev->participant), false);
        }));
      }
    } else if (auto* meta = std::get_if<ParticipantMetadataChanged>(&*next)) {
      // The whole document is parsed again, so metadata that no longer holds a valid index clears
      // the stored one.
      auto index = palette_index(meta->metadata);
      const std::string identity = identity_of(meta->participant);
      store_and_emit(ctx.roster->edit([&](std::vector<PresenceParticipant>& list) {
        auto* p = find(list, identity);
        // Compares optionals, so none against none is also no change, and metadata edits that
        // leave the index alone are not announced.
        if (!p || p->palette_index == index) return false;
        p->palette_index = index;
        TAVIX_INFO(kTarget, "presence: '{}' palette index -> {}", q(p->identity), index_text(index));
        return true;
      }));
    } else if (auto* renamed = std::get_if<ParticipantNameChanged>(&*next)) {
      store_and_emit(ctx.roster->edit([&](std::vector<PresenceParticipant>& list) {
        return update_participant_name(list, identity_of(renamed->participant), renamed->name);
      }));
    } else if (auto* speakers_ev = std::get_if<ActiveSpeakersChanged>(&*next)) {
      // The event is treated as the complete set of speakers: anyone missing from it is marked as
      // not speaking.
      std::set<std::string> speaking;
      for (const auto& s : speakers_ev->speakers) speaking.insert(identity_of(s));
      store_and_emit(ctx.roster->edit([&](std::vector<PresenceParticipant>& list) {
        bool any = false;
        for (auto& p : list) {
          // A muted entry is not shown as speaking even when listed. With a and b in the event and
          // b muted, a becomes true, while b and an unlisted c become false.
          bool now = speaking.count(p.identity) > 0 && !p.mic_muted;
          if (now != p.speaking) {
            p.speaking = now;
            any = true;
          }
        }
        // All entries are updated in one edit, so a change of several speakers causes a single
        // emission.
        return any;
      }));
    } else if (auto* gone = std::get_if<Disconnected>(&*next)) {
      TAVIX_WARN(kTarget, "presence: local room connection disconnected ({}) -- clearing roster for '{}'",
                 rtc_engine::disconnect_reason_name(gone->reason), q(room_name));
      // Storing does not notify the pages, so the empty list is emitted separately to make them
      // drop their entries.
      ctx.roster->store({});
      emit_update(*ctx.events, room_name, {});
      co_return;
    }
  }
}

}  // namespace tavix::presence
