/*
 * Builds one line from a failed check's condition, detail and call site, passes it to the
 * installed sink or else stderr, and aborts.
 */
#include "base/check.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavix {
namespace {
// Created on first use, so a sink can be installed even during static initialisation.
FatalSink& fatal_sink() {
  static FatalSink sink;
  return sink;
}
}  // namespace

void set_fatal_sink(FatalSink sink) { fatal_sink() = std::move(sink); }

void check_failed(std::string_view condition, std::string_view detail, std::source_location where) {
  std::string text = "check failed: ";
  text.append(condition);
  if (!detail.empty()) {
    text.append(": ");
    text.append(detail);
  }
  text.append(" at ");
  text.append(where.file_name());
  text.push_back(':');
  text.append(std::to_string(where.line()));
  if (auto& sink = fatal_sink()) {
    sink(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  std::abort();
}

}  // namespace tavix
