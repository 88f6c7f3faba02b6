// The held-input helpers and the core's held-input table.

#include "remote_control/protocol/held_input.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "remote_control/protocol/core.hpp"

namespace tavix::remote_control::protocol {
namespace {

constexpr const char* kTarget = "desktop_lib::remote_control_core";

void append_entry_jobs(std::vector<ReplayJob>& out, HeldInputEntry& entry) {
  for (auto& [slot, job] : entry.buttons) out.push_back(std::move(job));
  for (auto& [identity, job] : entry.keys) out.push_back(std::move(job));
  entry.buttons.clear();
  entry.keys.clear();
}

std::optional<std::string_view> modifier_of(const HeldKeyIdentity& id) {
  if (id.code)
    if (auto name = modifier_key_name(*id.code)) return name;
  if (id.key) return modifier_key_name(*id.key);
  return std::nullopt;
}

// The mask of buttons down just before the stream's next input.
std::uint16_t mask_before(const std::optional<RemoteControlMessage>& next) {
  if (!next || next->kind != RemoteControlType::pointer) return 0;
  std::uint16_t mask = next->buttons.value_or(0);
  const std::uint16_t bit = button_slot_bit(button_slot(next->button));
  if (next->action == RemoteControlAction::up) mask |= bit;
  if (next->action == RemoteControlAction::down) mask &= static_cast<std::uint16_t>(~bit);
  return mask;
}

}  // namespace

std::uint8_t button_slot(std::optional<std::int16_t> button) {
  if (button == 1) return 1;
  if (button == 2) return 2;
  return 0;
}

std::uint16_t button_slot_bit(std::uint8_t slot) {
  switch (slot) {
    case 1: return 4;
    case 2: return 2;
    default: return 1;
  }
}

HeldKeyIdentity held_key_identity(const RemoteControlMessage& input) {
  return HeldKeyIdentity{input.code, input.key, input.location};
}

std::optional<std::string_view> modifier_key_name(std::string_view text) {
  struct Row {
    std::string_view text;
    std::string_view name;
  };
  static constexpr std::array<Row, 17> kRows{{
      {"OS", "Meta"},
      {"Meta", "Meta"},
      {"Super", "Meta"},
      {"Command", "Meta"},
      {"MetaLeft", "Meta"},
      {"MetaRight", "Meta"},
      {"Alt", "Alt"},
      {"Option", "Alt"},
      {"AltLeft", "Alt"},
      {"AltRight", "Alt"},
      {"Ctrl", "Control"},
      {"Control", "Control"},
      {"ControlLeft", "Control"},
      {"ControlRight", "Control"},
      {"Shift", "Shift"},
      {"ShiftLeft", "Shift"},
      {"ShiftRight", "Shift"},
  }};
  for (const auto& row : kRows)
    if (row.text == text) return row.name;
  return std::nullopt;
}

std::optional<HeldKeyIdentity> match_held_key(const HeldKeys& held, const HeldKeyIdentity& id) {
  if (held.empty()) return std::nullopt;
  if (held.contains(id)) return id;
  const auto id_modifier = modifier_of(id);
  for (const auto& [stored, job] : held) {
    if (stored.code && id.code && *stored.code == *id.code) return stored;
    if (stored.key && id.key && *stored.key == *id.key) return stored;
    if (id_modifier) {
      const auto stored_modifier = modifier_of(stored);
      if (stored_modifier && *stored_modifier == *id_modifier) return stored;
    }
  }
  return std::nullopt;
}

std::vector<ReplayJob> take_released_buttons(HeldButtons& held, std::uint16_t mask) {
  std::vector<ReplayJob> released;
  for (auto it = held.begin(); it != held.end();) {
    if ((mask & button_slot_bit(it->first)) == 0) {
      released.push_back(std::move(it->second));
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

// --- the core's table -------------------------------------------------------

std::vector<ReplayJob> RemoteControlCore::reconcile_held_inputs(const RemoteControlMessage& input,
                                                                TargetFrame target_frame,
                                                                std::optional<std::uint32_t> target_pid) {
  const MonoTime now = clocks_.mono_now();
  std::vector<ReplayJob> released;
  std::lock_guard lock(held_mutex_);
  const Pair pair{input.window_id, input.controller_id};
  auto it = held_inputs_.find(pair);
  if (it != held_inputs_.end()) it->second.last_activity = now;

  // The release of a down, prepared now; the epoch is read under its own
  // lock while the held-input lock is held (that order, never the other).
  const auto release_of = [&](RemoteControlMessage up) {
    up.action = RemoteControlAction::up;
    ReplayJob job;
    job.envelope = operation_envelope(up);
    job.message = std::move(up);
    job.target_pid = target_pid;
    job.target_frame = target_frame;
    job.replay_epoch = replay_epoch(input.window_id, input.controller_id);
    job.release = true;
    job.publish_result = true;
    return job;
  };
  const auto entry = [&]() -> HeldInputEntry& {
    if (it == held_inputs_.end()) it = held_inputs_.emplace(pair, HeldInputEntry{{}, {}, now}).first;
    return it->second;
  };
  const auto drop_if_empty = [&] {
    if (it != held_inputs_.end() && it->second.holds_nothing()) held_inputs_.erase(it);
  };

  if (input.kind == RemoteControlType::pointer) {
    const std::uint8_t slot = button_slot(input.button);
    if (input.action == RemoteControlAction::down) {
      auto up = input;
      up.buttons = 0;
      entry().buttons.insert_or_assign(slot, release_of(std::move(up)));
    } else if (input.action == RemoteControlAction::up && it != held_inputs_.end()) {
      auto& held = it->second.buttons;
      if (held.erase(slot) == 0) {
        if (input.buttons) {
          released = take_released_buttons(held, *input.buttons);
        } else {
          for (auto& [s, job] : held) released.push_back(std::move(job));
          held.clear();
        }
      }
      drop_if_empty();
    } else if (input.action == RemoteControlAction::move && it != held_inputs_.end() && input.buttons) {
      released = take_released_buttons(it->second.buttons, *input.buttons);
      drop_if_empty();
    }
  } else if (input.kind == RemoteControlType::key) {
    if (input.action == RemoteControlAction::down && !input.repeat) {
      auto up = input;
      up.repeat = false;
      entry().keys.insert_or_assign(held_key_identity(input), release_of(std::move(up)));
    } else if (input.action == RemoteControlAction::up && it != held_inputs_.end()) {
      const auto identity = held_key_identity(input);
      auto& keys = it->second.keys;
      if (auto stored = match_held_key(keys, identity)) {
        auto node = keys.extract(*stored);
        // A different key was really pressed: it gets its own release, and
        // this up is still replayed after it.
        if (*stored != identity) released.push_back(std::move(node.mapped()));
      }
      drop_if_empty();
    }
  }
  return released;
}

bool RemoteControlCore::releases_held_input(const RemoteControlMessage& input) const {
  if (input.action != RemoteControlAction::up) return false;
  std::lock_guard lock(held_mutex_);
  auto it = held_inputs_.find(Pair{input.window_id, input.controller_id});
  if (it == held_inputs_.end()) return false;
  if (input.kind == RemoteControlType::pointer) return it->second.buttons.contains(button_slot(input.button));
  if (input.kind == RemoteControlType::key)
    return match_held_key(it->second.keys, held_key_identity(input)).has_value();
  return false;
}

bool RemoteControlCore::holds_input(std::uint32_t window_id, std::string_view controller) const {
  std::lock_guard lock(held_mutex_);
  auto it = held_inputs_.find(Pair{window_id, std::string(controller)});
  return it != held_inputs_.end() && !it->second.holds_nothing();
}

std::vector<ReplayJob> RemoteControlCore::expire_held_inputs(MonoTime now) {
  std::vector<ReplayJob> released;
  std::lock_guard lock(held_mutex_);
  for (auto it = held_inputs_.begin(); it != held_inputs_.end();) {
    auto& entry = it->second;
    const auto elapsed = elapsed_since(entry.last_activity, now);
    if (entry.holds_nothing() || elapsed < kHeldInputTtl) {
      ++it;
      continue;
    }
    TAVIX_WARN(kTarget, "remote-control: held input expired for window {} controller='{}' after {}s", it->first.first,
               logging::neutralize(it->first.second), std::chrono::duration<double>(elapsed).count());
    append_entry_jobs(released, entry);
    it = held_inputs_.erase(it);
  }
  return released;
}

std::vector<ReplayJob> RemoteControlCore::take_held_inputs(std::uint32_t window_id, std::string_view controller) {
  std::vector<ReplayJob> released;
  std::lock_guard lock(held_mutex_);
  auto node = held_inputs_.extract(Pair{window_id, std::string(controller)});
  if (node) append_entry_jobs(released, node.mapped());
  return released;
}

std::vector<ReplayJob> RemoteControlCore::take_held_inputs_of_window(std::uint32_t window_id) {
  std::vector<ReplayJob> released;
  std::lock_guard lock(held_mutex_);
  for (auto it = held_inputs_.begin(); it != held_inputs_.end();) {
    if (it->first.first == window_id) {
      append_entry_jobs(released, it->second);
      it = held_inputs_.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

std::vector<ReplayJob> RemoteControlCore::take_held_inputs_of_controller(std::string_view controller) {
  std::vector<ReplayJob> released;
  std::lock_guard lock(held_mutex_);
  for (auto it = held_inputs_.begin(); it != held_inputs_.end();) {
    if (it->first.second == controller) {
      append_entry_jobs(released, it->second);
      it = held_inputs_.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

std::vector<ReplayJob> RemoteControlCore::take_held_inputs_for_gap(std::uint32_t window_id, std::string_view controller,
                                                                   const std::optional<RemoteControlMessage>& next) {
  std::lock_guard lock(held_mutex_);
  auto it = held_inputs_.find(Pair{window_id, std::string(controller)});
  if (it == held_inputs_.end()) return {};
  auto released = take_released_buttons(it->second.buttons, mask_before(next));
  for (auto& [identity, job] : it->second.keys) released.push_back(std::move(job));
  it->second.keys.clear();
  if (it->second.holds_nothing()) held_inputs_.erase(it);
  return released;
}

std::vector<ReplayJob> RemoteControlCore::drain_held_inputs() {
  std::vector<ReplayJob> released;
  std::lock_guard lock(held_mutex_);
  for (auto& [pair, entry] : held_inputs_) append_entry_jobs(released, entry);
  held_inputs_ = {};
  return released;
}

std::optional<HeldInputEntry> RemoteControlCore::held_inputs_remove(std::uint32_t window_id,
                                                                    std::string_view controller) {
  std::lock_guard lock(held_mutex_);
  auto node = held_inputs_.extract(Pair{window_id, std::string(controller)});
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace tavix::remote_control::protocol
