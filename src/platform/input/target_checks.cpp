#include "platform/input/target_checks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/error_text.hpp"
#include "platform/atspi/atspi_tree.hpp"

namespace tavix::platform::input {

Result<std::uint32_t> process_uid(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return fail("target process unavailable: " + std::string(tavix::system_error_text(errno)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) return effective;
  }
  return fail("target process unavailable");
}

TargetChecks::TargetChecks(WindowTree& tree,
                           std::function<std::optional<std::string>(std::uint32_t pid)> focused_element_check)
    : tree_(tree),
      focused_element_check_(std::move(focused_element_check)),
      own_pid_(static_cast<std::uint32_t>(getpid())),
      own_uid_(static_cast<std::uint32_t>(geteuid())) {}

Result<void> TargetChecks::window_identity(WindowId w, std::uint32_t registry_pid, bool pid_check,
                                           std::int32_t expected) {
  auto a = tree_.attributes(w);
  if (!a || !a->viewable) return fail("target window is unavailable");
  const WindowId client = tree_.top_level_client(w);
  if (tree_.display().atom_list_holds(client, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"))
    return fail("target window is unavailable");
  const std::uint32_t pid = tree_.pid_of(w);
  if (pid == 0 || pid != registry_pid) return fail("target HWND/PID identity changed");
  if (pid_check && expected > 0 && registry_pid != static_cast<std::uint32_t>(expected))
    return fail("target HWND/PID identity changed");
  auto uid = process_uid(pid);
  if (!uid) return fail(uid.error());
  if (*uid != own_uid_) return fail("target integrity level exceeds Tavix");
  return {};
}

// Our own windows that take input count as occluding: a controller must
// never reach the consent panel or the host's own pages.
Result<void> TargetChecks::point_owner(Point p, WindowId window, std::uint32_t pid, WindowId overlay) {
  auto hit = tree_.window_at_point(p);
  if (!hit) return fail("pointer point is not on a visible window");
  if (overlay != 0 && (hit->top == overlay || hit->client == overlay)) return {};
  if (hit->client == window || hit->top == window) return {};
  const std::uint32_t hit_pid = tree_.pid_of(hit->client);
  if (hit_pid == own_pid_) return fail("pointer point belongs to another window");
  if (window != 0 && tree_.root_owner(hit->client) == tree_.root_owner(window) && hit_pid == pid) return {};
  if (hit->override_redirect && pid != 0 && hit_pid == pid) return {};
  return fail("pointer point belongs to another window");
}

Result<void> TargetChecks::not_own_window(Point p, WindowId overlay) {
  auto hit = tree_.window_at_point(p);
  if (!hit) return {};
  if (overlay != 0 && (hit->top == overlay || hit->client == overlay)) return {};
  if (tree_.pid_of(hit->client) == own_pid_) return fail("pointer point belongs to another window");
  return {};
}

Result<void> TargetChecks::foreground_integrity(std::uint32_t pid) {
  auto uid = process_uid(pid);
  if (!uid) return fail(uid.error());
  if (*uid != own_uid_) return fail("foreground integrity level exceeds Tavix");
  return {};
}

Result<void> TargetChecks::focus_not_ours() {
  auto fg = tree_.foreground_process();
  if (fg && *fg == own_pid_) return fail("keyboard focus is on a Tavix window");
  return {};
}

// The role is the same in every toolkit.
Result<void> TargetChecks::focused_control(std::uint32_t pid) {
  if (pid == 0) return {};
  if (focused_element_check_) {
    if (auto e = focused_element_check_(pid)) return fail(*e);
    return {};
  }
  if (auto focused = atspi::focused_accessible(pid); focused && focused->password)
    return fail("secure text field refuses remote input");
  return {};
}

}  // namespace tavix::platform::input
