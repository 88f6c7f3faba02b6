/*
 * Runs a Node script as a child process and drives it over HTTP with libcurl. The constructor
 * starts the server and reads the port it announces; until that succeeds port_ stays 0, which is
 * what ok() tests, and error_ says why. Scripting, resetting and reading all go through control(),
 * which makes one blocking request on a fresh handle. The wait methods poll on top of those reads.
 */
#include "stand_in.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tavix::test {

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning a count other than
// size * n would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

StandIn::StandIn(const std::string& service, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"src/" + service + ".ts"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.pipe_stdin = true;  // it ends when this process does
  if (!server_.start(TAVIX_TELEMETRY_STAND_IN_DIR, argv, options)) {
    error_ = server_.error();
    return;
  }
  const auto port = server_.announced("PORT=", std::chrono::seconds(30));
  if (port) port_ = static_cast<std::uint16_t>(std::stoi(*port));
  else error_ = "stand-in did not report its port: " + server_.error();
}

StandIn::~StandIn() { server_.stop(); }

std::string StandIn::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A failed transfer gives null and a body that is not JSON gives a discarded value. Neither is an
// array, so the wait methods take both as "not there yet".
json::Json StandIn::control(const std::string& method, const std::string& path, const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string out;
  std::string url = origin() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the body, so the string has to outlive the
    // perform call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return nullptr;
  return json::Json::parse(out, nullptr, false);
}

void StandIn::script(const json::Json& steps) { control("POST", "/__control/script", steps.dump()); }
void StandIn::reset() { control("POST", "/__control/reset", "{}"); }
json::Json StandIn::received() { return control("GET", "/__control/received"); }
json::Json StandIn::stored() { return control("GET", "/__control/stored"); }

json::Json StandIn::wait_stored(std::size_t n, int timeout_ms) {
  // The first read comes before any deadline check, so a timeout of 0 still yields one reading.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  json::Json s = stored();
  while ((!s.is_array() || s.size() < n) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s = stored();
  }
  return s;
}

json::Json StandIn::wait_received(std::size_t n, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  json::Json s = received();
  while ((!s.is_array() || s.size() < n) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s = received();
  }
  return s;
}

}  // namespace tavix::test
