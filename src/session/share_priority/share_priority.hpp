#pragma once
// The user's sharing preferences.
//
// Kept in `share-preferences.json` in the application data folder: the
// default share priority and the hover tab's resting place on the shared
// window's perimeter. Kept in the session per capture target token
// (`CaptureChoices`): the chosen capture frame rate (15, 30 or 60; 30 when
// none was chosen) and whether the pointer is drawn into the video. A
// share's per-window choices are forgotten when it ends or fails to start,
// so the next share of that window starts from 30 frames per second without
// the pointer.
//
// The store is one process-wide record behind its own lock, held across a
// whole file write, so two saves never interleave and the file always
// matches the store. The file is only ever replaced whole.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "session/share_priority/capture_choices.hpp"
#include "session/share_priority/hover_tab_side.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::share_priority {

// Stored, answered and logged; no other behaviour depends on it.
enum class SharePriority : std::uint8_t { automatic = 0, responsive = 1, sharp_text = 2, data_saver = 3 };

std::string_view priority_json(SharePriority p);      // "automatic", "sharpText", ...
std::string_view priority_log_name(SharePriority p);  // "Automatic", "SharpText", ...
bool interactive_slo(SharePriority p);                // all but dataSaver
// The page's text; the error is the unknown-variant text naming the four.
Result<SharePriority> parse_priority(std::string_view text);

std::string_view side_json(HoverTabSide side);
std::string_view side_log_name(HoverTabSide side);

inline constexpr double kDefaultPerimeter = 0.375;  // the middle of the right side

// Not finite: 0.375; else the value modulo 1, in [0, 1).
double normalize_perimeter(double p);
struct SideOffset {
  HoverTabSide side = HoverTabSide::right;
  double offset = 0.5;
};
// Of a normalised position; bottom and left run backwards.
SideOffset side_and_offset(double p);

// The file's content as read.
struct PreferencesFile {
  SharePriority priority = SharePriority::automatic;
  double perimeter = kDefaultPerimeter;  // normalised, from either form
};
// The reading rules of the file; the error is the parser's text.
Result<PreferencesFile> parse_preferences(std::string_view text);
// All five keys, two-space indentation, no trailing newline.
std::string serialize_preferences(SharePriority priority, double perimeter);

// Writes to "share-preferences.json.tmp" beside `path`, flushes it and
// renames it over `path`. Errors: "creating {dir}: {}", "writing {tmp}: {}",
// "replacing {path}: {}".
Result<void> write_preferences(const std::filesystem::path& path, SharePriority priority, double perimeter);

// The store. `load_preferences` sets it once; before that readers get
// automatic and 0.375 and writers fail with kNotInitialized.
inline constexpr std::string_view kNotInitialized = "screen-share preference storage is not initialized";
void load_preferences(const std::filesystem::path& app_data_dir);
bool preferences_loaded();
SharePriority default_priority();
Result<void> save_default_priority(SharePriority priority);
// The body of the two set-priority commands: saves, logs, answers the
// priority's JSON text.
Result<std::string> set_priority(SharePriority priority);
double hover_tab_perimeter();
// In memory only.
Result<double> set_hover_tab_perimeter(double p);
// Written; on failure the current position returns to the persisted one.
Result<double> save_hover_tab_perimeter(double p);

struct FpsChoice {
  std::uint32_t fps = 0;
  bool enabled = false;
  friend bool operator==(const FpsChoice&, const FpsChoice&) = default;
};
struct ShareCaptureOptions {
  std::uint32_t window_id = 0;
  std::array<FpsChoice, 3> choices{};
  std::uint32_t selected_fps = 30;
  bool cursor_in_video = false;
  json::OrderedJson to_json() const;  // windowId, choices, selectedFps, cursorInVideo
};

// The highest rate a W×H target can be captured at: 120, 60 or 30 by its
// count of 16×16 macroblocks.
std::uint32_t feasible_max_fps(std::uint32_t width, std::uint32_t height);
ShareCaptureOptions capture_options(std::uint32_t window_id, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t requested_fps, bool disabled, bool cursor_in_video);

// What the option commands need of the session and the desktop; the
// defaults of `resolve_frame` are the process's registry, catalog and X
// server.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct RunningShare {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};
struct OptionSources {
  // The running share's size and rate, or none when the window is not shared.
  std::function<std::optional<RunningShare>(std::uint32_t window_id)> running_share;
  capture::CaptureTargetRegistry* registry = &capture::capture_targets();
  capture::TargetCatalog* catalog = &capture::target_catalog();
  capture::Desktop* desktop = nullptr;  // null: the X server
};

// The target's size in physical pixels: a placed region's crop, a display's
// monitor, a window's rectangle.
Result<FrameSize> resolve_physical_frame(std::uint32_t window_id, const OptionSources& sources);
// The option commands read and keep the session's per-window choices.
Result<ShareCaptureOptions> share_capture_options(const CaptureChoices& choices, std::uint32_t window_id,
                                                  const OptionSources& sources);
Result<ShareCaptureOptions> set_share_fps(CaptureChoices& choices, std::uint32_t window_id, std::uint32_t fps,
                                          const OptionSources& sources);
Result<ShareCaptureOptions> set_share_cursor_in_video(CaptureChoices& choices, std::uint32_t window_id, bool enabled,
                                                      const OptionSources& sources);

// Test seam: forgets the store as at process start.
void reset_for_testing();

}  // namespace tavix::share_priority
