/*
 * Swaps a collecting logger in on construction and the old one back on destruction; the logger's
 * callback, the readers and clear() share one store guarded by one mutex.
 */
#include "logging/capture.hpp"

namespace tavix::logging {
namespace {

class Collector final : public Logger {
 public:
  using Sink = std::function<void(const Record&)>;
  explicit Collector(Sink sink) : sink_(std::move(sink)) {}
  bool enabled(Level, std::string_view) override { return true; }
  void log(const Record& r) override { sink_(r); }
  void flush() override {}

 private:
  Sink sink_;
};

}  // namespace

CaptureLogs::CaptureLogs(LevelFilter level) : shared_(std::make_shared<Shared>()), previous_level_(max_level()) {
  // The callback holds its own shared_ptr to the store, so a logger that outlives this object
  // still writes into live memory.
  auto shared = shared_;
  previous_ = replace_logger_for_testing(std::make_unique<Collector>([shared](const Record& r) {
    std::lock_guard lock(shared->mutex);
    // Copies both texts, so a captured record does not depend on the lifetime of `r`.
    shared->records.push_back({r.level, std::string(r.target), std::string(r.message)});
  }));
  set_max_level(level);
}

CaptureLogs::~CaptureLogs() {
  set_max_level(previous_level_);
  replace_logger_for_testing(std::move(previous_));
}

std::vector<CapturedRecord> CaptureLogs::records() const {
  std::lock_guard lock(shared_->mutex);
  // The copy is made under the lock, so the caller can walk it while other threads go on logging.
  return shared_->records;
}

std::vector<std::string> CaptureLogs::messages(std::string_view target) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const auto& r : shared_->records)
    if (target.empty() || r.target == target) out.push_back(r.message);
  return out;
}

void CaptureLogs::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->records.clear();
}

}  // namespace tavix::logging
