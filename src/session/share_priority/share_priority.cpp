#include "session/share_priority/share_priority.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "logging/log.hpp"
#include "share/capture/region_view.hpp"

namespace tavix::share_priority {
namespace {

constexpr std::string_view kTarget = "desktop_lib::share_priority";

struct Store {
  std::filesystem::path path;
  SharePriority priority = SharePriority::automatic;
  double current = kDefaultPerimeter;
  double persisted = kDefaultPerimeter;
};

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}
std::optional<Store>& store() {
  static std::optional<Store> s;
  return s;
}

constexpr std::array<SharePriority, 4> kPriorities{SharePriority::automatic, SharePriority::responsive,
                                                   SharePriority::sharp_text, SharePriority::data_saver};

HoverTabSide side_from_json(const json::Json* value) {
  if (value && value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (s == "top") return HoverTabSide::top;
    if (s == "bottom") return HoverTabSide::bottom;
    if (s == "left") return HoverTabSide::left;
  }
  return HoverTabSide::right;
}

double offset_from_json(const json::Json* value) {
  if (value && value->is_number()) {
    const double o = value->get<double>();
    if (std::isfinite(o)) return std::clamp(o, 0.0, 1.0);
  }
  return 0.5;
}

std::string errno_message(int err) { return tavix::system_error_text(err); }

}  // namespace

std::string_view priority_json(SharePriority p) {
  switch (p) {
    case SharePriority::automatic: return "automatic";
    case SharePriority::responsive: return "responsive";
    case SharePriority::sharp_text: return "sharpText";
    case SharePriority::data_saver: return "dataSaver";
  }
  return "automatic";
}

std::string_view priority_log_name(SharePriority p) {
  switch (p) {
    case SharePriority::automatic: return "Automatic";
    case SharePriority::responsive: return "Responsive";
    case SharePriority::sharp_text: return "SharpText";
    case SharePriority::data_saver: return "DataSaver";
  }
  return "Automatic";
}

bool interactive_slo(SharePriority p) { return p != SharePriority::data_saver; }

Result<SharePriority> parse_priority(std::string_view text) {
  for (auto p : kPriorities)
    if (priority_json(p) == text) return p;
  return unexpected("unknown variant `" + std::string(text) +
                    "`, expected one of `automatic`, `responsive`, `sharpText`, `dataSaver`");
}

std::string_view side_json(HoverTabSide side) {
  static constexpr std::array<std::string_view, 4> kNames{"top", "right", "bottom", "left"};
  return kNames[static_cast<std::size_t>(side) & 3];
}

std::string_view side_log_name(HoverTabSide side) {
  static constexpr std::array<std::string_view, 4> kNames{"Top", "Right", "Bottom", "Left"};
  return kNames[static_cast<std::size_t>(side) & 3];
}

double normalize_perimeter(double p) {
  if (!std::isfinite(p)) return kDefaultPerimeter;
  double r = std::fmod(p, 1.0);
  if (r < 0) r += 1.0;
  // -1e-20 + 1 rounds to 1, which is outside [0, 1).
  if (r >= 1.0) r = 0.0;
  return r;
}

SideOffset side_and_offset(double p) {
  const double scaled = 4.0 * p;
  const int s = std::clamp(static_cast<int>(std::floor(scaled)), 0, 3);
  double t = std::clamp(scaled - s, 0.0, 1.0);
  if (s >= 2) t = 1.0 - t;
  return {static_cast<HoverTabSide>(s), t};
}

Result<PreferencesFile> parse_preferences(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return unexpected(parsed.error());
  const auto& doc = *parsed;
  if (!doc.is_object()) return unexpected(json::invalid_type(doc, "struct SharePreferencesFile"));
  auto find = [&](const char* key) -> const json::Json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const auto* priority = find("priority");
  if (!priority) return unexpected(std::string("missing field `priority`"));
  if (!priority->is_string()) return unexpected(json::invalid_type(*priority, "a share priority"));
  auto p = parse_priority(priority->get_ref<const std::string&>());
  if (!p) return unexpected(p.error());

  std::optional<std::uint8_t> version;
  if (const auto* v = find("hoverTabPerimeterVersion"); v && !v->is_null()) {
    auto decoded = json::decode<std::uint8_t>(*v);
    if (!decoded) return unexpected(decoded.error());
    version = *decoded;
  }

  PreferencesFile out;
  out.priority = *p;
  const auto* position = find("hoverTabPerimeterPosition");
  if (position && position->is_number() && version == 2) {
    out.perimeter = position->get<double>();
  } else {
    const HoverTabSide side = side_from_json(find("hoverTabSide"));
    const double o = offset_from_json(find("hoverTabVerticalOffset"));
    double t = (side == HoverTabSide::top || side == HoverTabSide::right) ? o : 1.0 - o;
    t = std::clamp(t, 1e-12, 1.0 - 1e-12);
    out.perimeter = (static_cast<double>(side) + t) * 0.25;
  }
  out.perimeter = normalize_perimeter(out.perimeter);
  return out;
}

std::string serialize_preferences(SharePriority priority, double perimeter) {
  const double p = normalize_perimeter(perimeter);
  const auto so = side_and_offset(p);
  json::OrderedJson doc = json::OrderedJson::object();
  doc["priority"] = std::string(priority_json(priority));
  doc["hoverTabSide"] = std::string(side_json(so.side));
  doc["hoverTabVerticalOffset"] = so.offset;
  doc["hoverTabPerimeterPosition"] = p;
  doc["hoverTabPerimeterVersion"] = 2;
  return doc.dump(2);
}

Result<void> write_preferences(const std::filesystem::path& path, SharePriority priority, double perimeter) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected("creating " + dir.string() + ": " + ec.message());
  const std::string bytes = serialize_preferences(priority, perimeter);
  auto temp = path;
  temp.replace_extension("json.tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected("writing " + temp.string() + ": " + errno_message(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return unexpected("writing " + temp.string() + ": " + errno_message(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so a power cut leaves the old file or the
  // new one, never an empty one.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return unexpected("writing " + temp.string() + ": " + errno_message(err));
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return unexpected("replacing " + path.string() + ": " + errno_message(err));
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void load_preferences(const std::filesystem::path& app_data_dir) {
  const auto path = app_data_dir / "share-preferences.json";
  PreferencesFile chosen;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto text = read_file(path);
    if (!text) {
      TAVIX_WARN(kTarget, "share-priority: could not read {} ({}); using defaults", path.string(), text.error());
    } else if (auto parsed = parse_preferences(*text); !parsed) {
      TAVIX_WARN(kTarget, "share-priority: could not parse {} ({}); using defaults", path.string(), parsed.error());
    } else {
      chosen = *parsed;
    }
  }
  const auto so = side_and_offset(chosen.perimeter);
  TAVIX_INFO(kTarget, "share-priority: loaded {}, hover-tab position={:.4f} side={} offset={:.3f} from {}",
             priority_log_name(chosen.priority), chosen.perimeter, side_log_name(so.side), so.offset, path.string());
  std::lock_guard lock(store_mutex());
  if (store()) {
    TAVIX_DEBUG(kTarget, "share-priority: persistence already initialized");
    return;
  }
  store() = Store{path, chosen.priority, chosen.perimeter, chosen.perimeter};
}

bool preferences_loaded() {
  std::lock_guard lock(store_mutex());
  return store().has_value();
}

SharePriority default_priority() {
  std::lock_guard lock(store_mutex());
  return store() ? store()->priority : SharePriority::automatic;
}

Result<void> save_default_priority(SharePriority priority) {
  std::lock_guard lock(store_mutex());
  auto& s = store();
  if (!s) return unexpected(std::string(kNotInitialized));
  auto written = write_preferences(s->path, priority, s->persisted);
  if (!written) return written;
  s->priority = priority;
  return {};
}

Result<std::string> set_priority(SharePriority priority) {
  auto saved = save_default_priority(priority);
  if (!saved) return unexpected(saved.error());
  TAVIX_INFO(kTarget, "share-priority: saved {} as the default for future shares (interactive_slo={})",
             priority_log_name(priority), interactive_slo(priority));
  return std::string(priority_json(priority));
}

double hover_tab_perimeter() {
  std::lock_guard lock(store_mutex());
  return store() ? store()->current : kDefaultPerimeter;
}

Result<double> set_hover_tab_perimeter(double p) {
  std::lock_guard lock(store_mutex());
  auto& s = store();
  if (!s) return unexpected(std::string(kNotInitialized));
  s->current = normalize_perimeter(p);
  return s->current;
}

Result<double> save_hover_tab_perimeter(double p) {
  std::lock_guard lock(store_mutex());
  auto& s = store();
  if (!s) return unexpected(std::string(kNotInitialized));
  const double normalized = normalize_perimeter(p);
  auto written = write_preferences(s->path, s->priority, normalized);
  if (!written) {
    s->current = s->persisted;
    return unexpected(written.error());
  }
  s->current = s->persisted = normalized;
  return normalized;
}

json::OrderedJson ShareCaptureOptions::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["windowId"] = window_id;
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& c : choices) {
    json::OrderedJson item = json::OrderedJson::object();
    item["fps"] = c.fps;
    item["enabled"] = c.enabled;
    list.push_back(std::move(item));
  }
  out["choices"] = std::move(list);
  out["selectedFps"] = selected_fps;
  out["cursorInVideo"] = cursor_in_video;
  return out;
}

std::uint32_t feasible_max_fps(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t mb = ((std::uint64_t(width) + 15) / 16) * ((std::uint64_t(height) + 15) / 16);
  if (mb <= 17280) return 120;
  if (mb <= 34560) return 60;
  return 30;
}

ShareCaptureOptions capture_options(std::uint32_t window_id, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t requested_fps, bool disabled, bool cursor_in_video) {
  const std::uint32_t max = feasible_max_fps(width, height);
  ShareCaptureOptions out;
  out.window_id = window_id;
  constexpr std::array<std::uint32_t, 3> kRates{15, 30, 60};
  for (std::size_t i = 0; i < kRates.size(); ++i) out.choices[i] = {kRates[i], !disabled && kRates[i] <= max};
  if (requested_fps == 15) out.selected_fps = 15;
  else if (requested_fps == 60 && max >= 60) out.selected_fps = 60;
  else out.selected_fps = 30;
  out.cursor_in_video = cursor_in_video;
  return out;
}

Result<FrameSize> resolve_physical_frame(std::uint32_t window_id, const OptionSources& sources) {
  capture::Desktop& desktop = sources.desktop ? *sources.desktop : capture::x11_desktop();
  if (auto record = sources.catalog->get(window_id); record && record->placement) {
    const auto& pl = *record->placement;
    const capture::DisplayRect display{pl.display_x, pl.display_y, pl.display_width, pl.display_height, pl.scale};
    // The capture's frames are the region's whole canvas, even where the
    // region leaves its display.
    if (auto crop = capture::region_crop(display, record->frame))
      return FrameSize{crop->canvas_width, crop->canvas_height};
  }
  auto target = sources.registry->resolve(window_id);
  if (!target)
    return unexpected("cannot resolve share target " + std::to_string(window_id) + ": " + target.error().text());
  std::optional<capture::Rect> rect;
  if (target->kind == platform::input::TargetKind::display) {
    for (const auto& m : desktop.monitors())
      if (m.handle == target->key.handle) rect = m.rect;
  } else {
    rect = desktop.window_rect(target->key.handle);
  }
  if (!rect || rect->width == 0 || rect->height == 0)
    return unexpected("cannot resolve physical frame for share target " + std::to_string(window_id));
  return FrameSize{rect->width, rect->height};
}

Result<ShareCaptureOptions> share_capture_options(const CaptureChoices& choices, std::uint32_t window_id,
                                                  const OptionSources& sources) {
  const bool cursor = choices.cursor_in_video(window_id);
  if (sources.running_share) {
    if (auto running = sources.running_share(window_id))
      return capture_options(window_id, running->width, running->height, running->fps, true, cursor);
  }
  auto frame = resolve_physical_frame(window_id, sources);
  if (!frame) return unexpected(frame.error());
  return capture_options(window_id, frame->width, frame->height, choices.fps(window_id), false, cursor);
}

Result<ShareCaptureOptions> set_share_fps(CaptureChoices& choices, std::uint32_t window_id, std::uint32_t fps,
                                          const OptionSources& sources) {
  if (sources.running_share && sources.running_share(window_id))
    return unexpected("cannot change the screen-share frame rate while window " + std::to_string(window_id) +
                      " is shared");
  auto frame = resolve_physical_frame(window_id, sources);
  if (!frame) return unexpected(frame.error());
  const bool cursor = choices.cursor_in_video(window_id);
  const auto options = capture_options(window_id, frame->width, frame->height, choices.fps(window_id), false, cursor);
  auto choice = std::find_if(options.choices.begin(), options.choices.end(),
                             [&](const FpsChoice& c) { return c.fps == fps; });
  if (choice == options.choices.end()) return unexpected("unsupported screen-share frame rate " + std::to_string(fps));
  if (!choice->enabled)
    return unexpected("screen-share frame rate " + std::to_string(fps) + " is not feasible for " +
                      std::to_string(frame->width) + "x" + std::to_string(frame->height));
  choices.set_fps(window_id, fps);
  return capture_options(window_id, frame->width, frame->height, fps, false, cursor);
}

Result<ShareCaptureOptions> set_share_cursor_in_video(CaptureChoices& choices, std::uint32_t window_id, bool enabled,
                                                      const OptionSources& sources) {
  if (sources.running_share && sources.running_share(window_id))
    return unexpected("cannot change cursor capture while window " + std::to_string(window_id) +
                      " is shared; it applies to the next share");
  choices.set_cursor_in_video(window_id, enabled);
  return share_capture_options(choices, window_id, sources);
}

void reset_for_testing() {
  std::lock_guard lock(store_mutex());
  store().reset();
}

}  // namespace tavix::share_priority
