#pragma once
// The log of what a sender sends over and over and remote control refuses
// or has already answered. A sender without a grant can send a thousand
// packets a second, each refused; a line per packet would let it fill the
// sharer's disk and bury everything else. So each (sender, reason) writes
// its first line in full, and while the sender keeps on, one line every
// `kRefusalLogInterval` with the count: "remote-control: 9999 more
// <reason> from '<sender>' in the last 5s". A pair quiet for an interval
// starts again with a full line. The reason names what was sent, as a
// plural noun phrase ("malformed packets").
//
// Thread-safe. Bounded: at most `kRefusalLogKeys` pairs are followed; past
// that, refusals of senders not followed yet are counted together under one
// "other senders" line, so the table never grows with the senders a room
// invents.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "logging/log.hpp"

namespace tavix::remote_control::sessions {

inline constexpr std::chrono::seconds kRefusalLogInterval{5};
inline constexpr std::size_t kRefusalLogKeys = 256;

class RefusalLog {
 public:
  explicit RefusalLog(Clocks& clocks) : clocks_(clocks) {}

  // True when the caller writes its full line now. Otherwise the refusal is
  // counted and appears in a count line at `level` (the level the full line
  // would have had).
  bool admit(std::string_view sender, std::string_view reason, logging::Level level = logging::Level::info);
  // Writes the count lines that are due and forgets pairs quiet for an
  // interval. The housekeeping tick calls it.
  void flush();

  // Pairs followed now; refusals counted and not yet written.
  std::size_t keys() const;
  std::uint64_t held() const;

 private:
  struct Entry {
    MonoTime since{};
    std::uint64_t held = 0;
    logging::Level level = logging::Level::info;
  };
  using Key = std::pair<std::string, std::string>;  // sender, reason

  // Under `mutex_`: the count line of an entry whose interval passed.
  void write_count(const Key& key, Entry& entry, MonoTime now);
  void forget_quiet(MonoTime now);

  Clocks& clocks_;
  mutable std::mutex mutex_;
  std::map<Key, Entry, std::less<>> entries_;
  // Refusals of senders the table had no room for, by reason.
  std::map<std::string, Entry, std::less<>> overflow_;
};

}  // namespace tavix::remote_control::sessions
