// The CLIPBOARD owner and its change count between X clients in processes of
// their own: the owner's pid and the count follow each client that takes the
// selection, and a file list is seen as files.

#include "platform/clipboard/clipboard_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "input_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::platform::clipboard {
namespace {

using input::InputClient;

class ClipboardWatchTest : public test::XvfbTest {};

// Polls until the watch has seen `sequence` owner changes.
bool wait_sequence(ClipboardWatch& watch, std::uint64_t sequence) {
  for (int i = 0; i < 200 && watch.sequence() < sequence; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return watch.sequence() == sequence;
}

TEST_F(ClipboardWatchTest, TheOwnersPidAndTheCountFollowEachClientThatTakesTheClipboard) {
  auto watch = ClipboardWatch::open();
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->owner(), (Owner{0, 0, 0}));
  EXPECT_TRUE(watch->targets(200).empty());

  InputClient a(100, 100, 200, 200);
  InputClient b(400, 100, 200, 200);
  ASSERT_TRUE(a.ok() && b.ok());
  a.command("own-clipboard text");
  ASSERT_TRUE(wait_sequence(*watch, 1));
  EXPECT_EQ(watch->owner().window, a.window());
  EXPECT_EQ(watch->owner().pid, static_cast<std::uint32_t>(a.pid()));
  EXPECT_TRUE(watch->held_by(static_cast<std::uint32_t>(a.pid())));
  EXPECT_FALSE(watch->holds_files());
  const auto targets = watch->targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());

  // Another client copies: the first no longer holds it.
  b.command("own-clipboard files");
  ASSERT_TRUE(wait_sequence(*watch, 2));
  EXPECT_EQ(watch->owner().pid, static_cast<std::uint32_t>(b.pid()));
  EXPECT_FALSE(watch->held_by(static_cast<std::uint32_t>(a.pid())));
  EXPECT_TRUE(watch->holds_files());

  // Taking it again counts again, even for the same owner.
  b.command("own-clipboard files");
  ASSERT_TRUE(wait_sequence(*watch, 3));
  EXPECT_EQ(watch->owner().sequence, 3u);

  // The owner goes away: nobody holds it.
  b.command("quit");
  ASSERT_TRUE(wait_sequence(*watch, 4));
  EXPECT_EQ(watch->owner().window, 0u);
  EXPECT_FALSE(watch->held_by(static_cast<std::uint32_t>(b.pid())));
}

}  // namespace
}  // namespace tavix::platform::clipboard
