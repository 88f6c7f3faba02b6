#pragma once
// Invariant checks. A failed check is a programming error: it is logged, with
// the condition and the call site, through the installed fatal sink (the
// logging subsystem installs one) or to stderr, and the process aborts.

#include <functional>
#include <source_location>
#include <string_view>

namespace tavix {

using FatalSink = std::function<void(std::string_view message)>;

// Replaces the sink that receives the text of a failed check before abort().
// Call once at start-up; not thread-safe against concurrent failures.
void set_fatal_sink(FatalSink sink);

[[noreturn]] void check_failed(std::string_view condition, std::string_view detail,
                               std::source_location where = std::source_location::current());

}  // namespace tavix

#define TAVIX_CHECK(cond)               \
  do {                                  \
    if (!(cond)) [[unlikely]]           \
      ::tavix::check_failed(#cond, {}); \
  } while (false)

#define TAVIX_CHECK_MSG(cond, detail)         \
  do {                                        \
    if (!(cond)) [[unlikely]]                 \
      ::tavix::check_failed(#cond, (detail)); \
  } while (false)
