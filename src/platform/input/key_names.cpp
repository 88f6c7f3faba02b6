/*
 * Pairs each accepted key code with an XKB key name in one constant table, read either by code or
 * by position. Keymap::keycode_for looks a controller's code up here and asks the display for the
 * keycode under that name, so a code without a row ends as an absent keycode. The names stand for
 * places on the keyboard, not characters: KeyQ gives AD01 whatever letter the layout puts there.
 * The array's size is kKeyCodeCount, so an added row must raise that count too, or the file does
 * not compile.
 */
#include "platform/input/key_names.hpp"

#include <array>
#include <utility>

namespace tavix::platform::input {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// XKB names of the evdev keycodes (xkeyboard-config's keycodes/evdev).
// "Lang5" (Zenkaku/Hankaku) has no name of its own there; it maps to
// keycode 93 through the alias table where a keymap gives one, else it is
// left without a key, which refuses it.
constexpr std::array<Row, kKeyCodeCount> kRows = {{
    {"KeyA", "AC01"},        {"KeyB", "AB05"},         {"KeyC", "AB03"},
    {"KeyD", "AC03"},        {"KeyE", "AD03"},         {"KeyF", "AC04"},
    {"KeyG", "AC05"},        {"KeyH", "AC06"},         {"KeyI", "AD08"},
    {"KeyJ", "AC07"},        {"KeyK", "AC08"},         {"KeyL", "AC09"},
    {"KeyM", "AB07"},        {"KeyN", "AB06"},         {"KeyO", "AD09"},
    {"KeyP", "AD10"},        {"KeyQ", "AD01"},         {"KeyR", "AD04"},
    {"KeyS", "AC02"},        {"KeyT", "AD05"},         {"KeyU", "AD07"},
    {"KeyV", "AB04"},        {"KeyW", "AD02"},         {"KeyX", "AB02"},
    {"KeyY", "AD06"},        {"KeyZ", "AB01"},         {"Digit0", "AE10"},
    {"Digit1", "AE01"},      {"Digit2", "AE02"},       {"Digit3", "AE03"},
    {"Digit4", "AE04"},      {"Digit5", "AE05"},       {"Digit6", "AE06"},
    {"Digit7", "AE07"},      {"Digit8", "AE08"},       {"Digit9", "AE09"},
    {"F1", "FK01"},          {"F2", "FK02"},           {"F3", "FK03"},
    {"F4", "FK04"},          {"F5", "FK05"},           {"F6", "FK06"},
    {"F7", "FK07"},          {"F8", "FK08"},           {"F9", "FK09"},
    {"F10", "FK10"},         {"F11", "FK11"},          {"F12", "FK12"},
    {"F13", "FK13"},         {"F14", "FK14"},          {"F15", "FK15"},
    {"F16", "FK16"},         {"F17", "FK17"},          {"F18", "FK18"},
    {"F19", "FK19"},         {"F20", "FK20"},          {"F21", "FK21"},
    {"F22", "FK22"},         {"F23", "FK23"},          {"F24", "FK24"},
    {"Numpad0", "KP0"},      {"Numpad1", "KP1"},       {"Numpad2", "KP2"},
    {"Numpad3", "KP3"},      {"Numpad4", "KP4"},       {"Numpad5", "KP5"},
    {"Numpad6", "KP6"},      {"Numpad7", "KP7"},       {"Numpad8", "KP8"},
    {"Numpad9", "KP9"},      {"Backquote", "TLDE"},    {"Minus", "AE11"},
    {"Equal", "AE12"},       {"BracketLeft", "AD11"},  {"BracketRight", "AD12"},
    {"Backslash", "BKSL"},   {"Semicolon", "AC10"},    {"Quote", "AC11"},
    {"Comma", "AB08"},       {"Period", "AB09"},       {"Slash", "AB10"},
    {"IntlBackslash", "LSGT"}, {"IntlRo", "AB11"},     {"IntlYen", "AE13"},
    {"Escape", "ESC"},       {"Tab", "TAB"},           {"CapsLock", "CAPS"},
    {"Backspace", "BKSP"},   {"Enter", "RTRN"},        {"Space", "SPCE"},
    {"ShiftLeft", "LFSH"},   {"ShiftRight", "RTSH"},   {"ControlLeft", "LCTL"},
    {"ControlRight", "RCTL"}, {"AltLeft", "LALT"},     {"AltRight", "RALT"},
    {"MetaLeft", "LWIN"},    {"MetaRight", "RWIN"},    {"ContextMenu", "COMP"},
    {"Insert", "INS"},       {"Delete", "DELE"},       {"Home", "HOME"},
    {"End", "END"},          {"PageUp", "PGUP"},       {"PageDown", "PGDN"},
    {"ArrowUp", "UP"},       {"ArrowDown", "DOWN"},    {"ArrowLeft", "LEFT"},
    {"ArrowRight", "RGHT"},  {"NumLock", "NMLK"},      {"NumpadDivide", "KPDV"},
    {"NumpadMultiply", "KPMU"}, {"NumpadSubtract", "KPSU"}, {"NumpadAdd", "KPAD"},
    {"NumpadEnter", "KPEN"}, {"NumpadDecimal", "KPDL"}, {"NumpadEqual", "KPEQ"},
    {"PrintScreen", "PRSC"}, {"ScrollLock", "SCLK"},   {"Pause", "PAUS"},
    {"Convert", "HENK"},     {"NonConvert", "MUHE"},   {"KanaMode", "HKTG"},
    {"Lang1", "HNGL"},       {"Lang2", "HJCV"},        {"Lang3", "KATA"},
    {"Lang4", "HIRA"},       {"Lang5", "I093"},
}};

}  // namespace

// Scans the rows in order and returns the first match; the view points at a string literal and
// stays valid for the whole run. KeyInput passes an empty string when a request has no code, and
// that finds nothing only because no row has an empty code. Should kKeyCodeCount exceed the rows
// written, the array would be filled up with empty pairs, and the empty string would then match
// one of them and return an empty name instead of none.
std::optional<std::string_view> xkb_key_name(std::string_view code) {
  for (const auto& [c, name] : kRows)
    if (c == code) return name;
  return std::nullopt;
}

// Valid positions run from 0, which gives KeyA, to 127, which gives Lang5. A larger index makes
// at() throw std::out_of_range, so loops should stop at kKeyCodeCount.
std::string_view key_code_at(std::size_t index) { return kRows.at(index).first; }

}  // namespace tavix::platform::input
