#pragma once
// The maker's backend as the core reaches it: which origin is in force, the
// one HTTP client that every backend call shares, and the retry loop.
//
//   origin  = TAVIX_BACKEND_URL (blank disables) > stored settings > built-in
//   attempt = POST with a JSON body, 5 s for the whole exchange
//   retry   = on 5xx, time-outs and failed connections, at most 4 attempts,
//             waits of 200/600/1500 ms plus a deterministic 0..74 ms jitter
//
// The deployment-protection value (TAVIX_VERCEL_BYPASS_SECRET) is sent only
// to an origin that the machine's operator chose: the built-in one or the one
// in TAVIX_BACKEND_URL. An origin saved from the pages never receives it.
//
// Thread: any. `Backend` is safe to share; each request holds what it needs
// and no lock is held across a request or a wait.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "services/rooms/server_settings.hpp"

namespace tavix::transport::backend_http {

inline constexpr std::string_view kLogTarget = "desktop_lib::transport::backend_http";
inline constexpr std::string_view kBypassHeaderName = "x-vercel-protection-bypass";
inline constexpr std::string_view kUnknownRequestUrl = "<unknown backend request>";

enum class OriginSource { env, settings, build, none };
std::string_view source_label(OriginSource source);  // "env", "settings", "build", "none"

struct ResolvedOrigin {
  std::optional<std::string> origin;  // absent: no backend
  OriginSource source = OriginSource::none;
  // True for the built-in origin and TAVIX_BACKEND_URL: only these may see
  // the deployment-protection value.
  bool operator_chosen() const { return source == OriginSource::env || source == OriginSource::build; }
};

// Reads one environment variable; absent when unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
EnvReader process_env();

// The resolution rules, given the three inputs.
ResolvedOrigin resolve_origin(const std::optional<std::string>& env_value,
                              const server_settings::ServerSettings& stored, std::string_view built_in);

// The deployment-protection value, when TAVIX_VERCEL_BYPASS_SECRET holds a
// usable one (trimmed, non-empty, no control bytes other than tab).
std::optional<std::string> bypass_value(const EnvReader& env);

// Deterministic jitter in ms (0..74) for the retry after `attempt` (0..2).
std::uint64_t retry_jitter(std::string_view url, unsigned attempt);

// "503 Service Unavailable"; "<unknown status code>" without a standard phrase.
std::string status_line(long status);

// The URL in serialised form, or nothing when no request can be built from it.
std::optional<std::string> serialize_url(std::string_view url);

struct Request {
  std::string url;
  std::string body;  // JSON, sent as application/json
  bool with_bypass = false;
  // Sent as "Authorization: Bearer <value>"; never logged.
  std::optional<std::string> bearer;
};

struct Reply {
  long status = 0;
  std::string body;
};

enum class FailureKind { timeout, connect, other };
struct TransportFailure {
  FailureKind kind = FailureKind::other;
  std::string description;  // the HTTP client's text, without secrets
};

using Outcome = std::variant<Reply, TransportFailure>;

struct RetryPolicy {
  std::chrono::milliseconds attempt_limit{5000};  // whole exchange, reply body included
  std::chrono::milliseconds connect_limit{3000};
  std::array<std::chrono::milliseconds, 3> base_delays{std::chrono::milliseconds(200), std::chrono::milliseconds(600),
                                                       std::chrono::milliseconds(1500)};
};

// Waits between attempts; the default is a timer wait on the runtime.
using Sleep = std::function<Task<void>(std::chrono::milliseconds)>;

// One libcurl client state for the process: connections, DNS answers and TLS
// sessions are shared between requests. TLS verifies against the system's
// certificate store. Each exchange runs on the runtime's blocking pool; the
// awaiting task can be cancelled and then abandons the exchange.
class HttpClient {
 public:
  HttpClient(std::optional<std::string> bypass_value, Runtime& runtime);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Task<Outcome> send(const Request& request, std::chrono::milliseconds attempt_limit,
                     std::chrono::milliseconds connect_limit);

  bool has_bypass() const { return bypass_.has_value(); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::optional<std::string> bypass_;  // never logged
  Runtime& runtime_;
};

struct Options {
  EnvReader env = process_env();
  server_settings::Store* settings = &server_settings::process_store();
  std::string built_in_origin;  // empty: this build has no backend of its own
  std::string built_in_invite_origin{server_settings::built_in_invite_origin()};
  RetryPolicy policy;
  Sleep sleep;                 // null: timer waits on the runtime
  Runtime* runtime = nullptr;  // null: the process runtime
};

// The built-in backend origin of this build (a build setting; may be empty).
std::string_view built_in_backend_origin();

class Backend {
 public:
  explicit Backend(Options options = {});

  // Resolved anew on every call: a saved setting applies to the next request.
  ResolvedOrigin resolve_backend_url() const;

  // The shared client, built on first use; the bypass value is read then.
  HttpClient& client();

  // A POST of `body` to origin + `path`, carrying the bypass header only when
  // the origin is one the operator chose.
  Request post_json(const ResolvedOrigin& origin, std::string_view path, std::string body) const;

  // The outcome of the last attempt made (a reply of any status, or a
  // transport failure); see the header comment for the policy.
  Task<Outcome> send_with_retry(Request request);

  server_settings::ServerSettingsView settings_view() const;

  // The room credential: the join token of the room joined last.
  void remember_room_credential(std::string credential);
  std::optional<std::string> room_credential() const;
  void clear_room_credential();

  const Options& options() const { return options_; }

 private:
  Options options_;
  std::once_flag client_once_;
  std::unique_ptr<HttpClient> client_;
  mutable std::mutex credential_mutex_;
  std::optional<std::string> credential_;
};

// The process's backend, with the real environment and settings.
Backend& process_backend();

inline ResolvedOrigin resolve_backend_url() { return process_backend().resolve_backend_url(); }
inline void remember_room_credential(std::string c) { process_backend().remember_room_credential(std::move(c)); }
inline std::optional<std::string> room_credential() { return process_backend().room_credential(); }
inline void clear_room_credential() { process_backend().clear_room_credential(); }

}  // namespace tavix::transport::backend_http
