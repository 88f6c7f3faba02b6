#pragma once
// The crash-reporting client: one scope (tags and the breadcrumb trail), the
// two hooks, and a transport. Thread-safe; every call may come from any
// thread.
//
// Hooks: `before_breadcrumb` runs before the scope lock is taken, so it may
// itself capture events (the log tap raises a diagnostic event from there).
// `before_send` runs on the capturing thread after the scope and the client's
// defaults have been applied; the client sends exactly what it returns.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "telemetry/crash_reports/dsn.hpp"
#include "telemetry/crash_reports/event.hpp"
#include "telemetry/crash_reports/transport.hpp"

namespace tavix::crash_reports {

using BeforeSend = std::function<std::optional<Event>(Event)>;
using BeforeBreadcrumb = std::function<std::optional<Breadcrumb>(Breadcrumb)>;

struct ClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment = "production";
  std::size_t max_breadcrumbs = 50;
  BeforeSend before_send;
  BeforeBreadcrumb before_breadcrumb;
  std::shared_ptr<Transport> transport;  // an HttpTransport for the DSN when null
  Clocks* clocks = nullptr;              // system clocks when null
};

// `isolated` captures as if inside a freshly pushed and cleared scope layer:
// no tags, breadcrumbs or contexts of the process scope reach the event.
enum class ScopeUse { current, isolated };

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();  // closes the transport without waiting
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void set_tag(std::string key, std::string value);
  void add_breadcrumb(Breadcrumb crumb);

  // Returns the id of the event handed to the transport, or nothing when the
  // hook dropped it.
  std::optional<std::string> capture_event(Event event, ScopeUse use = ScopeUse::current);

  bool flush(std::chrono::milliseconds timeout);
  void close(std::chrono::milliseconds timeout);

  std::vector<Breadcrumb> breadcrumbs() const;
  std::map<std::string, std::string> tags() const;
  const ClientOptions& options() const { return options_; }
  Clocks& clocks() { return clocks_; }

 private:
  ClientOptions options_;
  Clocks& clocks_;
  mutable std::mutex scope_mutex_;
  std::map<std::string, std::string> tags_;
  std::deque<Breadcrumb> breadcrumbs_;
};

}  // namespace tavix::crash_reports
