#include "rtc/rtc_engine/reliable_history.hpp"

namespace tavix::rtc_engine {

namespace {
EngineError not_kept() {
  return EngineError::internal("the reliable packet was not acknowledged and can no longer be sent again");
}
}  // namespace

void ReliableHistory::push(uint32_t seq, std::string bytes, uint64_t ordinal, PublishReply reply) {
  bytes_ += bytes.size();
  if (reply.present()) ++waiting_;
  entries_.push_back(Entry{seq, std::move(bytes), ordinal, std::move(reply)});
  while (bytes_ > budget_ && entries_.size() > 1) {
    auto& old = entries_.front();
    bytes_ -= old.bytes.size();
    if (old.reply.present()) {
      // Out of the history before its acknowledgement: it could not be sent
      // again, so its publisher is not told it arrived.
      --waiting_;
      old.reply.answer(unexpected(not_kept()));
    }
    entries_.pop_front();
  }
}

std::vector<std::pair<uint32_t, std::string>> ReliableHistory::after(uint32_t last_seq) const {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const auto& e : entries_)
    if (seq_after(e.seq, last_seq)) out.emplace_back(e.seq, e.bytes);
  return out;
}

namespace {
// Empties the history: the entries the server lacks come back, in order, and
// the publishes still waiting on the others are answered as delivered.
template <class Lacks>
std::vector<ReliableHistory::Entry> take_lacking(std::deque<ReliableHistory::Entry>& entries, Lacks server_lacks) {
  std::vector<ReliableHistory::Entry> out;
  for (auto& e : entries) {
    if (server_lacks(e)) out.push_back(std::move(e));
    else if (e.reply.present()) e.reply.answer(EngineResult<>{});
  }
  entries.clear();
  return out;
}
}  // namespace

std::vector<ReliableHistory::Entry> ReliableHistory::take_after(uint32_t last_seq) {
  bytes_ = 0;
  waiting_ = 0;
  return take_lacking(entries_, [&](const Entry& e) { return seq_after(e.seq, last_seq); });
}

void ReliableHistory::acknowledge(uint64_t delivered) {
  if (waiting_ == 0) return;
  for (auto& e : entries_) {
    if (e.ordinal == 0 || e.ordinal > delivered) break;  // handed over in order: the rest are later
    if (e.reply.present()) {
      --waiting_;
      e.reply.answer(EngineResult<>{});
    }
  }
}

std::vector<ReliableHistory::Entry> ReliableHistory::take_unacknowledged(uint64_t delivered,
                                                                         std::optional<uint32_t> server_last_seq) {
  bytes_ = 0;
  waiting_ = 0;
  return take_lacking(entries_, [&](const Entry& e) {
    const bool acknowledged = e.ordinal != 0 && e.ordinal <= delivered;
    const bool server_has = server_last_seq && !seq_after(e.seq, *server_last_seq);
    return !acknowledged && !server_has;
  });
}

uint32_t ReliableHistory::missing_after(uint32_t last_seq) const {
  if (entries_.empty()) return 0;
  const uint32_t first = entries_.front().seq;
  const uint32_t expected = last_seq + 1;
  return seq_after(first, expected) ? first - expected : 0;
}

std::optional<uint32_t> ReliableHistory::oldest() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().seq;
}

}  // namespace tavix::rtc_engine
