// The core's statistics request on a peer connection: the task, the engine's
// answer on its signalling thread, and the records it hands back.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/bindings/peer_connection.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/bindings/stats.hpp"
#include "tavix_test/log_capture.hpp"

namespace trtc = tavix::rtc;
using namespace std::chrono_literals;

TEST(StatsBindings, PeerConnectionReportArrivesAsRecords) {
  // The capture starts before the first request, so the check at the end sees the debug lines of
  // both requests, the one on the open connection and the one after close().
  tavix::test::LogCapture logs{tavix::logging::LevelFilter::debug};

  tavix::Runtime runtime{tavix::Runtime::Options{.workers = 2, .blocking_threads = 1, .name = "stats-test"}};
  auto factory = trtc::PeerConnectionFactory::create({.allow_loopback = true});
  ASSERT_TRUE(factory.has_value()) << factory.error().to_string();
  auto pc = factory->create_peer_connection({});
  ASSERT_TRUE(pc.has_value());
  auto channel = pc->create_data_channel("chat", trtc::DataChannelInit{});
  ASSERT_TRUE(channel.has_value());

  // Two layers come back: the outer one is empty when 10 s pass without an answer, the inner one
  // is the engine's report or error. The lambda strips the outer layer, so callers check only the
  // inner one.
  auto ask = [&] {
    auto result = runtime.block_on(tavix::with_timeout(pc->get_stats(), 10s));
    EXPECT_TRUE(result.has_value()) << "timed out";
    return result ? std::move(*result) : trtc::StatsResult{};
  };
  auto report = ask();
  ASSERT_TRUE(report.has_value()) << report.error().message;
  std::size_t connections = 0;
  // Points into report, which must stay alive and unchanged while chat is used.
  const trtc::DataChannelStats* chat = nullptr;
  for (const auto& entry : *report) {
    if (std::holds_alternative<trtc::PeerConnectionStats>(entry)) ++connections;
    if (const auto* dc = std::get_if<trtc::DataChannelStats>(&entry)) chat = dc;
  }
  EXPECT_EQ(connections, 1u);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->dc.label, "chat");
  // Nothing here negotiates with a second peer, so the channel cannot get past Connecting and has
  // sent nothing.
  EXPECT_EQ(chat->dc.state, trtc::DataChannelState::Connecting);
  EXPECT_EQ(chat->dc.messages_sent, 0u);

  // Closed, the connection still answers.
  pc->close();
  auto closed = ask();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->empty());

  auto stats_lines = logs.containing("statistics value(s) left at their defaults");
  // The streamed front() is evaluated only when the check fails, so it is not called on an empty
  // result.
  EXPECT_TRUE(stats_lines.empty()) << stats_lines.front();
}
