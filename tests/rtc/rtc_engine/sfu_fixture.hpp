#pragma once
// The test media server (tests/servers/sfu) started for one test on
// 127.0.0.1 (or another address of this machine), access tokens for it, and
// its admin calls.

#include <openssl/hmac.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "tests/support/e2e/node_stand_in.hpp"

namespace tavix::test {

inline constexpr const char* kApiKey = "devkey";
inline constexpr const char* kApiSecret = "devsecret-for-the-engine-tests";

class SfuServer {
 public:
  // On `port` when it is not 0; inside the network namespace whose file is
  // `netns` (such as /proc/PID/ns/net) when one is named.
  explicit SfuServer(std::string host = "127.0.0.1", int port = 0, std::string netns = {})
      : host_(std::move(host)), netns_(std::move(netns)) {
    start(port);
  }
  ~SfuServer() { stop(); }

  // Kills the server (SIGKILL: no goodbye to anyone) and starts a new one on
  // the same port: rooms and sessions are gone, the address stays.
  void restart() {
    const int port = std::stoi(port_);
    stop();
    url_.clear();
    admin_token_.clear();
    start(port);
  }

  void stop() { server_.stop(); }

  const std::string& url() const { return url_; }
  // Freezes and thaws the server (SIGSTOP, SIGCONT): its port still takes
  // connections, as a stalled server's does, and nothing answers.
  void pause() { server_.process().signal(SIGSTOP); }
  void resume() { server_.process().signal(SIGCONT); }

  static std::string token(const std::string& identity, const std::string& room, const char* secret = kApiSecret,
                           bool room_join = true) {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    nlohmann::json video = {{"room", room}};
    if (room_join) video["roomJoin"] = true;
    nlohmann::json claims = {{"iss", kApiKey}, {"sub", identity},  {"name", identity},
                             {"nbf", now - 5}, {"exp", now + 600}, {"video", video}};
    std::string signing = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret, static_cast<int>(std::string(secret).size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
    return signing + "." + base64url_encode(std::string(reinterpret_cast<char*>(mac), len));
  }

  // GET /admin/state: rooms, participants (identity, sid, connected), tracks.
  nlohmann::json state() {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::beast::tcp_stream stream(io);
    stream.connect(resolver.resolve(host_, port_));
    http::request<http::string_body> req{http::verb::get, "/admin/state", 11};
    req.set(http::field::host, host_);
    req.set(http::field::authorization, "Bearer " + admin_token_);
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return nlohmann::json::parse(res.body());
  }

  // How many participants of `identity` the server holds as connected.
  int connected(const std::string& identity) {
    int n = 0;
    const auto now = state();
    for (const auto& room : now["rooms"])
      for (const auto& p : room["participants"])
        if (p["identity"] == identity && p["connected"] == true) ++n;
    return n;
  }

  // POST /twirp/livekit.RoomService/<method> with a JSON body, as a server
  // SDK would with `token` (which needs the grants the method asks for).
  int room_service(const std::string& method, const nlohmann::json& body, const std::string& token) {
    return post("/twirp/livekit.RoomService/" + method, body, token);
  }

  // POST /admin/<action> with a JSON body; the status code.
  int admin(const std::string& action, const nlohmann::json& body) {
    return post("/admin/" + action, body, admin_token_);
  }

 private:
  int post(const std::string& target, const nlohmann::json& body, const std::string& bearer) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::beast::tcp_stream stream(io);
    stream.connect(resolver.resolve(host_, port_));
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, host_);
    req.set(http::field::authorization, "Bearer " + bearer);
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump();
    req.prepare_payload();
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return static_cast<int>(res.result_int());
  }

  void start(int port) {
    ChildOptions options;
    // A meeting's media server has a machine of its own; this one shares
    // the cores with the clients it serves and with every other test. It
    // spends about 0.3 ms of JavaScript on each packet it forwards, and a
    // 1080p share's key frame, paced out at 2.5 times the share's rate,
    // comes at about 3,000 packets a second: with the machine loaded to
    // 25 and more runnable threads on 15 cores the server got half a core,
    // queued up to a second of media (the sender measured 0.2 to 1.4 s of
    // round trip) and the sender's congestion controller rightly backed
    // off. Where the test may (as root), the server runs at a raised
    // priority, so that it stands in for a server of its own again.
    options.priority = -10;
    options.stop_signal = SIGKILL;
    options.netns = netns_;
    const std::string keys = std::string(kApiKey) + ":" + kApiSecret;
    std::vector<std::string> args{"src/main.ts", "--port", std::to_string(port), "--host", host_, "--keys",
                                  keys,          "--admin"};
    // Its V8 flag goes first: tests/servers/sfu/src/node-flags.ts says why.
    args.insert(args.begin(), "--max-semi-space-size=4");
    // TAVIX_SFU_VERBOSE=1 adds the server's debug lines to its output, for a run looked into by hand.
    if (std::getenv("TAVIX_SFU_VERBOSE")) args.emplace_back("--verbose");
    if (!server_.start(TAVIX_SFU_DIR, args, options))
      throw std::runtime_error("the media server did not start: " + server_.error());
    // Its output stays open (unread) while it runs.
    url_ = server_.announced("LISTENING ").value_or("");
    if (!url_.empty()) admin_token_ = server_.announced("ADMIN_TOKEN ").value_or("");
    if (url_.empty() || admin_token_.empty())
      throw std::runtime_error("the media server did not start: " + server_.error());
    port_ = url_.substr(url_.rfind(':') + 1);
  }

  std::string host_;
  std::string netns_;
  NodeStandIn server_;
  std::string url_;
  std::string port_;
  std::string admin_token_;
};

}  // namespace tavix::test
