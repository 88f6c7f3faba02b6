#include "platform/input/xtest_sender.hpp"

#include <string>

namespace tavix::platform::input {

Result<void> XTestSender::send(const std::vector<Record>& records) {
  if (records.empty()) return {};
  if (cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire)) return fail("remote input superseded");
  const std::size_t accepted = x_.fake_input(records);
  if (accepted < records.size())
    return fail("SendInput submitted " + std::to_string(accepted) + "/" + std::to_string(records.size()) + " records");
  return {};
}

}  // namespace tavix::platform::input
