/*
 * Carries a controller's keys and text to the X server by two roads: XTest records handed to the
 * sender, or key events posted to one window. Keymap turns codes and characters into keycodes on
 * both. The XTest road for single keys also keeps HeldInput in step with what was sent, so that a
 * later "up" lets go of the key and the modifiers pressed for it. The posted road records nothing
 * as held; it writes the modifiers into each event's state instead. The public entries refresh the
 * keymap, directly or through text_records, before they look up a keycode.
 */
#include "platform/input/key_input.hpp"

#include <string>

#include "logging/log.hpp"
#include "platform/input/text_keysyms.hpp"

namespace tavix::platform::input {
namespace {

constexpr const char* kTarget = "desktop_lib::windows_remote_control";

Record key_record(Keycode kc, bool press) { return Record{Record::Type::key, kc, 0, press}; }

}  // namespace

// Asks about the host's own keyboard, since physically_held leaves XTest devices out. A code the
// layout has no key for counts as not held.
bool KeyInput::code_held(std::string_view code) {
  auto kc = keymap_.keycode_for(code);
  return kc && x_.physically_held(*kc);
}

// The keysym a key press would give with the requested modifiers and
// those already down: what the X server itself acts on is never sent.
bool KeyInput::server_key(Keycode kc, const Input& in) {
  // Joins three sources of modifiers: the server's current state, those the request asks for, and
  // those of keys this controller already holds in this window. Requested Alt adds Mod1 as well as
  // whatever AltLeft is mapped to, so Ctrl and Alt over an idle keyboard give at least
  // kControlMask | kMod1Mask.
  const KeyboardState state = keymap_.state();
  unsigned mods = state.mods;
  if (in.modifiers.shift) mods |= kShiftMask;
  if (in.modifiers.ctrl) mods |= kControlMask;
  if (in.modifiers.alt) mods |= keymap_.modifier_mask(keymap_.keycode_for("AltLeft").value_or(0)) | kMod1Mask;
  for (const auto& code : held_.codes_of(in.controller_id, in.window_id))
    if (auto kc2 = keymap_.keycode_for(code)) mods |= keymap_.modifier_mask(*kc2);
  return server_acts_on(keymap_.translate(kc, mods, state.group));
}

// Lets go of the modifiers that press_or_release stored for this key with set_companions. The send
// result is dropped so that one failure does not keep the remaining companions down.
void KeyInput::release_companions(const HeldKey& key) {
  for (const auto& m : held_.take_companions(key)) {
    if (!held_.released(m)) continue;
    if (auto kc = keymap_.keycode_for(m.code)) (void)sender_.send({key_record(*kc, false)});
  }
}

// One key press or release with its modifiers.
Result<void> KeyInput::press_or_release(const Input& in, OutcomeNote& note) {
  keymap_.refresh();
  const std::string code = in.code.value_or("");
  const HeldKey key{in.controller_id, in.window_id, code};
  if (in.action == "down") {
    auto kc = keymap_.keycode_for(code);
    if (!kc) return fail("unsupported Windows key");
    if (server_key(*kc, in)) return fail("key acted on by the X server refuses remote input");
    // Ctrl and Alt together with AltRight stand for AltGr, so neither is pressed separately. A
    // "down" of AltRight with both flags set therefore sends AltRight alone, plus ShiftLeft if
    // Shift is wanted and not yet down.
    const bool altgr = in.modifiers.alt && in.modifiers.ctrl &&
                       (code == "AltRight" || held_.holds({in.controller_id, in.window_id, "AltRight"}));
    struct Mod {
      const char* left;
      const char* right;
      bool wanted;
      bool covered_by_altgr;
    };
    const Mod mods[] = {{"ShiftLeft", "ShiftRight", in.modifiers.shift, false},
                        {"ControlLeft", "ControlRight", in.modifiers.ctrl, true},
                        {"AltLeft", "AltRight", in.modifiers.alt, true}};
    // A key the host holds is refused before any modifier is pressed for
    // it, so the refusal sends nothing at all.
    const bool already = held_.holds(key);
    if (!already && x_.physically_held(*kc)) return fail("physical host key is held");
    std::vector<HeldKey> pressed;
    for (const auto& m : mods) {
      // A modifier key is not made its own companion. One already down on either side, through
      // this controller or on the host's keyboard, is skipped too, so the later release cannot
      // lift a modifier that was not pressed for this key.
      if (!m.wanted || code == m.left || code == m.right) continue;
      if (altgr && m.covered_by_altgr) continue;
      if (held_.holds({in.controller_id, in.window_id, m.left}) ||
          held_.holds({in.controller_id, in.window_id, m.right}))
        continue;
      if (code_held(m.left) || code_held(m.right)) continue;
      auto mkc = keymap_.keycode_for(m.left);
      if (!mkc) continue;
      if (auto r = sender_.send({key_record(*mkc, true)}); !r) return r;
      HeldKey mk{in.controller_id, in.window_id, m.left};
      // Recorded right after its send, so held_ knows of the modifier even if a later send fails.
      held_.pressed(mk);
      pressed.push_back(std::move(mk));
    }
    // Ctrl+C with nothing held sends ControlLeft down, then KeyC down, and stores ControlLeft as
    // KeyC's companion. The "up" sends KeyC up, then ControlLeft up.
    if (!pressed.empty()) held_.set_companions(key, pressed);
    if (auto r = sender_.send({key_record(*kc, true)}); !r) return r;
    held_.pressed(key);
    note.key_press = true;
    note.route = Route::send_input;
    return {};
  }
  if (in.action == "up") {
    // When held_ reports nothing to release, the "up" succeeds without sending a record.
    if (!held_.released(key)) return {};
    auto kc = keymap_.keycode_for(code);
    if (!kc) return fail("unsupported Windows key");
    if (auto r = sender_.send({key_record(*kc, false)}); !r) {
      // The key-up did not go out, so the key is recorded as held again and a later release can
      // still find it.
      held_.pressed(key);
      return r;
    }
    release_companions(key);
    return {};
  }
  return fail("unsupported key action");
}

// The key records that type `text`: each character's keysym on its own
// key (with Shift when it sits at the second level), or on a spare
// keycode remapped for it.
Result<std::vector<Record>> KeyInput::text_records(std::string_view text, std::vector<std::pair<Keycode, bool>>* keys) {
  keymap_.refresh();
  std::vector<Record> records;
  const auto shift = keymap_.keycode_for("ShiftLeft");
  for (char32_t cp : decode_utf8(text)) {
    const Keysym ks = keysym_for(cp);
    if (ks == kNoSymbol) continue;
    auto found = keymap_.find_keysym(ks);
    if (!found) {
      auto kc = keymap_.remap(ks);
      if (!kc) return fail("no spare keycode for remote text");
      found = std::make_pair(*kc, false);
    } else {
      keymap_.used(found->first);
    }
    // With `keys` given, only keycode and Shift pairs are collected and the returned records stay
    // empty; post_text builds its own events from the pairs.
    if (keys != nullptr) {
      keys->push_back(*found);
      continue;
    }
    // Typed through XTest the key meets the modifiers already down (the
    // host's, or a controller's held Ctrl and Alt): BackSpace may then be
    // the server's own Terminate_Server.
    const KeyboardState now = keymap_.state();
    if (server_acts_on(keymap_.translate(found->first, now.mods | (found->second ? kShiftMask : 0), now.group)))
      return fail("key acted on by the X server refuses remote input");
    // Shift goes down and up around each character that needs it. Where B is Shift with the b key,
    // "aB" becomes a down, a up, Shift down, b down, b up, Shift up.
    if (found->second && shift) records.push_back(key_record(*shift, true));
    records.push_back(key_record(found->first, true));
    records.push_back(key_record(found->first, false));
    if (found->second && shift) records.push_back(key_record(*shift, false));
  }
  return records;
}

// The whole text is converted before anything is sent, so a character that cannot be typed leaves
// no half-typed text. The remaps are stamped again after the send because their quiet time should
// count from the typing.
Result<void> KeyInput::type(std::string_view text, OutcomeNote& note) {
  auto records = text_records(text, nullptr);
  if (!records) return fail(records.error());
  if (auto r = sender_.send(*records); !r) return r;
  keymap_.used_all();
  note.route = Route::send_input;
  return {};
}

// The posted roads: key events sent to the keyboard target itself
// (XSendEvent), leaving the host's focus alone.
bool KeyInput::post_code(WindowId target, std::string_view code, bool press, unsigned state,
                         std::string_view for_code) {
  auto kc = keymap_.keycode_for(code);
  if (!kc) return false;
  if (!x_.post_key(target, *kc, press, state)) {
    TAVIX_WARN(kTarget, "remote-control: PostMessageW failed for key '{}' up={}: XSendEvent refused", for_code, !press);
    return false;
  }
  return true;
}

Result<void> KeyInput::post(const Input& in, WindowId target, OutcomeNote& note) {
  keymap_.refresh();
  const bool press = in.action != "up";
  const std::string code = in.code.value_or("");
  const auto& m = in.modifiers;
  // For this case the Control key itself is posted around the letter, instead of being shown only
  // in the letter's state.
  const bool copy_paste = in.target_kind == TargetKind::window && in.share_instance_id_present &&
                          !in.version2_identity_present && in.key &&
                          (*in.key == "c" || *in.key == "C" || *in.key == "v" || *in.key == "V") && m.ctrl && !m.alt &&
                          !m.meta && !m.shift;
  if (press)
    if (auto kc = keymap_.keycode_for(code); kc && server_key(*kc, in))
      return fail("key acted on by the X server refuses remote input");
  bool ok = true;
  if (copy_paste) {
    if (press) {
      // An X key event's state holds the modifiers as they were just before it. ControlLeft
      // therefore goes down with state 0 and comes up with kControlMask still set. The && stops at
      // the first refused event.
      ok = post_code(target, "ControlLeft", true, 0, code) && post_code(target, code, true, kControlMask, code);
    } else {
      ok = post_code(target, code, false, kControlMask, code) &&
           post_code(target, "ControlLeft", false, kControlMask, code);
    }
  } else {
    unsigned state = 0;
    if (m.shift) state |= kShiftMask;
    if (m.ctrl) state |= kControlMask;
    if (m.alt) state |= kMod1Mask;
    ok = post_code(target, code, press, state, code);
  }
  if (ok) {
    note.route = Route::post_message;
    if (press) note.key_press = true;
  }
  return {};
}

Result<void> KeyInput::post_text(const Input& in, WindowId target, OutcomeNote& note) {
  std::vector<std::pair<Keycode, bool>> keys;
  if (auto r = text_records(in.text.value_or(""), &keys); !r) return fail(r.error());
  for (const auto& [kc, shifted] : keys) {
    // Shift travels only as a state bit here; no Shift key event is posted.
    const unsigned state = shifted ? kShiftMask : 0;
    x_.post_key(target, kc, true, state);
    x_.post_key(target, kc, false, state);
  }
  note.route = Route::post_message;
  return {};
}

}  // namespace tavix::platform::input
