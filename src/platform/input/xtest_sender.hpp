#pragma once
// One batch of XTest records at a time, for the job the core is running:
// nothing goes out once that job is cancelled (its waiting party gave up),
// and a batch the server took only part of is a failure.
//
// Thread: the injector's, one call at a time.

#include <atomic>
#include <vector>

#include "base/expected.hpp"
#include "platform/input/injector_display.hpp"

namespace tavix::platform::input {

class XTestSender {
 public:
  explicit XTestSender(InjectorDisplay& x) : x_(x) {}

  // The running job's cancellation flag; null for none (a release).
  void set_job(const std::atomic<bool>* cancelled) { cancelled_ = cancelled; }
  const std::atomic<bool>* job() const { return cancelled_; }

  // "remote input superseded" for a cancelled job, "SendInput submitted
  // {}/{} records" for a short batch.
  Result<void> send(const std::vector<Record>& records);

 private:
  InjectorDisplay& x_;
  const std::atomic<bool>* cancelled_ = nullptr;
};

}  // namespace tavix::platform::input
