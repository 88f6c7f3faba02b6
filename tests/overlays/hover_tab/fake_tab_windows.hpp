#pragma once
// A small window system for the hover tab's rules: windows with a pid, a
// frame, a monitor scale and work area; the tab with its rectangle, its
// visibility and what it was last stacked above. Knobs make each call fail.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "overlays/hover_tab/native_tab.hpp"

namespace tavix::hover_tab_test {

using hover_tab::NativeWindow;
using hover_tab::WindowFrame;

struct FakeWindow {
  bool exists = true;
  bool viewable = true;
  std::optional<std::uint32_t> pid = 100;
  std::optional<WindowFrame> frame = WindowFrame{200, 100, 400, 300};
  std::optional<double> scale = 1.0;
  std::optional<WindowFrame> work_area = WindowFrame{0, 0, 1920, 1080};
  std::optional<bool> foreign = false;  // none: unreadable
  bool anchor_known = true;
};

class FakeTabWindows final : public hover_tab::TabWindows {
 public:
  static constexpr NativeWindow kTab = 900;

  std::map<NativeWindow, FakeWindow> windows;
  bool tab_exists = true;
  bool tab_visible = false;
  std::optional<WindowFrame> tab_rect_now;
  // Where the tab was last stacked: a source, or on top of all (none).
  std::optional<std::optional<NativeWindow>> stacked_above;
  int places = 0;
  bool fail_place = false;
  bool fail_hide = false;
  // The window system moves the tab by this much after a placement.
  int adjust = 0;
  // Runs inside each placement, as another thread would meanwhile.
  std::function<void()> during_place;

  std::optional<NativeWindow> tab_window() override {
    if (!tab_exists) return std::nullopt;
    return kTab;
  }
  bool exists(NativeWindow w) override {
    if (w == kTab) return tab_exists;
    auto* f = find(w);
    return f && f->exists;
  }
  bool viewable(NativeWindow w) override {
    if (w == kTab) return tab_visible;
    auto* f = find(w);
    return f && f->exists && f->viewable;
  }
  std::optional<std::uint32_t> owner_pid(NativeWindow w) override {
    auto* f = find(w);
    if (!f || !f->exists) return std::nullopt;
    return f->pid;
  }
  std::optional<WindowFrame> frame(NativeWindow w) override {
    auto* f = find(w);
    if (!f || !f->exists) return std::nullopt;
    return f->frame;
  }
  std::optional<double> scale(NativeWindow w) override {
    auto* f = find(w);
    if (!f || !f->exists) return std::nullopt;
    return f->scale;
  }
  std::optional<WindowFrame> work_area(NativeWindow w) override {
    auto* f = find(w);
    if (!f || !f->exists) return std::nullopt;
    return f->work_area;
  }
  Result<bool> foreign_user(NativeWindow w) override {
    auto* f = find(w);
    if (!f || !f->foreign) return fail("no such process");
    return *f->foreign;
  }
  bool stacking_anchor_known(NativeWindow w) override {
    auto* f = find(w);
    return f && f->exists && f->anchor_known;
  }
  Result<void> place(NativeWindow, const WindowFrame& rect, std::optional<NativeWindow> above) override {
    ++places;
    if (during_place) during_place();
    if (fail_place) return fail("BadMatch");
    tab_visible = true;
    tab_rect_now = WindowFrame{rect.x + adjust, rect.y, rect.width, rect.height};
    stacked_above = above;
    return {};
  }
  bool visible(NativeWindow) override { return tab_visible; }
  Result<void> hide(NativeWindow) override {
    if (fail_hide) return fail("BadWindow");
    tab_visible = false;
    return {};
  }
  std::optional<WindowFrame> tab_rect(NativeWindow) override { return tab_rect_now; }
  std::optional<WindowFrame> cursor_monitor() override { return WindowFrame{0, 0, 1920, 1080}; }

 private:
  FakeWindow* find(NativeWindow w) {
    auto it = windows.find(w);
    return it == windows.end() ? nullptr : &it->second;
  }
};

// The share preferences' perimeter position: in memory and saved.
struct FakePerimeterStore {
  double current = 0.375;
  double saved = 0.375;
  bool fail_save = false;
  Result<double> set(double p) {
    current = hover_tab::normalize_perimeter(p);
    return current;
  }
  Result<double> save(double p) {
    const double n = hover_tab::normalize_perimeter(p);
    if (fail_save) {
      current = saved;
      return fail("writing share-preferences.json.tmp: No space left on device");
    }
    current = saved = n;
    return n;
  }
};

}  // namespace tavix::hover_tab_test
