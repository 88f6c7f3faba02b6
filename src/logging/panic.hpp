#pragma once
// The panic hook: what happens when the process meets an internal invariant
// failure or dies.
//
// C++ has no panic runtime, so "a panic" here is any of:
//   - `logging::panic(message)` and failed TAVIX_CHECKs (through the fatal
//     sink of src/base), which then abort;
//   - std::terminate (an exception escaping a thread, a noexcept breach);
//   - a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP).
// The first two run `panic_hook_internal` on the failing thread: one ERROR
// line "PANIC at <file:line[:column]>: <message>" on target
// `tavix::panic_hook_internal`, a crash report when a crash-reporting client
// is installed (flushed for at most 2 s), then the previous behaviour (the
// check's stderr text, the previous terminate handler).
//
// A fatal signal handler may only do async-signal-safe work. Everything it
// needs is prepared at installation: the crash evidence folder is opened
// then, and the report text around the signal is preformatted. The handler
// writes one "PANIC: fatal signal …" line straight to the day's log file
// descriptor and to stderr, creates one evidence file
// "desktop-<UTC stamp>-<pid>.ips" in the evidence folder (the crash report
// that the next start's previous-session analysis reads), restores the
// default action and re-raises the signal.
//
// Escaped task exceptions of the runtime are not panics: they are logged at
// ERROR ("runtime: task … failed: …") and the process goes on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tavix::logging {

struct PanicHookOptions {
  std::optional<std::filesystem::path> crash_dir;  // where fatal signals leave evidence
  std::string executable;                          // procPath of the evidence
  std::string build_version;
  bool fatal_signals = true;
};

// Installs the hook once per process; later calls are ignored.
void install_panic_hook(const PanicHookOptions& options);

// The hook body (also called by `panic`).
void panic_hook_internal(std::string_view location, std::string_view message);

// Raises a panic at the caller's location: runs the hook, then aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// The evidence text for a signal, as the handler writes it (header line and
// body). Exposed for the analysis tests.
std::string crash_evidence_text(int signal, std::uintptr_t fault_address, long long unix_millis, unsigned pid,
                                std::string_view executable, std::string_view build_version);

}  // namespace tavix::logging
