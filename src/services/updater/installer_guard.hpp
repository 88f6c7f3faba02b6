#pragma once
// The sanity check of a downloaded update before anything is installed: it
// must be an executable this machine can run. On Linux that is a 64-bit
// little-endian ELF executable for x86-64. The refusal text keeps the
// "update is incompatible with" prefix by which the pages recognise it.

#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix::updater {

inline constexpr std::string_view kIncompatiblePrefix = "update is incompatible with this PC: ";

struct GuardVerdict {
  std::string log_line;  // the INFO line for an accepted update
};

Result<GuardVerdict> installer_guard(std::string_view bytes);

}  // namespace tavix::updater
