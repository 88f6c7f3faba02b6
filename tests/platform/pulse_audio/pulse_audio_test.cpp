// Sound devices through PulseAudio, against a private daemon with two null
// sinks: device lists with stable ids, following the server's default, and
// a capture of a sink's monitor carrying what was played into the sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "pulse_daemon.hpp"
#include "tests/rtc/native/tone.hpp"

namespace pa = tavix::platform::pulse_audio;
using tavix::test::eventually;
using namespace std::chrono_literals;

namespace {

struct Heard {
  std::mutex mutex;
  std::vector<int16_t> samples;  // from the first audible block on
  void push(std::span<const int16_t> block) {
    std::lock_guard lock(mutex);
    if (samples.empty() && std::none_of(block.begin(), block.end(), [](int16_t s) { return std::abs(s) > 500; })) {
      return;
    }
    samples.insert(samples.end(), block.begin(), block.end());
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  std::vector<int16_t> copy() {
    std::lock_guard lock(mutex);
    return samples;
  }
};

// Strong at `frequency`, weak elsewhere.
void expect_tone(const std::vector<int16_t>& samples, uint32_t channels, double frequency) {
  const double at_tone = tavix::test::goertzel(samples, channels, 48000, frequency);
  for (double other : {frequency / 2, frequency * 2, 1000.0, 3000.0}) {
    EXPECT_GT(at_tone, 100.0 * tavix::test::goertzel(samples, channels, 48000, other)) << "at " << other << " Hz";
  }
}

using PulseAudio = tavix::test::PulseDaemonTest;

}  // namespace

TEST_F(PulseAudio, ListsSinksAndTheirMonitorsUnderStableIds) {
  auto sinks = connection().playback_devices();
  ASSERT_TRUE(sinks.has_value()) << sinks.error();
  ASSERT_EQ(sinks->size(), 2u);
  EXPECT_EQ((*sinks)[0].id, "alpha");
  EXPECT_EQ((*sinks)[0].description, "Alpha");
  EXPECT_EQ((*sinks)[1].id, "beta");
  EXPECT_FALSE((*sinks)[0].monitor);

  auto sources = connection().capture_devices();
  ASSERT_TRUE(sources.has_value()) << sources.error();
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].id, "alpha.monitor");
  EXPECT_EQ((*sources)[1].id, "beta.monitor");
  EXPECT_TRUE((*sources)[0].monitor);

  // Another client sees the same ids: they are the server's names, not
  // positions or session handles.
  auto other = pa::Connection::connect("tavix-test-2");
  ASSERT_TRUE(other.has_value()) << other.error();
  auto again = (*other)->capture_devices();
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[1].id, "beta.monitor");
  EXPECT_EQ(*connection().default_playback_device(), "alpha");
}

TEST_F(PulseAudio, StreamsOnTheDefaultFollowItAndNamedOnesStay) {
  auto follower = connection().open_capture("", {48000, 1}, nullptr);
  ASSERT_TRUE(follower.has_value()) << follower.error();
  auto pinned = connection().open_capture("alpha.monitor", {48000, 1}, nullptr);
  ASSERT_TRUE(pinned.has_value()) << pinned.error();
  auto player = connection().open_playback("", {48000, 2}, nullptr);
  ASSERT_TRUE(player.has_value()) << player.error();
  auto pinned_player = connection().open_playback("alpha", {48000, 2}, nullptr);
  ASSERT_TRUE(pinned_player.has_value()) << pinned_player.error();
  EXPECT_EQ((*follower)->device(), "alpha.monitor");
  EXPECT_EQ((*player)->device(), "alpha");
  EXPECT_TRUE((*follower)->follows_default());
  EXPECT_FALSE((*pinned)->follows_default());

  ASSERT_TRUE(connection().set_default_capture_device("beta.monitor").has_value());
  EXPECT_TRUE(eventually([&] { return (*follower)->device() == "beta.monitor"; })) << (*follower)->device();
  EXPECT_TRUE(eventually([&] { return connection().default_changes() >= 1u; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ((*pinned)->device(), "alpha.monitor");
  EXPECT_EQ((*player)->device(), "alpha");

  ASSERT_TRUE(connection().set_default_playback_device("beta").has_value());
  EXPECT_TRUE(eventually([&] { return (*player)->device() == "beta"; })) << (*player)->device();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ((*pinned_player)->device(), "alpha");

  // Moving by hand pins a stream; moving to "" makes it follow again.
  ASSERT_TRUE(connection().move(**follower, "alpha.monitor").has_value());
  EXPECT_FALSE((*follower)->follows_default());
  ASSERT_TRUE(connection().set_default_capture_device("alpha.monitor").has_value());
  ASSERT_TRUE(connection().set_default_capture_device("beta.monitor").has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ((*follower)->device(), "alpha.monitor");
  ASSERT_TRUE(connection().move(**follower, "").has_value());
  EXPECT_TRUE(eventually([&] { return (*follower)->device() == "beta.monitor"; }));

  EXPECT_FALSE(connection().open_capture("no-such-device", {48000, 1}, nullptr).has_value());
}

TEST_F(PulseAudio, ASinksMonitorCarriesWhatWasPlayedIntoIt) {
  tavix::test::Tone tone(440.0, 48000);
  std::mutex tone_mutex;
  auto player = connection().open_playback("beta", {48000, 2}, [&](std::span<int16_t> block) {
    std::lock_guard lock(tone_mutex);
    const auto samples = tone.next(block.size() / 2, 2);
    std::copy(samples.begin(), samples.end(), block.begin());
  });
  ASSERT_TRUE(player.has_value()) << player.error();

  Heard on_beta, on_alpha;
  auto beta = connection().open_capture("beta.monitor", {48000, 1}, [&](auto block) { on_beta.push(block); });
  auto alpha = connection().open_capture("alpha.monitor", {48000, 1}, [&](auto block) { on_alpha.push(block); });
  ASSERT_TRUE(beta.has_value()) << beta.error();
  ASSERT_TRUE(alpha.has_value()) << alpha.error();

  ASSERT_TRUE(eventually([&] { return on_beta.size() >= 24000; })) << on_beta.size() << " samples heard";
  EXPECT_GT((*player)->blocks(), 0u);
  EXPECT_GT((*beta)->blocks(), 0u);
  expect_tone(on_beta.copy(), 1, 440.0);
  EXPECT_EQ(on_alpha.size(), 0u);  // the other sink stayed silent
}
