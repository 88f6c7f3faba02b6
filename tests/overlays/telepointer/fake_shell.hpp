#pragma once
// A shell without a display for the annotation receivers: web views are a
// set of labels, scripts and events are recorded in one ordered list, and
// posted work runs at once (as it would on the GUI thread).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tavix::pointers_test {

class FakeShell final : public shell::Shell {
 public:
  struct Record {
    std::string label;  // the web view of a script; empty for an event
    std::string name;   // the event's name, or "eval"
    std::string text;   // the script, or the event's payload
  };

  explicit FakeShell(Runtime& rt) : runtime_(rt) {}

  void add_view(std::string label) {
    std::lock_guard lock(mutex_);
    views_.insert(std::move(label));
  }
  void fail_evals(bool fail) {
    std::lock_guard lock(mutex_);
    fail_evals_ = fail;
  }
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return records_.size() >= n; });
  }

  shell::ManagedState& state() override { return state_; }
  Runtime& runtime() override { return runtime_; }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return views_.count(std::string(label)) != 0;
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    return {views_.begin(), views_.end()};
  }
  Result<void> eval_script(std::string_view label, const std::string& script) override {
    std::lock_guard lock(mutex_);
    if (fail_evals_) return fail("the page is gone");
    push({std::string(label), "eval", script});
    return {};
  }
  void emit_all(std::string_view event, const json::OrderedJson& payload) override {
    // The journal's own event; the tests read the journal itself.
    if (event == "journal-appended") return;
    std::lock_guard lock(mutex_);
    push({"", std::string(event), json::dump(payload)});
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const json::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    push({std::string(label), std::string(event), json::dump(payload)});
    return {};
  }

  Result<void> create_window(const shell::WindowSpec&) override { return fail("no windows here"); }
  Result<void> show(std::string_view) override { return {}; }
  Result<void> hide(std::string_view) override { return {}; }
  Result<void> close(std::string_view) override { return {}; }
  Result<void> unminimize(std::string_view) override { return {}; }
  Result<void> focus(std::string_view) override { return {}; }
  Result<void> set_position(std::string_view, int, int) override { return {}; }
  Result<void> set_size(std::string_view, int, int) override { return {}; }
  Result<void> start_dragging(std::string_view) override { return {}; }
  Result<void> set_rounded_corners(std::string_view, bool) override { return {}; }
  Result<bool> is_visible(std::string_view) override { return false; }
  Result<bool> is_minimized(std::string_view) override { return false; }
  std::optional<shell::Monitor> monitor_of(std::string_view) override { return std::nullopt; }
  Result<std::filesystem::path> app_data_dir() override { return fail("no data dir"); }
  void deep_link_arguments(const std::vector<std::string>&) override {}
  void exit(int) override {}
  void restart() override {}

 private:
  void push(Record r) {
    records_.push_back(std::move(r));
    cv_.notify_all();
  }
  Runtime& runtime_;
  shell::ManagedState state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> views_;
  std::vector<Record> records_;
  bool fail_evals_ = false;
};

}  // namespace tavix::pointers_test
