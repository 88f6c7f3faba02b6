#pragma once
// The presence roster: who is in the joined room as the pages show it (name,
// speaking, microphone muted, identity colour). One roster per join, kept
// current from the room's events by a watcher task and pushed to every window
// as "presence-update".

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "rtc/room/room.hpp"
#include "shell/ui_events.hpp"

namespace tavix::presence {

struct PresenceParticipant {
  std::string identity;
  std::string name;
  bool is_local = false;
  bool speaking = false;
  bool mic_muted = true;
  std::optional<std::uint8_t> palette_index;
  friend bool operator==(const PresenceParticipant&, const PresenceParticipant&) = default;
};

json::OrderedJson to_json(const PresenceParticipant& p);
json::OrderedJson to_json(const std::vector<PresenceParticipant>& list);

// The store of one join. Readers and writers copy the list out, change the
// copy and put it back; `edit` does both under one hold of the lock so a
// watcher and a rename cannot lose each other's change.
class PresenceRoster {
 public:
  std::vector<PresenceParticipant> snapshot() const;
  void store(std::vector<PresenceParticipant> list);
  // Runs `change` on the list under the lock; returns the list when `change`
  // returned true (it changed), else nothing.
  template <class F>
  std::optional<std::vector<PresenceParticipant>> edit(F&& change) {
    std::lock_guard lock(mutex_);
    auto copy = list_;
    if (!change(copy)) return std::nullopt;
    list_ = copy;
    return copy;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PresenceParticipant> list_;
};

// The palette index a participant chose, from its metadata document's
// "tavixIdentityPaletteIndex": an integer 0..5, else none.
std::optional<std::uint8_t> palette_index(std::string_view metadata);

// The first microphone publication decides; without one the participant is
// muted.
bool remote_mic_muted(const room::RemoteParticipant& participant);
PresenceParticipant remote_participant_entry(const room::RemoteParticipant& participant);

bool update_participant_name(std::vector<PresenceParticipant>& list, std::string_view identity,
                             std::string_view new_name);

void emit_update(shell::UiEvents& events, std::string_view room_name, const std::vector<PresenceParticipant>& list);

// After the local display name changed.
void presence_locked_update(shell::UiEvents& events, PresenceRoster& roster, std::string_view room_name,
                            std::string_view new_name);

struct WatchContext {
  shell::UiEvents* events = nullptr;  // not owned: the desktop shell, which lives until its event loop ends
  std::shared_ptr<room::RoomView> room;
  std::shared_ptr<PresenceRoster> roster;
  std::string room_name;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t join_generation = 0;
};

// Builds the roster of a fresh join, emits it, and spawns the watcher.
void start_for_room(Runtime& runtime, WatchContext context, std::string local_identity, std::string local_name);

// The watcher: ends when the room's events close, the room generation moves
// on, or the local connection ends (after clearing the roster).
Task<void> watch_room(WatchContext context, room::RoomEventReceiver receiver);

}  // namespace tavix::presence
