/*
 * Gives the compositor's log lines one shared target string.
 */
#pragma once
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::compositor {
inline constexpr const char* kLogTarget = "desktop_lib::windows_compositor";
}
