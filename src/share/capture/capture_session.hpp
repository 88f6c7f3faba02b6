#pragma once
// A capture session: one thread per running share, with its own X
// connection, turning the target's pixels into packed BGRA frames and
// leaving the newest one in the share's latest-frame slot.
//
//   auto sink = std::make_unique<FrameSink>();   // built by the share
//   auto handle = start_capture(token, /*custom_indicator=*/true, std::move(sink));
//   ... handle->status->terminal_error() is polled by the share's watchdog ...
//   handle->stop();                               // or drop the handle
//
// A window is read from its XComposite pixmap whenever XDamage reports new
// drawing; an iconified window is unmapped and delivers nothing until it is
// restored. A display or region reads only its rectangle of the root onto a
// black canvas. A region follows its selector every 50 ms.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/thread.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/exclusion.hpp"
#include "share/capture/region_view.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::capture {

struct CapturedFrame {
  std::optional<std::uint64_t> region_generation;  // regions only
  std::vector<std::uint8_t> bytes;                 // BGRA, rows top to bottom, tightly packed
  std::uint32_t stride = 0;                        // width × 4
  std::uint64_t captured_at_us = 0;                // wall clock, µs since the epoch (0 before 1970)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Shared by a capture and its owner.
class CaptureStatus {
 public:
  // Keeps the first error only, logging it once at ERROR.
  void record_error(const std::string& text);
  std::optional<std::string> terminal_error() const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_size() const;
  void set_last_size(std::uint32_t width, std::uint32_t height);

  std::atomic<std::uint64_t> frame_arrived{0};  // waits that brought new drawing of the target
  std::atomic<std::uint64_t> delivered{0};      // frames put in the slot

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> terminal_error_;
  mutable std::mutex size_mutex_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_size_;
};

// Shared by the capture thread and whoever must wake it.
struct CaptureControl {
  std::atomic<bool> stop{false};
  std::atomic<bool> fallback_requested{false};
  bool system_indicator_active = false;  // guarded by `mutex`
  std::mutex mutex;
  // Set by the capture thread once its connection is open (under `mutex`):
  // ends its current wait.
  std::function<void()> wake;

  void wake_thread();
};

// Holds at most one frame: the newest delivered one not yet taken. It also
// carries used frames' bytes back from the consumer to the capture, which
// reads the next frames into them: a 1080p frame is 8 MB, and a fresh one
// each frame costs its page faults and its clearing on the capture thread.
class LatestFrameSlot {
 public:
  void put(CapturedFrame frame);  // replaces an untaken frame, whose bytes are kept for reuse
  std::optional<CapturedFrame> take();

  // Bytes of a frame its consumer is done with; at most `kSpares` are kept.
  void give_back(std::vector<std::uint8_t> bytes);
  // A kept buffer for the capture's next read; empty when none is kept.
  std::vector<std::uint8_t> spare();

  static constexpr std::size_t kSpares = 2;

 private:
  void keep(std::vector<std::uint8_t> bytes);  // under `mutex_`

  std::mutex mutex_;
  std::optional<CapturedFrame> frame_;
  std::vector<std::vector<std::uint8_t>> spares_;
};

// Built by the share, owned by the session until its thread ends.
struct FrameSink {
  std::function<void(std::uint32_t width, std::uint32_t height)> first_frame;  // called once
  std::atomic<bool> first_frame_sent{false};
  std::shared_ptr<LatestFrameSlot> slot = std::make_shared<LatestFrameSlot>();
  std::function<void()> frame_ready;  // after each store
};

// Everything a session reaches outside itself; the defaults are the
// process-wide registry, catalog, X server and clocks.
struct CaptureEnvironment {
  CaptureTargetRegistry* registry = &capture_targets();
  TargetCatalog* catalog = &target_catalog();
  Desktop* desktop = &x11_desktop();
  Clocks* clocks = &system_clocks();
  // Windows that display and region captures leave out.
  CaptureExclusions* exclusions = &capture_exclusions();
  std::string display;  // empty: $DISPLAY
  // Whether the pointer goes into the video of this token's share.
  std::function<bool(std::uint32_t token)> cursor_in_video = [](std::uint32_t) { return false; };
};

class CaptureHandle {
 public:
  CaptureHandle(std::uint32_t token, std::shared_ptr<CaptureStatus> status, std::shared_ptr<CaptureControl> control,
                NamedThread thread);
  ~CaptureHandle();  // stops
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  // Ends the session and joins its thread; a second call does nothing.
  void stop();
  std::uint32_t token() const { return token_; }
  const std::shared_ptr<CaptureStatus>& status() const { return status_; }

 private:
  std::uint32_t token_;
  std::shared_ptr<CaptureStatus> status_;
  std::shared_ptr<CaptureControl> control_;
  NamedThread thread_;
};

// Resolves the token to something capturable: "capture target is unknown or
// stale", or "window no longer exists".
Result<CaptureTarget> resolve_target(std::uint32_t token, CaptureEnvironment& env);

// Starts the session; blocks up to about 10 s for its setup.
Result<std::unique_ptr<CaptureHandle>> start_capture(std::uint32_t token, bool custom_indicator,
                                                     std::unique_ptr<FrameSink> sink, CaptureEnvironment env = {});

// The share overlay cannot draw its own border: asks the running session of
// `token` to show the system's. X11 has no system border, so this only
// records the request; true when it was posted.
bool request_system_border(std::uint32_t token);

// Texts for a failed wait for the first frame, given the terminal error as
// read at that moment.
std::string first_frame_timeout_error(const std::optional<std::string>& terminal_error);
std::string first_frame_stopped_error(const std::optional<std::string>& terminal_error);

// The errors of share start and running shares.
struct CaptureError {
  enum class Kind { PermissionDenied, WindowNotFound, Unsupported };
  Kind kind = Kind::Unsupported;
  std::uint32_t token = 0;
  std::string text() const;
};

}  // namespace tavix::capture
