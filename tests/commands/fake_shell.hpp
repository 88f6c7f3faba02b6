/*
 * Keeps what the commands under test do to windows, events, scripts and process control in plain
 * members, so a test can read it back without a GUI. Window calls change a Window record under one
 * mutex and most add a line to a shared operation log; events go to a separate recorder. Callbacks
 * that may re-enter the shell, such as destroy handlers and GUI tasks, are moved out and run after
 * the mutex is released. Caller sends one named call through the dispatcher and blocks until the
 * reply arrives or a limit passes, then hands back a CallOutcome. Test-side readers return copies,
 * so a result stays valid while worker threads go on changing the shell.
 */
#pragma once
// A shell without a display: windows are records, page events go to the
// shared recorder, scripts are kept for the test to read, and page calls are made through the real
// dispatcher with a reply channel the test can wait on.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::test {

class FakeShell final : public shell::Shell {
 public:
  struct Window {
    shell::WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool rounded = false;
    int x = 0, y = 0;
    int width = 0, height = 0;  // the last set_size
    bool ignores_mouse = false;
  };
  FakeShell() : runtime_(Runtime::Options{2, 1, "fake-rt"}) {}

  shell::ManagedState& state() override { return state_; }
  Runtime& runtime() override { return runtime_; }

  bool has_window(std::string_view label) override {
    // The mutex is not recursive, so code that runs while it is held, such as an op() callback or
    // x_id_source, must not call a method that locks it again.
    std::lock_guard l(mu_);
    return windows_.count(std::string(label)) != 0;
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    // The labels come out in sorted order, because the map is ordered by key, and not in the order
    // of creation.
    for (auto& [k, v] : windows_) out.push_back(k);
    return out;
  }
  Result<void> create_window(const shell::WindowSpec& spec) override {
    std::lock_guard l(mu_);
    // A duplicate label is refused before anything is logged, so a "create" line in ops() stands
    // for a window that was really made.
    if (windows_.count(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
    // Only the spec and the first visibility are taken over; position, size and the other flags
    // start at their defaults until a later call sets them.
    windows_[spec.label] = Window{spec, spec.visible};
    ops_.push_back("create " + spec.label);
    return {};
  }
  Result<void> show(std::string_view label) override {
    return op("show", label, [](Window& w) { w.visible = true; });
  }
  Result<void> hide(std::string_view label) override {
    return op("hide", label, [](Window& w) { w.visible = false; });
  }
  Result<void> close(std::string_view label) override {
    // Handlers are collected here and run after the lock is gone, since a handler may well ask the
    // shell about its windows and would otherwise deadlock.
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard l(mu_);
      // Logged before the lookup, so closing an unknown label still leaves a line in ops()
      // although it fails.
      ops_.push_back("close " + std::string(label));
      if (!windows_.erase(std::string(label))) return fail("window not found");
      if (auto it = destroyed_.find(std::string(label)); it != destroyed_.end()) {
        // Taking the handlers out and erasing the entry makes each registration fire at most once,
        // even if a window with the same label is created and closed later.
        handlers = std::move(it->second);
        destroyed_.erase(it);
      }
    }
    for (auto& h : handlers) h();
    return {};
  }
  std::optional<std::uint32_t> x_window_id(std::string_view label) override {
    std::lock_guard l(mu_);
    // The window must exist first, then an entry in x_ids wins, and x_id_source is asked last.
    // With neither, the window exists but has no X id, which is how a test plays a missing native
    // window.
    if (!windows_.count(std::string(label))) return std::nullopt;
    auto it = x_ids.find(std::string(label));
    if (it != x_ids.end()) return it->second;
    if (x_id_source) return x_id_source(std::string(label));
    return std::nullopt;
  }
  Result<std::string> window_title(std::string_view label) override {
    std::lock_guard l(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("window not found");
    return it->second.spec.title;
  }
  bool on_window_destroyed(std::string_view label, std::function<void()> handler) override {
    std::lock_guard l(mu_);
    // For an unknown label the handler is dropped and false is returned, so the caller learns that
    // it will never be called.
    if (!windows_.count(std::string(label))) return false;
    destroyed_[std::string(label)].push_back(std::move(handler));
    return true;
  }
  Result<void> unminimize(std::string_view label) override {
    return op("unminimize", label, [](Window& w) { w.minimized = false; });
  }
  Result<void> focus(std::string_view label) override {
    return op("focus", label, [](Window& w) { w.focused = true; });
  }
  Result<void> set_position(std::string_view label, int x, int y) override {
    return op("move", label, [x, y](Window& w) {
      w.x = x;
      w.y = y;
    });
  }
  Result<void> set_size(std::string_view label, int width, int height) override {
    return op("resize", label, [width, height](Window& w) {
      w.width = width;
      w.height = height;
    });
  }
  Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    // The direction is part of the logged name, so ops() shows whether the mouse was ignored or
    // taken without looking at the window.
    return op(ignore ? "ignore-mouse" : "take-mouse", label, [ignore](Window& w) { w.ignores_mouse = ignore; });
  }
  std::vector<shell::Monitor> monitors() override { return monitor_list; }
  std::optional<std::pair<int, int>> cursor_position() override { return cursor; }
  // By default the task runs at once on the calling thread, before this returns. With defer_gui
  // set it is queued, which lets a test look at the state between the post and the run.
  void post_to_gui(std::function<void()> task) override {
    {
      std::lock_guard l(mu_);
      if (defer_gui) {
        gui_queue_.push_back(std::move(task));
        return;
      }
    }
    // Run outside the lock, so a task may use the shell or post further tasks.
    task();
  }
  // Runs what `defer_gui` held back, in order.
  void run_gui() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard l(mu_);
      // The swap empties the queue before anything runs. A task that posts another while defer_gui
      // is still set puts it in the new queue, where it waits for the next run_gui().
      tasks.swap(gui_queue_);
    }
    for (auto& t : tasks) t();
  }
  Result<void> start_dragging(std::string_view label) override {
    return op("drag", label, [](Window&) {});
  }
  Result<void> set_rounded_corners(std::string_view label, bool rounded) override {
    return op(rounded ? "round" : "square", label, [rounded](Window& w) { w.rounded = rounded; });
  }
  Result<bool> is_visible(std::string_view label) override {
    std::lock_guard l(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("window not found");
    return it->second.visible;
  }
  Result<bool> is_minimized(std::string_view label) override {
    std::lock_guard l(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("window not found");
    return it->second.minimized;
  }
  // An entry that holds no value means "no monitor" for that label and is returned as such; only a
  // label without an entry falls back to `monitor`.
  std::optional<shell::Monitor> monitor_of(std::string_view label) override {
    if (auto it = monitor_by_label.find(label); it != monitor_by_label.end()) return it->second;
    return monitor;
  }
  Result<void> eval_script(std::string_view label, const std::string& script) override {
    std::lock_guard l(mu_);
    if (!windows_.count(std::string(label))) return fail("window not found");
    // The label is checked but not stored, so a test with several windows has to tell scripts
    // apart by their text or order.
    scripts_.push_back(script);
    return {};
  }
  void emit_all(std::string_view event, const json::OrderedJson& payload) override { events_.emit_all(event, payload); }
  Result<void> emit_to(std::string_view label, std::string_view event, const json::OrderedJson& payload) override {
    return events_.emit_to(label, event, payload);
  }
  Result<std::filesystem::path> app_data_dir() override {
    // An unset data_dir plays a platform that cannot name its data directory, so the failure path
    // needs no extra switch.
    if (data_dir.empty()) return fail("no data dir");
    return data_dir;
  }
  void deep_link_arguments(const std::vector<std::string>& args) override {
    std::lock_guard l(mu_);
    deep_link_calls_.push_back(args);
  }
  void exit(int code) override {
    std::lock_guard l(mu_);
    // Only the code is noted and the test process goes on; a second call overwrites the first.
    exit_code_ = code;
  }
  void restart() override {
    std::lock_guard l(mu_);
    ++restarts_;
  }

  // Test side.
  std::vector<std::string> ops() {
    std::lock_guard l(mu_);
    return ops_;
  }
  std::vector<RecordingEvents::Event> events() { return events_.events(); }
  std::vector<std::string> scripts() {
    std::lock_guard l(mu_);
    return scripts_;
  }
  std::optional<int> exit_code() {
    std::lock_guard l(mu_);
    return exit_code_;
  }
  int restarts() {
    std::lock_guard l(mu_);
    return restarts_;
  }
  std::vector<std::vector<std::string>> deep_link_calls() {
    std::lock_guard l(mu_);
    return deep_link_calls_;
  }
  Window window(const std::string& label) {
    std::lock_guard l(mu_);
    // Throws std::out_of_range when the label is not there, so check has_window() first if the
    // window may be closed. The result is a copy and does not follow later changes.
    return windows_.at(label);
  }

  // Read without the mutex, like the monitor and cursor fields, so set it before a call that may
  // read it from another thread.
  std::filesystem::path data_dir;
  // X ids the windows report, by label (set by the test; guarded by mu_).
  std::map<std::string, std::uint32_t> x_ids;
  // Asked for labels without an entry (set before the windows are made).
  std::function<std::optional<std::uint32_t>(const std::string&)> x_id_source;
  // Takes the mutex, so an id can be set or changed while commands are already running.
  void set_x_id(const std::string& label, std::uint32_t id) {
    std::lock_guard l(mu_);
    x_ids[label] = id;
  }
  std::optional<shell::Monitor> monitor = shell::Monitor{0, 0, 1920, 1080, 1.0};
  // Overrides `monitor` for one label ("" is the primary monitor).
  std::map<std::string, std::optional<shell::Monitor>, std::less<>> monitor_by_label;
  std::vector<shell::Monitor> monitor_list;
  std::optional<std::pair<int, int>> cursor;
  // GUI-thread work waits for run_gui() (set before the calls; under mu_).
  bool defer_gui = false;

 private:
  // Shared path of the simple window calls: log, look up, change. The log line comes first, so a
  // refused call is visible too; focusing a missing "main" logs "focus main" and then fails. The
  // callback runs under the mutex and must only touch the record it is given.
  template <class F>
  Result<void> op(const char* what, std::string_view label, F f) {
    std::lock_guard l(mu_);
    ops_.push_back(std::string(what) + " " + std::string(label));
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("window not found");
    f(it->second);
    return {};
  }

  // The runtime outlives the state: a session's lock is a channel on it.
  Runtime runtime_;
  shell::ManagedState state_;
  std::mutex mu_;
  std::map<std::string, Window> windows_;
  std::map<std::string, std::vector<std::function<void()>>> destroyed_;
  std::vector<std::string> ops_;
  RecordingEvents events_;
  std::vector<std::string> scripts_;
  std::vector<std::vector<std::string>> deep_link_calls_;
  std::vector<std::function<void()>> gui_queue_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
};

// One page call and its reply, waited for.
struct CallOutcome {
  // What the dispatcher returned. When false, nothing was waited for and the other fields keep
  // their defaults.
  bool handled = false;
  // Sampled right after the dispatcher returns, so true says that the reply had arrived by then,
  // not which thread sent it.
  bool replied_before_return = false;
  // Stays false when no reply came within the limit; value is then empty, which sets a timeout
  // apart from a refusal with a text.
  bool ok = false;
  std::string value;  // compact JSON
};

// Holds references only, so the shell and the dispatcher must outlive it; the fixtures declare it
// after both for that reason.
class Caller {
 public:
  Caller(FakeShell& shell, const commands::Dispatcher& dispatcher) : shell_(shell), dispatcher_(dispatcher) {}

  // args_json empty: a bytes payload.
  CallOutcome call(const std::string& name, const std::string& args_json = "{}", const std::string& label = "main",
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Shared with the reply callback, because a command may answer after call() has given up
    // waiting and its locals are gone.
    auto state = std::make_shared<Shared>();
    shell::ReplyChannel reply(name, [state](bool ok, std::string value) {
      std::lock_guard l(state->mu);
      ++state->count;
      state->ok = ok;
      state->value = std::move(value);
      state->cv.notify_all();
    });
    // No value and an empty object are different payloads: "{}" is parsed into an object without
    // keys, an empty string leaves the arguments unset.
    std::optional<json::Json> args;
    if (!args_json.empty()) args = json::Json::parse(args_json);
    CallOutcome out;
    out.handled = dispatcher_.dispatch(shell_, shell::Invoke{name, std::move(args), label, std::move(reply)});
    {
      std::lock_guard l(state->mu);
      out.replied_before_return = state->count > 0;
    }
    // No reply is waited for here, so an unknown command does not use up the whole limit.
    if (!out.handled) return out;
    std::unique_lock l(state->mu);
    // The predicate is tested before sleeping, so a reply that came during dispatch is not missed
    // and returns at once.
    state->cv.wait_for(l, limit, [&] { return state->count > 0; });
    out.ok = state->ok;
    out.value = state->value;
    EXPECT_LE(state->count, 1) << "more than one reply to " << name;
    return out;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    bool ok = false;
    std::string value;
  };
  FakeShell& shell_;
  const commands::Dispatcher& dispatcher_;
};

}  // namespace tavix::test
