#pragma once
// What the core last told a remote window's pages by script: whether the
// viewer controls the window, whether she draws on it, and the header's
// latest address query. A page loaded anew (its renderer died and the shell
// reloaded it, or the header took a new address) starts from its address
// alone, so each new document of the header and of the control page is
// given this state again, as it stands when the document loads.
//
// Any thread: one lock, never held across a call into the shell.

#include <string>
#include <vector>

#include "view/compositor/types.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::compositor {

void remember_control_active(const WindowKey& key, bool active);
void remember_draw_active(const WindowKey& key, bool active);
// The surface page's address query ("windowId=…", without the "?").
void remember_surface_query(const WindowKey& key, std::string query);
void forget_page_state(const WindowKey& key);
void forget_all_page_state();

enum class StatePage { surface, control };

// The scripts that give a new document of the page the state above, in the
// order they are to run; none for what the core never set.
std::vector<std::string> restore_scripts(StatePage page, const WindowKey& key);

// GUI thread: runs them in the page of `label`. The shell holds them until
// the document says it is ready, so they reach the functions it installs.
void restore_page_state(shell::Shell& shell, StatePage page, const WindowKey& key, const std::string& label);

}  // namespace tavix::compositor
