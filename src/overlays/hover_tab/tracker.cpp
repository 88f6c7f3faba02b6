#include "overlays/hover_tab/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "logging/log.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/target_catalog.hpp"
#include "share/capture/window_source.hpp"
#include "shell/ui_events.hpp"

namespace tavix::hover_tab {
namespace {

constexpr std::string_view kTarget = "desktop_lib::windows_hover";
constexpr auto kTick = std::chrono::milliseconds(16);
constexpr auto kOutOfRoom = std::chrono::milliseconds(64);
constexpr std::uint8_t kGraceTicks = 8;

std::atomic<bool>& menu_flag() {
  static std::atomic<bool> f{false};
  return f;
}

std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

bool contains(const WindowFrame& f, std::int64_t x, std::int64_t y) {
  return x >= f.x && y >= f.y && x < std::int64_t(f.x) + f.width && y < std::int64_t(f.y) + f.height;
}

std::optional<capture::CaptureTarget> resolve(std::uint32_t token) {
  auto t = capture::capture_targets().resolve(token);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

void set_menu_open(bool open) { menu_flag() = open; }
bool menu_open() { return menu_flag().load(); }

HoverTracker::HoverTracker(TabEnv& env, TrackerWindows& windows, TrackerHooks hooks)
    : env_(env), windows_(windows), hooks_(std::move(hooks)) {}

void HoverTracker::hide_tab() {
  if (hooks_.reset) hooks_.reset();
  detach_native_tab(env_);
  set_presentation(std::nullopt);
  const std::uint64_t g = next_generation();
  if (hooks_.hide_window_if_current) hooks_.hide_window_if_current(g);
  if (env_.events) env_.events->emit_all("hover-tab-hide", json::OrderedJson());
}

void HoverTracker::fail_present() {
  tracking_ = false;
  hide_tab();
  grace_ = 0;
  placed_ = false;
}

void HoverTracker::token_upkeep(bool& no_valid_token) {
  // Whether the token still resolves is read before the notice is taken. A
  // share stop reissues the token and leaves its notice in one step, so a
  // token found stale first has its notice waiting below; one reissued after
  // the take still resolved when read, and its notice is taken next tick.
  // Read the other way round, a stop between the two made the tab hide.
  const bool resolved = resolve(*token_).has_value();
  auto [reissued, fresh] = capture::capture_targets().take_reissue_notice(*token_);
  if (reissued) {
    const std::uint32_t old = *token_;
    if (hooks_.retarget) (void)hooks_.retarget(old, fresh);
    auto slot = attachment_snapshot();
    if (!slot || slot->window_id != fresh)
      if (auto target = resolve(fresh); target && target->kind == platform::input::TargetKind::window)
        (void)attach_native_tab(env_, fresh, static_cast<NativeWindow>(target->key.handle),
                                slot ? slot->generation : next_generation());
    const std::uint64_t g = generation();
    std::optional<std::uint32_t> pid;
    if (auto a = attachment_snapshot(); a && a->window_id == fresh) pid = a->source_owner_pid;
    std::optional<HoverTabUpdate> update;
    if (auto current = current_presentation(); current && current->window_id == old) {
      update = *current;
    } else if (auto geometry = tab_geometry(); geometry && geometry->window_id == old) {
      update.emplace();
      if (last_frame_) update->frame = *last_frame_;
      update->tab_x = geometry->x;
      update->tab_y = geometry->y;
      update->perimeter_position = geometry->perimeter_position;
      update->side = geometry->side;
      update->attachment = geometry->attachment;
      update->vertical_offset = side_offset(geometry->perimeter_position).second;
      update->display_like = false;
    } else {
      TAVIX_WARN(kTarget, "windows_hover: hover token {} replaced by {} without a current presentation", old, fresh);
    }
    if (update) {
      update->window_id = fresh;
      update->shared = false;
      update->source_owner_pid = pid;
      update->presentation_generation = g;
      if (publish_if_current(*update, g) && env_.events) env_.events->emit_all("hover-tab-update", to_json(*update));
    }
    tracking_ = true;
    token_ = fresh;
  }
  if (reissued ? !resolve(*token_) : !resolved) {
    TAVIX_DEBUG(kTarget, "windows_hover: cached target token is stale -- reacquiring");
    tracking_ = false;
    hide_tab();
    grace_ = 0;
    placed_ = false;
  } else {
    no_valid_token = false;
  }
}

HoverTracker::Next HoverTracker::present(std::uint32_t token, const WindowFrame& frame, double scale) {
  struct LastFrame {
    HoverTracker& t;
    const WindowFrame& f;
    ~LastFrame() { t.last_frame_ = f; }
  } remember{*this, frame};
  if (tracking_ && last_frame_ == frame && token_ == token) {
    // A stored presentation of another id (a follow to a reissued token
    // whose publish lost to a newer generation) is presented afresh, or the
    // tab would keep the stale id for as long as the window stays put.
    if (auto current = current_presentation(); current && current->window_id == token) {
      // The window stays where it was, but its share may have started or
      // stopped: a page mounting now reads the stored presentation, so it
      // must not keep the old flag.
      const bool shared = env_.is_shared && env_.is_shared(token);
      if (current->shared != shared) {
        current->shared = shared;
        if (publish_if_current(*current, current->presentation_generation) && env_.events)
          env_.events->emit_all("hover-tab-update", to_json(*current));
      }
      grace_ = 0;
      return Next::done;
    }
  }
  tracking_ = true;
  token_ = token;
  const double p = env_.perimeter ? env_.perimeter() : kDefaultPerimeter;
  auto placement = logical_placement(env_, frame, scale, token, p);
  if (!placement) {
    TAVIX_WARN(kTarget, "windows_hover: no safe monitor/frame geometry for window {}; hiding tab", token);
    fail_present();
    return Next::done;
  }
  last_tab_rect_ = Rect{placement->x, placement->y, placement->width, placement->height};
  const std::uint64_t g = next_generation();
  auto target = resolve(token);
  if (!target) {
    TAVIX_WARN(kTarget, "windows_hover: hover token {} disappeared before native attachment", token);
    fail_present();
    return Next::done;
  }
  const bool display = target->kind == platform::input::TargetKind::display;
  auto attached = display ? std::nullopt
                          : attach_native_tab(env_, token, static_cast<NativeWindow>(target->key.handle), g);
  if (!attached) {
    TAVIX_WARN(kTarget, "windows_hover: could not attach native follower for token {}; hiding tab", token);
    fail_present();
    return Next::done;
  }
  HoverTabUpdate u;
  u.window_id = token;
  u.frame = frame;
  if (auto a = attachment_snapshot(); a && a->window_id == token) u.source_owner_pid = a->source_owner_pid;
  u.tab_x = placement->x;
  u.tab_y = placement->y;
  u.perimeter_position = placement->perimeter_position;
  u.side = placement->side;
  u.attachment = placement->attachment;
  u.vertical_offset = side_offset(placement->perimeter_position).second;
  u.shared = env_.is_shared && env_.is_shared(token);
  u.display_like = display;
  u.presentation_generation = g;
  if (publish_if_current(u, g) && env_.events) env_.events->emit_all("hover-tab-update", to_json(u));
  placed_ = true;
  grace_ = 0;
  return Next::done;
}

void HoverTracker::leave(std::optional<std::pair<double, double>> cursor) {
  auto geometry = tab_geometry();
  std::optional<Rect> tab = last_tab_rect_;
  if (geometry) tab = Rect{geometry->x, geometry->y, geometry->width, geometry->height};
  std::optional<Rect> zone;
  auto add = [&zone](const Rect& r) {
    if (!zone) {
      zone = r;
      return;
    }
    const double l = std::min(zone->x, r.x), t = std::min(zone->y, r.y);
    const double rt = std::max(zone->x + zone->width, r.x + r.width);
    const double b = std::max(zone->y + zone->height, r.y + r.height);
    zone = Rect{l, t, rt - l, b - t};
  };
  if (last_frame_)
    add(Rect{double(last_frame_->x), double(last_frame_->y), double(last_frame_->width), double(last_frame_->height)});
  if (tab) add(*tab);
  bool in_zone = false;
  if (cursor && zone) {
    const double l = zone->x - 8, t = zone->y - 32, r = zone->x + zone->width + 8, b = zone->y + zone->height + 24;
    in_zone = cursor->first >= l && cursor->second >= t && cursor->first < r && cursor->second < b;
  }
  if (cursor && grace_ < kGraceTicks && (geometry || placed_) && tracking_ && in_zone) {
    ++grace_;
    return;
  }
  if (tracking_) {
    TAVIX_DEBUG(kTarget, "windows_hover: cursor left window -- hiding tab");
    const bool drawing = token_ && hooks_.draw_active && hooks_.draw_active(*token_);
    if (!drawing) tracking_ = false;
    placed_ = false;
  } else {
    tracking_ = false;
    placed_ = false;
  }
  if (current_presentation()) hide_tab();
}

void HoverTracker::nothing_to_follow() {
  tracking_ = false;
  if (current_presentation() || attachment_snapshot()) hide_tab();
  grace_ = 0;
  placed_ = false;
}

std::chrono::milliseconds HoverTracker::tick() {
  // Step 1: only in a room.
  const bool in_room = hooks_.in_room && hooks_.in_room();
  if (!in_room) {
    if (!suppressed_) {
      if (tracking_ || attachment_snapshot()) {
        TAVIX_DEBUG(kTarget, "windows_hover: not in a room -- hiding tab");
        hide_tab();
        placed_ = false;
      }
      TAVIX_INFO(kTarget, "windows_hover: suppressed -- not in a room (pill only appears while in a meeting)");
      suppressed_ = true;
    } else if (attachment_snapshot()) {
      TAVIX_DEBUG(kTarget, "windows_hover: not in a room -- hiding tab");
      hide_tab();
      placed_ = false;
    }
    return kOutOfRoom;
  }
  if (suppressed_) {
    suppressed_ = false;
    tracking_ = false;
    TAVIX_INFO(kTarget, "windows_hover: in a room -- pill tracking active");
  }

  // Step 2: a drag or the open menu freezes everything.
  if (drag_in_progress() || (hooks_.menu_open ? hooks_.menu_open() : menu_open())) return kTick;

  // Step 3: the followed token.
  bool no_valid_token = true;
  if (tracking_ && token_) token_upkeep(no_valid_token);

  // Step 4: the pointer.
  auto cursor = windows_.cursor();
  if (!cursor) {
    leave(std::nullopt);
    return kTick;
  }
  // Named one by one, not bound: a lambda below captures them, which the
  // tidy check's parser (clang 14) refuses for a structured binding.
  const std::int32_t cx = cursor->first, cy = cursor->second;

  // Step 5: our own catalogued views.
  if (capture::target_catalog().hit_test(cx, cy)) {
    tracking_ = false;
    if (no_valid_token && !tab_geometry() && !attachment_snapshot()) return kTick;
    hide_tab();
    grace_ = 0;
    placed_ = false;
    return kTick;
  }

  // Step 6: the scale under the pointer.
  const double scale = scale_factor_at_point(windows_.monitors(), std::pair<double, double>(cx, cy));
  const std::pair<double, double> logical{cx / scale, cy / scale};
  auto keep = [&]() {
    if (!token_ || !last_frame_) {
      leave(logical);
      return kTick;
    }
    present(*token_, *last_frame_, scale);
    return kTick;
  };

  // Step 7: the window under the pointer.
  auto own = hooks_.own_tab_windows ? hooks_.own_tab_windows() : std::vector<NativeWindow>{};
  const bool own_window_under = [&] {
    auto w = windows_.root_window_at(cx, cy);
    return w && std::find(own.begin(), own.end(), *w) != own.end();
  }();
  std::optional<NativeWindow> candidate;
  auto slot = attachment_snapshot();
  if (slot && slot->elevated) {
    auto tab_frame = env_.windows.frame(slot->tab_window);
    const bool on_tab = (tab_frame && contains(*tab_frame, cx, cy)) ||
                        windows_.root_window_at(cx, cy) == slot->tab_window;
    const bool foreground = windows_.foreground() == slot->source_window;
    const bool shared = env_.is_shared && env_.is_shared(slot->window_id);
    if (on_tab && (foreground || shared)) {
      if (!tracking_) {
        leave(logical);
        return kTick;
      }
      return keep();
    }
    // Through our own windows to what lies beneath: the source, where the
    // point is inside its frame.
    candidate = windows_.root_window_at(cx, cy);
    if (candidate && std::find(own.begin(), own.end(), *candidate) != own.end()) {
      auto f = env_.windows.frame(slot->source_window);
      candidate = f && contains(*f, cx, cy) ? std::optional<NativeWindow>(slot->source_window) : std::nullopt;
    }
  } else {
    candidate = windows_.root_window_at(cx, cy);
  }
  if (!candidate) {
    leave(logical);
    return kTick;
  }
  if (tracking_ && token_ && hooks_.draw_active && hooks_.draw_active(*token_) && hooks_.overlay_window &&
      hooks_.overlay_window(*token_) == candidate)
    return keep();
  if (own_window_under && std::find(own.begin(), own.end(), *candidate) != own.end()) {
    if (tracking_) return keep();
    leave(logical);
    return kTick;
  }
  // Only a window offered as an ordinary share: a region window of ours is
  // offered too, but it shares a region and has its own page for that, so
  // the pointer over one that the catalogue does not hold yet is over
  // nothing to follow.
  auto info = windows_.describe(*candidate);
  const auto offered = info ? capture::classify_window(*info) : capture::Classification{};
  if (!offered.shareable || offered.region_selector || !info->frame) {
    nothing_to_follow();
    return kTick;
  }
  auto token = capture::capture_targets().register_window(*candidate, info->process_id);
  if (!token) {
    leave(logical);
    return kTick;
  }
  const WindowFrame frame{saturate(info->frame->x / scale), saturate(info->frame->y / scale),
                          saturate(info->frame->width / scale), saturate(info->frame->height / scale)};
  present(*token, frame, scale);
  return kTick;
}

void HoverTracker::run(std::atomic<bool>& running, const std::function<void(std::chrono::milliseconds)>& sleep) {
  while (running.load()) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds wait = kTick;
    try {
      wait = tick();
    } catch (const std::exception& e) {
      TAVIX_ERROR(kTarget, "windows_hover: tracker iteration panicked: {} -- stopping tracker", e.what());
      // Fail closed: a shown tab would otherwise stay on screen with nothing
      // left to follow or hide it.
      try {
        hide_tab();
      } catch (...) {
      }
      running = false;
      detach_native_tab(env_);
      return;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (spent < wait) {
      if (sleep) sleep(wait - spent);
      else std::this_thread::sleep_for(wait - spent);
    }
  }
  detach_native_tab(env_);
}

}  // namespace tavix::hover_tab
