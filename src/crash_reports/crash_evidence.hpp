#pragma once
// Evidence of a fatal signal, kept for the next start. The signal handler
// can do almost nothing safely, so it only writes what it knows to a small
// file: the signal, its code and address, the thread's name, the raw return
// addresses and the process's memory map. The next start turns that file
// into one crash-report event (module names and offsets, never full paths)
// and removes it.
//
// File (text, one item a line):
//   tavix-crash-evidence 1
//   signal 11 / code 1 / address 0x0 / pid 4242 / build 0.9.38 / thread tavix-rt-3
//   frame 0x55d0c0001234   (one per return address, innermost first)
//   maps                   (then /proc/self/maps verbatim)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "crash_reports/event.hpp"

namespace tavix::crash_report {

struct CrashEvidence {
  struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::string path;
  };
  int signal = 0;
  int code = 0;
  std::optional<std::uint64_t> address;
  std::uint32_t pid = 0;
  std::string build;
  std::string thread;
  std::vector<std::uint64_t> frames;
  std::vector<Mapping> maps;
};

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGTRAP. After writing the file each handler restores the default action
// and raises the signal again, so the process still dies as it would have
// (core dump, exit status). Call once, early, from the main thread.
bool install_fatal_signal_handlers(const std::filesystem::path& evidence_file);

Result<CrashEvidence> parse_crash_evidence(std::string_view text);

// The event for the previous run's crash: message, one exception (type the
// signal name, mechanism "native_crash_report") with the frames, the debug
// images, the previous build's `build_version` tag, a three-part
// fingerprint and the given breadcrumbs (the previous log's last lines).
Event build_native_crash_event(const CrashEvidence& evidence, std::vector<Breadcrumb> breadcrumbs,
                               Clocks& clocks = system_clocks());

// At start: reads the file, removes it, and captures its event through the
// kept client (which drops it while crash reporting is off). True when an
// event was handed to the client.
bool report_previous_crash(const std::filesystem::path& evidence_file, std::vector<Breadcrumb> breadcrumbs = {});

}  // namespace tavix::crash_report
