#pragma once
// Sends encoded envelopes to the crash-report service, one at a time, on a
// thread of its own ("tavix-crash-send"), so that capturing never waits for
// the network. Bodies are gzip-compressed.
//
// The service's answers are honoured the way its protocol asks: 429 (and any
// rate-limit header) stops all sending for the time it names, 60 s when it
// names none; events captured meanwhile are dropped. A 5xx or a failed
// request drops that one envelope: reports are not resent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "telemetry/crash_reports/dsn.hpp"

namespace tavix::crash_reports {

struct TransportStats {
  std::uint64_t sent = 0;          // answered 2xx
  std::uint64_t failed = 0;        // another status, or no answer
  std::uint64_t rate_limited = 0;  // dropped while the service asked us to wait
  std::uint64_t queue_full = 0;    // dropped because the queue was full
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Queues one envelope; never waits.
  virtual void send(std::string envelope) = 0;
  // Waits until every queued envelope has been dealt with, at most `timeout`.
  // True when nothing was left.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Flushes for at most `timeout`, then abandons what is left.
  virtual void shutdown(std::chrono::milliseconds timeout) = 0;
};

class HttpTransport final : public Transport {
 public:
  struct Options {
    std::size_t queue_capacity = 30;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds request_timeout{10000};
    Clocks* clocks = nullptr;  // system clocks when null
  };

  explicit HttpTransport(Dsn dsn);
  HttpTransport(Dsn dsn, Options options);
  ~HttpTransport() override;

  void send(std::string envelope) override;
  bool flush(std::chrono::milliseconds timeout) override;
  void shutdown(std::chrono::milliseconds timeout) override;

  TransportStats stats() const;

 private:
  void run();
  void post(const std::string& envelope);

  Dsn dsn_;
  Options options_;
  Clocks& clocks_;
  std::string url_;
  std::string auth_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool in_flight_ = false;
  bool stopping_ = false;
  // Set while the transport stops, so an answer that never comes does not
  // keep the thread (and the process exit) waiting for the request limit.
  std::atomic<bool> abort_{false};
  MonoTime limited_until_{};
  TransportStats stats_;
  NamedThread thread_;
};

// Reads the wait that a response asks for, in seconds: X-Sentry-Rate-Limits
// (the longest of its entries) wins over Retry-After; a 429 without either
// means 60 s. Nothing for other answers without the headers.
std::optional<std::chrono::seconds> rate_limit_wait(long status, std::string_view retry_after,
                                                    std::string_view rate_limits);

}  // namespace tavix::crash_reports
