/*
 * Posts JSON to a backend server and decides which server that is. The origin comes from an
 * environment value, the stored settings or the build, in that order, and `post_json` joins it
 * with a path into a request. `send_with_retry` passes the request to the HTTP client, which runs
 * one blocking curl exchange on a thread pool while the calling coroutine waits, and repeats it
 * after timeouts, connection failures and 5xx replies. Replies and transport failures come back as
 * two alternatives of one outcome. The backend also holds a room credential in memory under a
 * mutex of its own.
 */
#include "services/transport/backend_http.hpp"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdlib>
#include <cstring>

#include "base/check.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"

#ifndef TAVIX_BUILTIN_BACKEND_ORIGIN
#define TAVIX_BUILTIN_BACKEND_ORIGIN ""
#endif

namespace tavix::transport::backend_http {

namespace {

// 8 shifted left by 20 bits is 8,388,608 bytes, or 8 MiB.
constexpr std::size_t kMaxReplyBytes = 8u << 20;

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// curl's global set-up has to come before its other calls. Both `serialize_url` and the client's
// shared state call this, and whichever is first does the work.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { TAVIX_CHECK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK); });
}

struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

}  // namespace

std::string_view source_label(OriginSource source) {
  switch (source) {
    case OriginSource::env: return "env";
    case OriginSource::settings: return "settings";
    case OriginSource::build: return "build";
    case OriginSource::none: return "none";
  }
  // Reached only by a value outside the enumerators, which an enum can hold after a cast.
  return "none";
}

// The name is copied because a `string_view` need not end in a zero byte, which `getenv` requires.
// A value that is not valid UTF-8 counts as unset, while a set but empty variable comes back as an
// empty string; `resolve_origin` treats the two differently.
EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

std::string_view built_in_backend_origin() { return TAVIX_BUILTIN_BACKEND_ORIGIN; }

ResolvedOrigin resolve_origin(const std::optional<std::string>& env_value,
                              const server_settings::ServerSettings& stored, std::string_view built_in) {
  if (env_value) {
    std::string_view trimmed = trim_white_space(*env_value);
    // A variable that is set but blank means no backend at all; it does not fall through to the
    // stored or built-in origin.
    if (trimmed.empty()) return {std::nullopt, OriginSource::none};
    // Lenient validation, so an environment value may use plain http for any host, which the
    // stored settings may not.
    if (auto origin = server_settings::validate_url(trimmed, true)) return {std::move(*origin), OriginSource::env};
    // Not an origin: used nearly as given, so a misconfiguration shows up as
    // failing requests rather than silently going elsewhere.
    std::string raw = strip_trailing_slashes(trimmed);
    if (raw.empty()) return {std::nullopt, OriginSource::none};
    return {std::move(raw), OriginSource::env};
  }
  // Used as it stands, since the settings store has already reduced it to an origin.
  if (stored.backend_url) return {*stored.backend_url, OriginSource::settings};
  std::string b = strip_trailing_slashes(trim_white_space(built_in));
  if (b.empty()) return {std::nullopt, OriginSource::none};
  return {std::move(b), OriginSource::build};
}

std::optional<std::string> bypass_value(const EnvReader& env) {
  auto raw = env("TAVIX_VERCEL_BYPASS_SECRET");
  if (!raw) return std::nullopt;
  std::string_view v = trim_white_space(*raw);
  if (v.empty()) return std::nullopt;
  // The value ends up in a header line, where a line break would start another header. Control
  // characters other than tab therefore discard the whole value, after surrounding white space has
  // been trimmed.
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return std::nullopt;
  return std::string(v);
}

// Depends only on its inputs, so the same URL and attempt give the same result, from 0 to 74. For
// the URL "a" (byte 97) and attempt 1, h starts at 17, becomes 17 * 31 + 97 = 624, and 624 % 75 is
// 24; attempt 0 gives 22. Overflow on long URLs wraps, which is defined for unsigned types.
std::uint64_t retry_jitter(std::string_view url, unsigned attempt) {
  std::uint64_t h = 17u * static_cast<std::uint64_t>(attempt);
  for (unsigned char b : url) h = h * 31u + b;
  return h % 75u;
}

// Gives curl's own spelling of the URL, or none if curl cannot parse it. `send_with_retry` uses it
// as a validity check and as input for the jitter; the request is still sent with its original
// URL.
std::optional<std::string> serialize_url(std::string_view url) {
  global_init();
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    CurlString s;
    if (curl_url_get(u, CURLUPART_URL, &s.p, 0) == CURLUE_OK && s.p != nullptr) out = std::string(s.p);
  }
  curl_url_cleanup(u);
  return out;
}

// ---------------------------------------------------------------------------
// The client

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl's own constant, so that work on one kind,
  // such as DNS entries, does not hold up another.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    global_init();
    share = curl_share_init();
    TAVIX_CHECK_MSG(share != nullptr, "backend HTTP client configuration is valid");
    // The unary plus turns the lambda into a plain function pointer, which is needed because
    // `curl_share_setopt` is variadic and would otherwise receive the lambda object itself.
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Shared*>(p)->locks[d].lock(); });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Shared*>(p)->locks[d].unlock(); });
    // The callbacks get this address back, so the object must stay where it is; the client keeps
    // it behind a `shared_ptr`.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Each exchange creates a new easy handle. Sharing connections, DNS results and TLS sessions
    // lets a later one profit from what an earlier one set up.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // curl refuses to free a share that is still in use. `perform` cleans up its easy handle before
  // it returns, and the pool job holds a reference to this object until then.
  ~Shared() { curl_share_cleanup(share); }
};

namespace {

// Lives on the stack of `perform` and is passed to both curl callbacks, which run inside
// `curl_easy_perform` on that same thread.
struct Exchange {
  std::string body;
  bool too_large = false;
  const std::atomic<bool>* abandoned = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t bytes = size * n;
  // Checked before appending, so the body never grows past the limit; a reply of exactly the limit
  // still passes. curl reports the abort as a mere write error, and `too_large` tells `perform`
  // the real cause.
  if (ex->body.size() + bytes > kMaxReplyBytes) {
    ex->too_large = true;
    return 0;  // aborts the transfer
  }
  ex->body.append(data, bytes);
  return bytes;
}

// curl calls this repeatedly during a transfer. The flag is atomic because `send` sets it from
// another thread.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->abandoned->load() ? 1 : 0;  // non-zero aborts
}

// The kind decides about retries: `send_with_retry` repeats timeouts and connection failures but
// nothing classed as `other`.
FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR: return FailureKind::connect;
    default: return FailureKind::other;
  }
}

// One blocking exchange. Runs on the blocking pool.
Outcome perform(CURLSH* share, const Request& request, const std::optional<std::string>& bypass,
                std::chrono::milliseconds attempt_limit, std::chrono::milliseconds connect_limit,
                const std::atomic<bool>& abandoned) {
  // An HTTP error status is not a transport failure: as long as the exchange completes, even a 404
  // or 503 comes back as a `Reply` carrying that status.
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return TransportFailure{FailureKind::other, "cannot create an HTTP request"};
  Exchange ex;
  ex.abandoned = &abandoned;
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // `curl_slist_append` copies the text, but curl only keeps a pointer to the list, so the list is
  // freed after the transfer.
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip for larger bodies
  std::string bypass_line;
  // Needs both the request's consent and a configured value; otherwise the header is left out.
  if (request.with_bypass && bypass) {
    bypass_line = std::string(kBypassHeaderName) + ": " + *bypass;
    headers = curl_slist_append(headers, bypass_line.c_str());
  }
  std::string bearer_line;
  if (request.bearer) {
    bearer_line = "Authorization: Bearer " + *request.bearer;
    headers = curl_slist_append(headers, bearer_line.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops curl from using signals for its timeouts, which would be unsafe on pool threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // curl does not copy the body, so `request` must outlive the transfer. The explicit size means
  // zero bytes inside the body do not cut it short.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(attempt_limit.count()));
  // Connecting may not take longer than the whole attempt: with limits of 10 s for connecting and
  // 5 s for the attempt, 5 s applies.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(connect_limit, attempt_limit).count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  // curl calls the progress function only when this is 0; without it an abandoned exchange would
  // run on to its end or its timeout.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  // Redirects are not followed: a reply names no other place for the
  // request, or for its headers, to go.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);

  CURLcode code = curl_easy_perform(easy);
  // Has to be read before the handle is cleaned up.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  std::fill(bypass_line.begin(), bypass_line.end(), '\0');

  if (code == CURLE_OK) return Reply{status, std::move(ex.body)};
  // Tested ahead of the general case, whose text would only speak of a failed write.
  if (ex.too_large) return TransportFailure{FailureKind::other, "the reply body is too large"};
  std::string text = curl_easy_strerror(code);
  // The buffer starts out zeroed, so it stays empty when curl has no detail to add.
  if (error[0] != '\0') text += std::string(": ") + error;
  return TransportFailure{classify(code), std::move(text)};
}

}  // namespace

HttpClient::HttpClient(std::optional<std::string> bypass_value, Runtime& runtime)
    : shared_(std::make_shared<Shared>()), bypass_(std::move(bypass_value)), runtime_(runtime) {}

HttpClient::~HttpClient() = default;

Task<Outcome> HttpClient::send(const Request& request, std::chrono::milliseconds attempt_limit,
                               std::chrono::milliseconds connect_limit) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
  auto executor = co_await asio::this_coro::executor;
  // Room for one outcome lets the worker deposit its result without waiting for a receiver. The
  // channel is the concurrent kind because the sender runs on a pool thread.
  auto done = std::make_shared<Channel>(executor, 1);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The job owns copies of the request and the bypass value and shares the rest, so it can outlive
  // this coroutine, the caller's request and the client.
  asio::post(runtime_.blocking_pool(),
             [done, abandoned, shared = shared_, request, bypass = bypass_, attempt_limit, connect_limit] {
               Outcome outcome = perform(shared->share, request, bypass, attempt_limit, connect_limit, *abandoned);
               done->try_send(boost::system::error_code{}, std::move(outcome));
             });
  // The receive is cancellable: a caller's overall limit ends the wait at
  // once, and the exchange then stops at its next progress check.
  auto [ec, outcome] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  // The worker may still be running here. Raising the flag makes it stop, and its late result goes
  // into a channel nobody reads. The failure is of kind `other`, so it is not retried.
  if (ec) {
    abandoned->store(true);
    co_return TransportFailure{FailureKind::other, "request abandoned"};
  }
  co_return std::move(outcome);
}

// ---------------------------------------------------------------------------
// The backend

Backend::Backend(Options options) : options_(std::move(options)) {
  // Fills in the process-wide runtime and a real timer where the options leave them empty, so the
  // code below can use both without checking.
  if (options_.runtime == nullptr) options_.runtime = &process_runtime();
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) -> Task<void> { co_await sleep_for(d); };
}

// Worked out anew on each call, so a saved setting takes effect for the next request that is
// built. Without a settings store, only the environment and the built-in origin count.
ResolvedOrigin Backend::resolve_backend_url() const {
  server_settings::ServerSettings stored;
  if (options_.settings != nullptr) stored = options_.settings->current();
  return resolve_origin(options_.env("TAVIX_BACKEND_URL"), stored, options_.built_in_origin);
}

// Built on first use, with `call_once` guarding against two callers at the same time. The bypass
// value is read at that moment and kept; later changes to the environment are not noticed.
HttpClient& Backend::client() {
  std::call_once(client_once_,
                 [this] { client_ = std::make_unique<HttpClient>(bypass_value(options_.env), *options_.runtime); });
  return *client_;
}

Request Backend::post_json(const ResolvedOrigin& origin, std::string_view path, std::string body) const {
  Request r;
  // With no origin the URL is the bare path. It has no scheme, so `serialize_url` rejects it and
  // `send_with_retry` fails without sending anything.
  r.url = origin.origin.value_or("") + std::string(path);
  r.body = std::move(body);
  // The bypass header is requested only when the origin reports `operator_chosen()`, so it does
  // not go along to other origins.
  r.with_bypass = origin.operator_chosen();
  return r;
}

Task<Outcome> Backend::send_with_retry(Request request) {
  HttpClient& http = client();
  const RetryPolicy& policy = options_.policy;
  const std::optional<std::string> serialized = serialize_url(request.url);
  // A URL that no request can be built from fails like the client would, as
  // a transport failure that is not retried.
  if (!serialized) co_return TransportFailure{FailureKind::other, "builder error: the request URL is invalid"};
  const std::string& jitter_url = *serialized;
  constexpr unsigned kRetries = 3;
  // `attempt` counts the retries already made: values 0 to 3 give at most four sends. Only 0 to 2
  // reach the delay lookup, so the policy needs at least three base delays.
  for (unsigned attempt = 0;; ++attempt) {
    Outcome outcome = co_await http.send(request, policy.attempt_limit, policy.connect_limit);
    std::string category;
    std::optional<long> status;
    if (auto* reply = std::get_if<Reply>(&outcome)) {
      // Only 5xx replies are repeated. Others, 4xx included, are final and go to the caller as
      // they are.
      if (reply->status >= 500 && reply->status <= 599) status = reply->status;
    } else {
      const auto& failure = std::get<TransportFailure>(outcome);
      if (failure.kind == FailureKind::timeout) category = "timeout";
      if (failure.kind == FailureKind::connect) category = "connect";
    }
    bool retry = attempt < kRetries && (status || !category.empty());
    // Once the retries are used up, the last outcome is returned unchanged, so callers can still
    // receive a 5xx reply here.
    if (!retry) co_return outcome;
    // The jitter is added to the base delay: with a base of 200 ms the wait would lie between 200
    // and 274 ms.
    auto delay = policy.base_delays[attempt] + std::chrono::milliseconds(retry_jitter(jitter_url, attempt));
    // Counted from 1 for the log, so the first retry reads "attempt=1/3".
    std::string tail = " delay_ms=" + std::to_string(delay.count()) + " attempt=" + std::to_string(attempt + 1) + "/" +
                       std::to_string(kRetries);
    if (status)
      TAVIX_WARN(kLogTarget, "{}",
                 "backend request retry category=http-status status=" + std::to_string(*status) + tail);
    else TAVIX_WARN(kLogTarget, "{}", "backend request retry category=" + category + tail);
    co_await options_.sleep(delay);
  }
}

// Puts what is stored next to what is in force. If the settings hold one origin and the
// environment another, `backend_url` shows the first, `effective_backend_url` the second, and the
// source reads "env".
server_settings::ServerSettingsView Backend::settings_view() const {
  server_settings::ServerSettings stored;
  if (options_.settings != nullptr) stored = options_.settings->current();
  ResolvedOrigin resolved = resolve_backend_url();
  server_settings::ServerSettingsView view;
  view.backend_url = stored.backend_url;
  view.invite_origin = stored.invite_origin;
  view.effective_backend_url = resolved.origin;
  // The invite origin has no environment override, only the stored value or the built-in one.
  view.effective_invite_origin = stored.invite_origin.value_or(options_.built_in_invite_origin);
  view.backend_source = std::string(source_label(resolved.source));
  return view;
}

// Replaces whatever was remembered before; the value is kept in memory only.
void Backend::remember_room_credential(std::string credential) {
  std::lock_guard lock(credential_mutex_);
  credential_ = std::move(credential);
}

// Returns a copy, so the caller's value survives a later replacement or clearing.
std::optional<std::string> Backend::room_credential() const {
  std::lock_guard lock(credential_mutex_);
  return credential_;
}

void Backend::clear_room_credential() {
  std::lock_guard lock(credential_mutex_);
  credential_.reset();
}

// Created on first use and shared by the whole process. Only the built-in backend origin is set
// here; the other options keep their defaults.
Backend& process_backend() {
  static Backend backend([] {
    Options o;
    o.built_in_origin = std::string(built_in_backend_origin());
    return o;
  }());
  return backend;
}

namespace {

// Codes without an entry yield an empty view, which `status_line` turns into a placeholder.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace

// Gives "404 Not Found" for 404 and "299 <unknown status code>" for a number that is not in the
// table.
std::string status_line(long status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

}  // namespace tavix::transport::backend_http
