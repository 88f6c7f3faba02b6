#pragma once
// Records what the core emitted to the pages, in order, from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/ui_events.hpp"

namespace tavix::test {

class RecordingEvents final : public shell::UiEvents {
 public:
  struct Event {
    std::string label;  // empty: to every window
    std::string name;
    json::OrderedJson payload;
    // The payload as the page receives it.
    std::string text() const { return json::dump(payload); }
  };

  void emit_all(std::string_view event, const json::OrderedJson& payload) override {
    record({"", std::string(event), payload});
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const json::OrderedJson& payload) override {
    record({std::string(label), std::string(event), payload});
    return {};
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until at least `n` events were emitted (false on timeout).
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

 private:
  void record(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace tavix::test
