/*
 * Moves envelopes from callers to the service through a bounded queue that one worker thread
 * empties. `send` checks the limits and queues; `run` takes one envelope at a time, and `post`
 * makes the request and turns the response headers into a pause through `rate_limit_wait`. One
 * mutex guards the queue, the pause and the counters, and is released during the request; `abort_`
 * is atomic because the progress callback reads it without that lock. `wake_` signals work or
 * stopping, `idle_` tells `flush` that nothing is left.
 */
#include "telemetry/crash_reports/transport.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "telemetry/crash_reports/envelope.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {

namespace {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Response {
  long status = 0;
  std::string retry_after;
  std::string rate_limits;
};

// libcurl calls this per header line, with no terminating zero, so the line is read by its length.
// A status line such as "HTTP/1.1 200 OK" has no colon and is skipped. Returning less than the
// full length would fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "retry-after") r->retry_after = std::string(value);
    if (name == "x-sentry-rate-limits") r->rate_limits = std::string(value);
  }
  return size * n;
}

// Without a write callback libcurl would print the body to stdout.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// A nonzero result makes libcurl end the transfer with an error, so `post` counts that envelope as
// failed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

std::optional<std::chrono::seconds> rate_limit_wait(long status, std::string_view retry_after,
                                                    std::string_view rate_limits) {
  std::optional<long long> longest;
  std::string_view rest = rate_limits;
  // The categories after the first colon are ignored, so an entry for one category pauses all
  // sending: "60:error:org, 2700:default:org" yields 2700 s.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::string_view secs = entry.substr(0, entry.find(':'));
    // At most nine digits keep the parse clear of overflow. An entry without a usable number is
    // skipped and the rest still count.
    if (secs.empty() || secs.size() > 9) continue;
    bool digits = true;
    for (char c : secs) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    long long v = std::strtoll(std::string(secs).c_str(), nullptr, 10);
    if (!longest || v > *longest) longest = v;
  }
  if (longest) return std::chrono::seconds(*longest);
  // Only the form in seconds is read: an HTTP date fails the digit check, so a 429 that carries
  // one gets the 60 s below.
  std::string_view ra = trim(retry_after);
  if (!ra.empty() && ra.size() <= 9) {
    bool digits = true;
    for (char c : ra) digits = digits && c >= '0' && c <= '9';
    if (digits) return std::chrono::seconds(std::strtoll(std::string(ra).c_str(), nullptr, 10));
  }
  if (status == 429) return std::chrono::seconds(60);
  return std::nullopt;
}

HttpTransport::HttpTransport(Dsn dsn) : HttpTransport(std::move(dsn), Options{}) {}

HttpTransport::HttpTransport(Dsn dsn, Options options)
    : dsn_(std::move(dsn)),
      options_(options),
      clocks_(options.clocks ? *options.clocks : system_clocks()),
      url_(dsn_.envelope_url()),
      auth_(dsn_.auth_header("tavix.native/" + std::string(telemetry::settings::build_version()))) {
  curl_init_once();
  // Started last, since `run` uses the queue, the clock and the other members at once.
  thread_ = NamedThread({.name = "tavix-crash-send"}, [this] { run(); });
}

HttpTransport::~HttpTransport() { shutdown(std::chrono::milliseconds(0)); }

void HttpTransport::send(std::string envelope) {
  std::lock_guard lock(mutex_);
  // Dropped without being counted in the statistics.
  if (stopping_) return;
  if (clocks_.mono_now() < limited_until_) {
    ++stats_.rate_limited;
    return;
  }
  // The envelope being posted has already left the queue, so a capacity of 30 allows 30 waiting
  // besides the one in flight.
  if (queue_.size() >= options_.queue_capacity) {
    ++stats_.queue_full;
    return;
  }
  queue_.push_back(std::move(envelope));
  wake_.notify_one();
}

bool HttpTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !in_flight_; });
}

void HttpTransport::shutdown(std::chrono::milliseconds timeout) {
  // Must come before the lock is taken: `flush` locks the same mutex.
  if (timeout.count() > 0) flush(timeout);
  {
    std::lock_guard lock(mutex_);
    // A later call, such as the destructor's after an explicit shutdown, finds the thread already
    // joined and has nothing to do.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    abort_ = true;
    queue_.clear();
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

TransportStats HttpTransport::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void HttpTransport::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    // Checked again because these envelopes may have been queued before the pause began: with five
    // queued and the first answered 429, the other four are dropped here.
    if (clocks_.mono_now() < limited_until_) {
      ++stats_.rate_limited;
      if (queue_.empty()) idle_.notify_all();
      continue;
    }
    // Set before unlocking, or `flush` could see an empty queue and report success while the last
    // envelope is still being sent. The lock must be released because `post` takes it at its end.
    in_flight_ = true;
    lock.unlock();
    post(envelope);
    lock.lock();
    in_flight_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  in_flight_ = false;
  idle_.notify_all();
}

void HttpTransport::post(const std::string& envelope) {
  auto body = gzip_compress(envelope);
  Response response;
  bool ok = false;
  if (body) {
    CURL* curl = curl_easy_init();
    if (curl) {
      struct curl_slist* headers = nullptr;
      headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
      headers = curl_slist_append(headers, "Content-Encoding: gzip");
      headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth_).c_str());
      // An empty value removes the Expect header, so libcurl does not hold a larger body back for
      // a "100 Continue".
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl keeps only the pointer, so `body` must live until the transfer has ended.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      // Keeps libcurl from using signals for timeouts, which does not suit a process with several
      // threads.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        ok = response.status >= 200 && response.status < 300;
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    }
  }
  std::lock_guard lock(mutex_);
  if (ok) ++stats_.sent;
  else ++stats_.failed;
  // Applied whatever the status: a 200 with a rate-limit header pauses sending too.
  if (auto wait = rate_limit_wait(response.status, response.retry_after, response.rate_limits))
    limited_until_ = clocks_.mono_now() + *wait;
}

}  // namespace tavix::crash_reports
