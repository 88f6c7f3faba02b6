#pragma once
// The app's native menus as a test reads and works them: with
// TAVIX_TRACE_MENUS set (`kTraceMenus`), the shell logs each popup's items
// as Qt shows them, and a test picks an item with the keys, as a user does.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tavix_test/eventually.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {

// X keysyms of the keys a menu is worked with.
inline constexpr std::uint32_t kKeyDown = 0xff54, kKeyReturn = 0xff0d, kKeyEscape = 0xff1b;
// The process environment entry that has the shell log its menus.
inline constexpr const char* kTraceMenus = "TAVIX_TRACE_MENUS=1";

// Every native menu the app popped up for a window whose label starts with
// `label`, in order, as the shell logged what Qt shows.
inline std::vector<json::Json> menus_shown(const std::filesystem::path& log, const std::string& label) {
  std::vector<json::Json> out;
  const std::string text = read_log(log);
  const std::string marker = "shell: menu popup for '" + label;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::size_t json_at = text.find("' shows ", at);
    const std::size_t end = text.find('\n', at);
    if (json_at == std::string::npos || json_at > end) continue;
    const std::size_t from = json_at + 8;
    auto parsed = json::parse_strict(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

// The `n`th menu (from 1) shown for `label`, once it is shown.
inline std::optional<json::Json> menu_number(const std::filesystem::path& log, const std::string& label, std::size_t n,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<json::Json> menu;
  eventually(
      [&] {
        auto all = menus_shown(log, label);
        if (all.size() >= n) menu = all[n - 1];
        return menu.has_value();
      },
      limit);
  return menu;
}

// A menu's rows as read: "—" for a separator, the text, then " ✓" when
// checked and " (off)" when disabled.
inline std::vector<std::string> menu_rows(const json::Json& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    if (item.value("separator", false)) {
      out.push_back("—");
      continue;
    }
    std::string row = item.value("text", std::string());
    if (item.value("checked", false)) row += " ✓";
    if (!item.value("enabled", true)) row += " (off)";
    out.push_back(row);
  }
  return out;
}

inline bool menu_has_row(const json::Json& menu, const std::string& row) {
  const auto all = menu_rows(menu);
  return std::find(all.begin(), all.end(), row) != all.end();
}

inline std::string describe_menu(const std::optional<json::Json>& menu) {
  if (!menu) return "no menu shown";
  std::string out;
  for (const auto& r : menu_rows(*menu)) out += "\n  " + r;
  return out;
}

// Whether a native menu of the app is on the screen: the shell titles its
// popups so.
inline bool menu_on_screen(X11Probe& probe) { return probe.find_window("Tavix menu").has_value(); }

inline bool menu_shows(X11Probe& probe, std::chrono::milliseconds limit) {
  return eventually([&] { return menu_on_screen(probe); }, limit);
}

inline bool menu_gone(X11Probe& probe, std::chrono::milliseconds limit) {
  return eventually([&] { return !menu_on_screen(probe); }, limit);
}

// Chooses the item `text` of the open menu with the keyboard, as a user
// does, once the menu is on the screen and holds the keyboard: Down moves
// over the enabled items only, Return takes the one reached. (On a loaded
// machine the menu's window shows before its toolkit grabs the keyboard,
// and a Down sent in between went to the window under it: the Return then
// took the item above.) False when no menu shows or it has no such enabled
// item.
inline bool choose_in_menu(X11Probe& keys, const json::Json& menu, const std::string& text) {
  if (!menu_shows(keys, std::chrono::seconds(5))) return false;
  // A desktop whose menus take no grab sends the keys after the wait.
  eventually([&] { return keys.keyboard_grabbed_elsewhere(); }, std::chrono::seconds(3));
  int downs = 0;
  for (const auto& item : menu) {
    if (item.value("separator", false) || !item.value("enabled", true)) continue;
    ++downs;
    if (item.value("text", std::string()) == text) {
      for (int i = 0; i < downs; ++i) keys.key(kKeyDown);
      keys.key(kKeyReturn);
      return true;
    }
  }
  return false;
}

}  // namespace tavix::test
