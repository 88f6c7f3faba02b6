/*
 * Runs a Node process as a plug-in registry for the tests and steers it over HTTP. Construction
 * checks for the test keys, starts the process and waits for the port it announces; a failure on
 * the way is kept as text instead of thrown, so a test has to look at error() before it uses the
 * object. After that the calls post JSON to control paths on the same origin that serves the
 * documents, and the destructor stops the process.
 */
#include "registry_double.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace tavix::test {
namespace {

// libcurl takes a return value other than size * n as a write error and ends the transfer, so the
// full count goes back.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string RegistryDouble::key_dir() { return TAVIX_REGISTRY_KEY_DIR; }

std::string RegistryDouble::public_key(const std::string& key) {
  std::ifstream in(key_dir() + "/" + key + ".pub");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

RegistryDouble::RegistryDouble() : RegistryDouble("127.0.0.1", 0) {}

RegistryDouble::RegistryDouble(std::string host, std::uint16_t port) : host_(std::move(host)) {
  const std::string dir = TAVIX_REGISTRY_SERVER_DIR;
  if (access((key_dir() + "/main.sec").c_str(), R_OK) != 0 || access((key_dir() + "/other.sec").c_str(), R_OK) != 0) {
    error_ = "the registry test keys were not made at configure time (is minisign installed?)";
    return;
  }
  ChildOptions options;
  options.pipe_stdin = true;  // it ends when this process does
  if (!server_.start(dir, {"src/registry.ts", "--key-dir", key_dir(), "--host", host_, "--port", std::to_string(port)},
                     options)) {
    error_ = server_.error();
    return;
  }
  // With port 0 the number is known only once the process prints it. If that does not happen
  // within 30 seconds, port_ stays 0 and error_ says why.
  const auto announced = server_.announced("PORT=", std::chrono::seconds(30));
  if (announced) port_ = static_cast<std::uint16_t>(std::stoi(*announced));
  else error_ = "registry stand-in did not report its port: " + server_.error();
}

RegistryDouble::~RegistryDouble() { server_.stop(); }

std::string RegistryDouble::origin() const { return "http://" + host_ + ":" + std::to_string(port_); }

// Failures come back as values: a transport error gives JSON null, and a reply that is not JSON
// gives the discarded value of a parse that does not throw. The HTTP status is not looked at.
json::Json RegistryDouble::control(const std::string& path, const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string out;
  std::string url = origin() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so body must outlive the transfer, as it
  // does here.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return nullptr;
  return json::Json::parse(out, nullptr, false);
}

void RegistryDouble::serve(const std::string& path, const json::Json& responses) {
  control("/__control/serve", json::Json{{"path", path}, {"responses", responses}}.dump());
}

std::string RegistryDouble::sign(const std::string& text, const std::string& key, const std::string& trusted_comment,
                                 bool legacy) {
  json::Json request{{"text", text}, {"key", key}, {"legacy", legacy}};
  if (!trusted_comment.empty()) request["trustedComment"] = trusted_comment;
  auto reply = control("/__control/sign", request.dump());
  // Null and discarded replies fail is_object, so a failed signing yields an empty string.
  return reply.is_object() && reply.contains("signature") ? reply["signature"].get<std::string>() : std::string();
}

json::Json RegistryDouble::received() { return control("/__control/received", "{}"); }
void RegistryDouble::reset() { control("/__control/reset", "{}"); }

}  // namespace tavix::test
