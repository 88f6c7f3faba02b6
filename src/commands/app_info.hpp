#pragma once
// Which build this is and what the system allows: build facts, permission
// answers, the launch location and the menu-bar summary.

#include "base/version.hpp"
#include "commands/dispatcher.hpp"

namespace tavix::app_info {

inline constexpr std::string_view kVersion = tavix::kVersion;

json::OrderedJson build_info();

// "authorized", or "denied" when every camera device node refuses us.
std::string camera_permission_status();

void register_commands(commands::Dispatcher& dispatcher);

}  // namespace tavix::app_info
