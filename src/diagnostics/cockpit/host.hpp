#pragma once
// What diagnostics needs from the rest of the application: the shell's page
// events, product analytics, a way to wait (so tests can drive the poller
// without sleeping), process memory figures and the cockpit window.
// `DiagnosticsApp` bundles them; it is the "application handle" that the
// room start, the tasks and the command bodies receive.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "shell/ui_events.hpp"

namespace tavix::diagnostics {

class DiagnosticsState;

// The analytics subsystem implements this. It never blocks and never fails
// towards the caller.
class Analytics {
 public:
  virtual ~Analytics() = default;
  // One product event with its properties, in order.
  virtual void capture(std::string_view event, json::OrderedJson properties) = 0;
  // The "reconnect" event with outcome "recovered", counted in the meeting.
  virtual void capture_reconnect() = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual Task<void> sleep_for(std::chrono::milliseconds d) = 0;
};

// Sleeps on the runtime's timers.
std::shared_ptr<Sleeper> runtime_sleeper();

struct MemoryInfo {
  std::optional<std::uint64_t> private_bytes;
};

class MemoryProbe {
 public:
  virtual ~MemoryProbe() = default;
  // Cached for a few seconds; absent values when the figures cannot be read.
  virtual MemoryInfo cached_memory_info() = 0;
  virtual std::optional<std::uint64_t> open_handle_count() = 0;
};

// A logical position in pixels.
struct WindowPosition {
  double x = 0;
  double y = 0;
};

// The cockpit window as the shell offers it.
class CockpitWindows {
 public:
  virtual ~CockpitWindows() = default;
  struct Spec {
    std::string label;
    std::string page;
    std::string title;
    double width = 0, height = 0, min_width = 0, min_height = 0;
    std::string browser_arguments;
  };
  virtual bool exists(std::string_view label) = 0;
  // Show, restore from minimised, focus. Failures are not reported.
  virtual void show_restore_focus(std::string_view label) = 0;
  virtual Result<void> build(const Spec& spec) = 0;
  virtual void apply_native_corner_radius(std::string_view label) = 0;
  // Centred on the main window's monitor (or the primary one); none without a monitor.
  virtual std::optional<WindowPosition> main_window_frame(double width, double height) = 0;
  virtual void set_position(std::string_view label, WindowPosition position) = 0;
};

struct DiagnosticsApp {
  std::shared_ptr<DiagnosticsState> state;  // the managed state; null when not managed
  shell::UiEvents* events = nullptr;        // not owned: the desktop shell, which lives until its event loop ends
  std::shared_ptr<Analytics> analytics;
  std::shared_ptr<Sleeper> sleeper;
  std::shared_ptr<MemoryProbe> memory;
  std::shared_ptr<CockpitWindows> windows;
  Executor executor;

  void emit(std::string_view event, const json::OrderedJson& payload) const {
    if (events) events->emit_all(event, payload);
  }
};

}  // namespace tavix::diagnostics
