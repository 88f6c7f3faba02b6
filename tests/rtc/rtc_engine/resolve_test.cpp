// The signal connect's one time limit covers the name lookup too. Run by
// with-private-resolver.sh: inside private namespaces whose only name server
// is 127.0.0.1:53, where this test answers every A query itself, after a
// delay of its own choosing or never, as a slow or dead resolver would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/rtc_engine/signal_client.hpp"
#include "tavix_test/precondition.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

namespace tavix::rtc_engine {
namespace {

using namespace std::chrono_literals;
using test::SfuServer;

Runtime& runtime() {
  static Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1, .name = "resolve-test"});
  return rt;
}

// A name server on 127.0.0.1:53 that answers A queries for a name with
// 127.0.0.1 after the delay set for the name's first label, and no other
// queries with an empty answer at once. A name without a delay is never
// answered.
class StandInResolver {
 public:
  StandInResolver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_) reader_ = std::thread([this] { serve(); });
  }
  ~StandInResolver() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (auto& t : replies_) t.join();
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  void answer_after(const std::string& label, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[label] = delay;
  }
  int queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      // The question: labels up to the root, then type and class.
      std::size_t i = 12;
      while (i < std::size_t(n) && q[i] != 0) i += q[i] + 1;
      if (i + 5 > std::size_t(n)) continue;
      const std::string first(reinterpret_cast<char*>(q) + 13, q[12]);
      const bool a_query = q[i + 1] == 0 && q[i + 2] == 1;
      ++queries_;
      std::vector<unsigned char> reply(q, q + i + 5);
      reply[2] = 0x81;  // a response, recursion desired and available, no error
      reply[3] = 0x80;
      reply[4] = 0, reply[5] = 1;  // one question
      reply[6] = 0, reply[7] = a_query ? 1 : 0;
      for (int k = 8; k < 12; ++k) reply[k] = 0;
      if (a_query) reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
      std::optional<std::chrono::milliseconds> delay = 0ms;
      if (a_query) {
        std::lock_guard lock(mutex_);
        auto it = delays_.find(first);
        delay = it == delays_.end() ? std::nullopt : std::optional(it->second);
      }
      if (!delay) continue;
      replies_.emplace_back([this, reply, from, d = *delay] {
        std::this_thread::sleep_for(d);
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      });
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex mutex_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::thread reader_;
  std::vector<std::thread> replies_;  // only the reader adds, only the destructor joins
};

TEST(SignalConnect, TheTimeLimitCoversTheNameLookup) {
  if (std::getenv("TAVIX_PRIVATE_RESOLVER") == nullptr)
    TAVIX_PRECONDITION_MISSING("not inside the private resolver's namespaces (run by with-private-resolver.sh)");
  StandInResolver resolver;
  if (!resolver.bound()) TAVIX_PRECONDITION_MISSING("127.0.0.1:53 cannot be bound in this namespace");
  SfuServer sfu;
  const std::string port = sfu.url().substr(sfu.url().rfind(':') + 1);

  struct Case {
    const char* label;
    std::optional<std::chrono::milliseconds> answer_after;  // none: never answered
    std::chrono::milliseconds limit;
    bool joins;
  };
  const Case cases[] = {
      {"prompt", 0ms, 3000ms, true},
      {"slow", 400ms, 3000ms, true},   // a slow lookup takes its share of the limit
      {"late", 1500ms, 700ms, false},  // the answer comes after the limit has ended the connect
      {"dead", std::nullopt, 700ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.answer_after) resolver.answer_after(c.label, *c.answer_after);
    SignalOptions options;
    options.connect_timeout = c.limit;
    const auto started = std::chrono::steady_clock::now();
    auto joined = runtime().block_on(SignalClient::connect(runtime().executor(),
                                                           "ws://" + std::string(c.label) + ".tavix.test:" + port,
                                                           SfuServer::token(c.label, "resolve"), options));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(bool(joined), c.joins) << (joined ? "joined" : joined.error().display());
    if (c.joins) {
      if (joined) runtime().block_on(joined->client->close());
      EXPECT_GE(took, c.answer_after.value_or(0ms));
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().kind, SignalError::Kind::Timeout) << joined.error().display();
      // The resolver's own give-up is 3 s away; the limit ends it first
      // (counted in whole milliseconds).
      EXPECT_GE(took, c.limit - 20ms);
      EXPECT_LT(took, c.limit + 1000ms);
    }
  }
  // The late answer arrives to a connect that gave up on it.
  std::this_thread::sleep_for(1s);
  EXPECT_GT(resolver.queries(), 0);
}

}  // namespace
}  // namespace tavix::rtc_engine
