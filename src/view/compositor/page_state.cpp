/*
 * Keeps, per window key, the last values told to a window's pages and turns them into scripts for
 * a new document. The remember functions write single fields under one lock; restoring copies the
 * entry under that lock, then builds and runs the scripts without it.
 */
#include "view/compositor/page_state.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "shell/shell.hpp"
#include "view/compositor/web_views.hpp"

namespace tavix::compositor {
namespace {

// An empty field means the value was never set and yields no script, while false is a value and is
// told to the page.
struct PageState {
  std::optional<bool> control_active;
  std::optional<bool> draw_active;
  std::optional<std::string> surface_query;
};

std::mutex state_mutex;
// The caller must hold state_mutex for as long as it uses the reference.
std::unordered_map<WindowKey, PageState, WindowKeyHash>& states() {
  static auto* m = new std::unordered_map<WindowKey, PageState, WindowKeyHash>;  // used until the process ends
  return *m;
}

// Creates the entry on first use and leaves its other fields alone. f runs under the lock, which
// is not recursive, so it must not call back into this state.
template <class F>
void update(const WindowKey& key, F f) {
  std::lock_guard lock(state_mutex);
  f(states()[key]);
}

}  // namespace

void remember_control_active(const WindowKey& key, bool active) {
  update(key, [&](PageState& s) { s.control_active = active; });
}

void remember_draw_active(const WindowKey& key, bool active) {
  update(key, [&](PageState& s) { s.draw_active = active; });
}

void remember_surface_query(const WindowKey& key, std::string query) {
  update(key, [&](PageState& s) { s.surface_query = std::move(query); });
}

void forget_page_state(const WindowKey& key) {
  std::lock_guard lock(state_mutex);
  states().erase(key);
}

void forget_all_page_state() {
  std::lock_guard lock(state_mutex);
  states().clear();
}

std::vector<std::string> restore_scripts(StatePage page, const WindowKey& key) {
  PageState s;
  {
    std::lock_guard lock(state_mutex);
    // Looked up with find, since operator[] would add an entry for a window that has no state or
    // was forgotten.
    auto it = states().find(key);
    if (it == states().end()) return {};
    // A copy, so another thread may change or erase the entry while the scripts are being built.
    s = it->second;
  }
  std::vector<std::string> out;
  if (page == StatePage::surface) {
    // The address first: one that differs in more than the control mode
    // loads the page again, and that document is given the rest.
    if (s.surface_query) out.push_back(surface_metadata_script(*s.surface_query));
    // Control before drawing: the header switches drawing off when control
    // comes on, and tells the core so.
    if (s.control_active)
      out.push_back(fmt::format("window.__tavixRemoteControlHeaderActive?.({});", *s.control_active));
    if (s.draw_active) out.push_back(fmt::format("window.__tavixRemoteWindowDrawActive?.({});", *s.draw_active));
  } else {
    if (s.control_active)
      out.push_back(
          fmt::format("window.__tavixPendingRemoteControlActive = {0}; window.__tavixRemoteControlSetActive?.({0});",
                      *s.control_active));
    if (s.draw_active) out.push_back(fmt::format("window.__tavixDrawSetActive?.({});", *s.draw_active));
  }
  return out;
}

void restore_page_state(shell::Shell& shell, StatePage page, const WindowKey& key, const std::string& label) {
  // A script the shell refuses does not stop the ones after it.
  for (const auto& script : restore_scripts(page, key)) (void)shell.eval_script(label, script);
}

}  // namespace tavix::compositor
