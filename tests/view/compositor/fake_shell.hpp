/*
 * Stands in for a real shell in tests by keeping one record per window label and a list of strings
 * telling which requests were made. Records enter through add, which leaves no trace in ops, or
 * through create_window, which logs. Requests such as show, set_size and eval_script share the
 * helper op, which fails on an unknown label and otherwise logs the request and then changes the
 * record. Queries read the same records, so the effect of a request is visible to the next call.
 * The containers have no lock, so a test must keep its shell calls on one thread.
 */
#pragma once
// A shell without a display for the compositor's web-view code: windows are
// records, every request is written down with its arguments, and posted
// work runs at once (as it does on the GUI thread).

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tavix::compositor::test {

class FakeShell final : public shell::Shell {
 public:
  struct Window {
    shell::WindowSpec spec;
    bool visible = false;
    int width = 0, height = 0, x = 0, y = 0;
  };
  // The transparent comparator lets find and count take a string_view without building a string
  // first.
  std::map<std::string, Window, std::less<>> windows;
  std::vector<std::string> ops;
  // The same answer is given for every label; a test resets it to act out a shell that knows no
  // monitor.
  std::optional<shell::Monitor> monitor = shell::Monitor{0, 0, 1920, 1080, 1.0};
  std::map<std::string, std::uint32_t, std::less<>> x_ids;
  // What was emitted to every page: event and payload.
  std::vector<std::pair<std::string, json::OrderedJson>> emitted;

  FakeShell() : runtime_(Runtime::Options{1, 1, "fake-rt"}) {}
  // Replaces a record already held under the label, and leaves its spec empty and the window
  // invisible.
  void add(const std::string& label, int width = 800, int height = 644) {
    windows[label] = Window{{}, false, width, height, 0, 0};
  }

  shell::ManagedState& state() override { return state_; }
  Runtime& runtime() override { return runtime_; }
  bool has_window(std::string_view label) override { return windows.count(label) != 0; }
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (auto& [k, v] : windows) out.push_back(k);
    return out;
  }
  // A second creation under one label fails and logs nothing, so counting "create" entries counts
  // the windows really made.
  Result<void> create_window(const shell::WindowSpec& spec) override {
    if (windows.count(spec.label)) return fail("exists");
    windows[spec.label] = Window{spec, spec.visible, spec.width, spec.height, 0, 0};
    ops.push_back("create " + spec.label);
    return {};
  }
  Result<void> show(std::string_view l) override {
    return op("show", l, [](Window& w) { w.visible = true; });
  }
  Result<void> hide(std::string_view l) override {
    return op("hide", l, [](Window& w) { w.visible = false; });
  }
  // Logged before the lookup, unlike the requests that go through op, so a failed close also
  // appears in ops.
  Result<void> close(std::string_view l) override {
    ops.push_back("close " + std::string(l));
    if (windows.erase(std::string(l)) == 0) return fail("window not found");
    return {};
  }
  // The record is gone on return, and a missing label is no error here.
  void post_close(std::string_view l) override {
    ops.push_back("post close " + std::string(l));
    windows.erase(std::string(l));
  }
  Result<void> unminimize(std::string_view l) override {
    return op("unminimize", l, [](Window&) {});
  }
  Result<void> focus(std::string_view l) override {
    return op("focus", l, [](Window&) {});
  }
  Result<void> set_position(std::string_view l, int x, int y) override {
    return op(fmt::format("move {},{}", x, y), l, [x, y](Window& w) {
      w.x = x;
      w.y = y;
    });
  }
  Result<void> set_size(std::string_view l, int width, int height) override {
    return op(fmt::format("size {}x{}", width, height), l, [width, height](Window& w) {
      w.width = width;
      w.height = height;
    });
  }
  Result<void> start_dragging(std::string_view l) override {
    return op("drag", l, [](Window&) {});
  }
  Result<void> set_rounded_corners(std::string_view, bool) override { return {}; }
  Result<bool> is_visible(std::string_view l) override {
    auto it = windows.find(l);
    if (it == windows.end()) return fail("window not found");
    return it->second.visible;
  }
  Result<bool> is_minimized(std::string_view) override { return false; }
  std::optional<shell::Monitor> monitor_of(std::string_view) override { return monitor; }
  std::optional<std::uint32_t> x_window_id(std::string_view l) override {
    auto it = x_ids.find(l);
    if (it == x_ids.end()) return std::nullopt;
    return it->second;
  }
  // The second width and height repeat the first pair, so callers see no difference between the
  // two sizes.
  std::optional<shell::WindowFrame> window_frame(std::string_view l) override {
    auto it = windows.find(l);
    if (it == windows.end()) return std::nullopt;
    const auto& w = it->second;
    return shell::WindowFrame{double(w.x),      double(w.y), double(w.width), double(w.height), double(w.width),
                              double(w.height), 1.0};
  }
  Result<void> eval_script(std::string_view l, const std::string& script) override {
    return op("eval " + script, l, [](Window&) {});
  }
  // Kept apart from ops, so the order between an emit and a window request cannot be read back.
  void emit_all(std::string_view event, const json::OrderedJson& payload) override {
    emitted.emplace_back(std::string(event), payload);
  }
  Result<void> emit_to(std::string_view, std::string_view, const json::OrderedJson&) override { return {}; }
  Result<std::filesystem::path> app_data_dir() override { return fail("no data dir"); }
  void deep_link_arguments(const std::vector<std::string>&) override {}
  void exit(int) override {}
  void restart() override {}

 private:
  // Writes "what label" only for a known window, for example "move 10,20 tavix-remote-ann-7"; a
  // failed request leaves no entry.
  template <class F>
  Result<void> op(const std::string& what, std::string_view l, F f) {
    auto it = windows.find(l);
    if (it == windows.end()) return fail("window not found: " + std::string(l));
    ops.push_back(what + " " + std::string(l));
    f(it->second);
    return {};
  }
  shell::ManagedState state_;
  // Declared last, so it is destroyed first, while the state and the window records still exist.
  Runtime runtime_;
};

}  // namespace tavix::compositor::test
