// The remote clipboard's wire and the controller's commands, over a real
// runtime and an in-memory room: which stream headers are accepted, how a
// stream's text is read (its announced length, the limit, the 10 s window,
// UTF-8 without NUL), and the paste and copy commands' errors, request and
// pending copy.

#include <gtest/gtest.h>

#include "remote_control/protocol/clipboard_request.hpp"
#include "remote_control/sessions/dispatch.hpp"
#include "remote_control/sessions/remote_clipboard.hpp"
#include "tavix_test/failing_random.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace std::chrono_literals;

// 32 lower-case hex digits, the form the header check accepts; one row below upper-cases only part
// of it and must be refused.
const std::string kOp = "0123456789abcdef0123456789abcdef";

// Builds a header that passes every check, so a test spoils exactly one thing and knows what
// caused the refusal.
room::ByteStreamInfo header(std::uint64_t length = 5) {
  room::ByteStreamInfo info;
  info.topic = std::string(kClipboardTopic);
  info.mime_type = std::string(kClipboardMimeType);
  info.total_length = length;
  info.attributes = {{"operationId", kOp}, {"direction", "paste"}, {"windowId", "7"}, {"grantToken", "tok"}};
  return info;
}

// Both directions are proved valid first; the last field is true for a paste and false for a copy
// response. Without that baseline a row could be refused for a reason other than its own.
TEST(ClipboardStreamHeader, OnlyTheExactTopicTypeAndFourAttributesPass) {
  ASSERT_EQ(clipboard_stream_attributes(header()), (ClipboardStreamAttributes{kOp, "tok", 5, 7, true}));
  // 1 MiB is itself still accepted; the last row announces one byte more and fails, which pins the
  // limit from both sides.
  auto response = header(1024 * 1024);
  response.attributes["direction"] = "copyResponse";
  ASSERT_EQ(clipboard_stream_attributes(response), (ClipboardStreamAttributes{kOp, "tok", 1024 * 1024, 7, false}));

  struct Row {
    const char* name;
    std::function<void(room::ByteStreamInfo&)> spoil;
  };
  const std::vector<Row> rows{
      {"another topic", [](auto& i) { i.topic = "tavix.remote-control"; }},
      {"another MIME type", [](auto& i) { i.mime_type = "text/plain"; }},
      {"a fifth attribute", [](auto& i) { i.attributes["x"] = "1"; }},
      {"no grant token", [](auto& i) { i.attributes.erase("grantToken"); }},
      {"an upper-case operation id", [](auto& i) { i.attributes["operationId"] = "0123456789ABCDEF0123456789abcdef"; }},
      {"an unknown direction", [](auto& i) { i.attributes["direction"] = "copy"; }},
      {"a window id with a sign", [](auto& i) { i.attributes["windowId"] = "+7"; }},
      {"a window id past 32 bits", [](auto& i) { i.attributes["windowId"] = "4294967296"; }},
      {"no announced length", [](auto& i) { i.total_length.reset(); }},
      {"an announced length of 0", [](auto& i) { i.total_length = 0; }},
      {"an announced length over 1 MiB", [](auto& i) { i.total_length = 1024 * 1024 + 1; }},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh header, so spoils never add up.
    auto info = header();
    row.spoil(info);
    EXPECT_FALSE(clipboard_stream_attributes(info)) << row.name;
  }
}

// Drives the stream reader with chunks prepared in advance, so that apart from the stall test no
// result depends on timing.
class ClipboardStreamRead : public ::testing::Test {
 protected:
  // Feeds `items` (a text chunk, or an error for an empty optional) and
  // then ends the stream unless `open`; reads with `window`.
  std::optional<std::string> read(std::uint64_t total, std::vector<std::optional<std::string>> items, bool open = false,
                                  std::chrono::milliseconds window = 10s) {
    auto chunks = std::make_shared<room::StreamChunkChannel>(rt.executor());
    // Everything is queued before the reader starts. An empty optional becomes an abnormal end of
    // the stream, placed after whatever chunks came before it.
    for (auto& item : items) {
      if (item) chunks->send(room::StreamChunkItem(std::move(*item)));
      else chunks->send(room::StreamChunkItem(room::StreamError::of(room::StreamError::Kind::AbnormalEnd)));
    }
    // Closing marks the end of the stream. Left open, the reader has to wait for more bytes until
    // its window runs out, which is what the stall test needs.
    if (!open) chunks->close();
    // The header and the read call get the same total, so a mismatch can come only from the chunks
    // delivered.
    room::ByteStreamReader reader(header(total), chunks);
    return rt.block_on(read_clipboard_stream(reader, total, window));
  }
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-clip-rt"}};
};

TEST_F(ClipboardStreamRead, TheTextIsWholeOnlyAtItsAnnouncedLength) {
  const std::string mib(1024 * 1024, 'a');
  struct Row {
    const char* name;
    std::uint64_t total;
    std::vector<std::optional<std::string>> items;
    std::optional<std::string> text;
  };
  // Totals are bytes, not characters: "grüß" is 6 and " 🎉" is 5, together 11. The NUL and invalid
  // UTF-8 rows deliver exactly the bytes they announce, so only the content check can refuse them;
  // the NUL text needs its explicit length of 3, or the literal would end after "a". The split "ü"
  // passes only if UTF-8 is checked on the joined text, since neither half is valid alone.
  const std::vector<Row> rows{
      {"two chunks", 11, {"grüß", " 🎉"}, "grüß 🎉"},
      {"exactly 1 MiB in pieces", mib.size(), {mib.substr(0, 1000), mib.substr(1000)}, mib},
      {"10 announced, 11 delivered", 10, {"01234", "567890"}, std::nullopt},
      {"10 announced, 9 delivered", 10, {"012345678"}, std::nullopt},
      {"a stream error", 4, {"ab", std::nullopt}, std::nullopt},
      {"a NUL byte", 3, {std::string("a\0b", 3)}, std::nullopt},
      {"invalid UTF-8", 2, {"a\xff"}, std::nullopt},
      {"a character split across chunks", 2, {"\xc3", "\xbc"}, "ü"},
  };
  // Compared whole, not printed: one row is 1 MiB long.
  for (const auto& row : rows) EXPECT_TRUE(read(row.total, row.items) == row.text) << row.name;
}

TEST_F(ClipboardStreamRead, AStreamThatStallsFailsWhenItsWindowEnds) {
  const auto start = std::chrono::steady_clock::now();
  // Five of ten bytes arrive and the stream stays open, so only the window can end the read.
  EXPECT_EQ(read(10, {"01234"}, true, 150ms), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows the reader waited its window out. The upper bound lies under the usual
  // 10 s, so it shows that the 150 ms passed in was the window used.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
}

// The controller's side: a joined room with one remote window 7 of "host"
// (window 9 is a display share), and a clipboard of our choosing.
class ClipboardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    session::JoinedRoom joined;
    joined.identity = "me";
    joined.view = room;
    { test::state_step(*session, session->set_joined(std::move(joined))); }
    // An unknown window, or an owner other than "host", finds no share. The last field marks
    // window 9 as the display share.
    windows.share_target = [](std::uint32_t window, const std::optional<std::string>& owner) {
      if ((window != 7 && window != 9) || (owner && *owner != "host")) return std::optional<RemoteShare>();
      return std::optional<RemoteShare>(RemoteShare{"host", std::string("share-1"), window == 9});
    };
    ClipboardAccess access;
    // The callbacks look at the fixture's fields on each call, so a test can change the clipboard
    // between two commands.
    access.read = [this]() -> Result<ClipboardContent> { return content; };
    access.sequence = [this] { return sequence; };
    install_clipboard_access(std::move(access));
    // Records the stream and reports success, so pastes show up in streams while copy requests
    // show up in room->published.
    install_clipboard_stream_sender([this](std::shared_ptr<room::RoomView>, std::string text,
                                           room::ByteStreamOptions options) -> Task<Result<void>> {
      streams.emplace_back(std::move(text), std::move(options));
      co_return Result<void>{};
    });
    // The pending copy is reached through a free function and outlives the fixture, so one left by
    // an earlier test has to go before the next begins.
    remote_clipboard_state().grant_cache_clear();
  }
  // The installed callbacks capture this fixture, so they must be replaced before it is destroyed.
  void TearDown() override {
    install_clipboard_access({});
    install_clipboard_stream_sender({});
    remote_clipboard_state().grant_cache_clear();
  }

  Result<void> paste(std::uint32_t window, std::optional<std::string> token = "tok") {
    return rt.block_on(send_clipboard_text(rt, session, windows, window, std::nullopt, std::move(token)));
  }
  // Takes the time from the fixture's clock, so a pending copy's expiry can be compared exactly
  // and without sleeping.
  Result<void> copy(std::uint32_t window, std::optional<std::string> token = "tok") {
    return rt.block_on(request_clipboard_copy(session, windows, window, std::nullopt, std::move(token), now));
  }

  // Declared first and so destroyed last: the session and the room below are built on its
  // executor.
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-clip-rt"}};
  std::shared_ptr<session::SessionState> session = std::make_shared<session::SessionState>(rt.executor());
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
  RemoteWindows windows;
  Result<ClipboardContent> content = ClipboardContent{std::string("grüß 🎉"), false};
  // The clipboard's change counter. A pending copy remembers it, and 0 makes the copy command
  // refuse.
  std::uint32_t sequence = 5;
  MonoTime now = MonoTime{} + 100s;
  std::vector<std::pair<std::string, room::ByteStreamOptions>> streams;
};

TEST_F(ClipboardCommands, BothCommandsRefuseTheSameWayBeforeTouchingTheClipboard) {
  struct Row {
    const char* name;
    std::uint32_t window;
    std::optional<std::string> token;
    const char* error;
  };
  const std::vector<Row> rows{
      {"a window that is not open", 8, "tok", "remote window 8 is not open"},
      {"no grant token", 7, std::nullopt, "remote-control grant is not active"},
      {"an empty grant token", 7, "", "remote-control grant is not active"},
      {"a display share", 9, "tok", "remote clipboard requires an application-window share"},
  };
  // One table serves both commands, so a check added to one of them but not the other shows up
  // here.
  for (const auto& row : rows) {
    EXPECT_EQ(paste(row.window, row.token).error(), row.error) << row.name;
    EXPECT_EQ(copy(row.window, row.token).error(), row.error) << row.name;
  }
  // A refusal leaves no trace: no stream, no packet and no pending copy.
  EXPECT_TRUE(streams.empty());
  EXPECT_TRUE(room->published.empty());
  EXPECT_FALSE(remote_clipboard_state().grant_cache_get(now));
  { (void)test::state_step(*session, session->take_joined()); }
  // Window 7 with its token would be accepted in a room, so this error comes from having left it.
  EXPECT_EQ(paste(7).error(), "join a room before using remote control");
  EXPECT_EQ(rt.block_on(send_clipboard_text(rt, nullptr, windows, 7, std::nullopt, "tok")).error(),
            "session state is not available");
}

TEST_F(ClipboardCommands, APasteSendsTheCheckedTextToTheOwnerAloneWithAFreshOperation) {
  // Two identical pastes, so that their operation ids can be compared below.
  ASSERT_TRUE(paste(7));
  ASSERT_TRUE(paste(7));
  ASSERT_EQ(streams.size(), 2u);
  // These names refer into streams. The successful paste at the end of the test may move its
  // elements, so they must not be used after it.
  const auto& [text, o] = streams[0];
  EXPECT_EQ(text, "grüß 🎉");
  EXPECT_EQ(o.topic, kClipboardTopic);
  EXPECT_EQ(o.mime_type, std::string(kClipboardMimeType));
  // The announced length is in bytes, 11 here for 6 characters; the reading side compares it with
  // the bytes that arrive.
  EXPECT_EQ(o.total_length, text.size());
  EXPECT_EQ(o.destination_identities, std::vector<std::string>{"host"});
  // Exactly four, because the header check refuses a stream with a fifth attribute.
  ASSERT_EQ(o.attributes.size(), 4u);
  EXPECT_EQ(o.attributes.at("direction"), "paste");
  EXPECT_EQ(o.attributes.at("windowId"), "7");
  EXPECT_EQ(o.attributes.at("grantToken"), "tok");
  EXPECT_TRUE(is_operation_id(o.attributes.at("operationId")));
  EXPECT_NE(o.attributes.at("operationId"), streams[1].second.attributes.at("operationId"));

  // What the clipboard holds decides next.
  const std::string mib(1024 * 1024, 'a');
  struct Row {
    Result<ClipboardContent> content;
    const char* error;
  };
  // The cause of a failed read is not passed on, only the general text. A file transfer is refused
  // even when text comes with it, and the last row is one byte over the limit.
  const std::vector<Row> rows{
      {fail("the X connection is gone"), "clipboard unavailable"},
      {ClipboardContent{std::string("a"), true}, "clipboard contains a file transfer"},
      {ClipboardContent{}, "clipboard has no plain text"},
      {ClipboardContent{mib + "a", false}, "clipboard text exceeds the remote limit"},
  };
  for (const auto& row : rows) {
    content = row.content;
    EXPECT_EQ(paste(7).error(), row.error);
  }
  // Exactly 1 MiB still goes out, and whole rather than cut.
  content = ClipboardContent{mib, false};
  ASSERT_TRUE(paste(7));
  EXPECT_EQ(streams.back().first.size(), mib.size());
}

TEST_F(ClipboardCommands, WithoutTheRandomSourceBothCommandsAnswerClipboardUnavailableAndSendNothing) {
  // Stays in force until the end of the test, so both commands run without random bytes.
  test::FailingRandomSource failing;
  EXPECT_EQ(paste(7).error(), "clipboard unavailable");
  EXPECT_EQ(copy(7).error(), "clipboard unavailable");
  EXPECT_TRUE(streams.empty());
  EXPECT_TRUE(room->published.empty());
  EXPECT_FALSE(remote_clipboard_state().grant_cache_get(now)) << "no copy is left pending";
}

TEST_F(ClipboardCommands, ACopyStoresOnePendingCopyAndAsksTheOwnerAlone) {
  ASSERT_TRUE(copy(7));
  ASSERT_EQ(room->published.size(), 1u);
  const auto& packet = room->published[0];
  EXPECT_EQ(packet.topic, "tavix.remote-control");
  EXPECT_EQ(packet.kind, room::DataPacketKind::Reliable);
  EXPECT_EQ(packet.destination_identities, std::vector<std::string>{"host"});
  // The payload is parsed with the protocol's own reader, so the request is checked as its
  // receiver would see it.
  auto request = remote_control::protocol::RemoteClipboardCopyRequest::parse(packet.payload);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target_user_id, "host");
  EXPECT_EQ(request->controller_id, "me");
  EXPECT_EQ(request->window_id, 7u);
  EXPECT_EQ(request->kind, "copy");
  EXPECT_EQ(request->grant_token, "tok");
  EXPECT_EQ(request->target_kind, RemoteControlTargetKind::window);
  EXPECT_EQ(request->share_instance_id, "share-1");
  EXPECT_GT(request->seq, 0u);
  auto grant = remote_clipboard_state().grant_cache_get(now);
  ASSERT_TRUE(grant);
  // The pending copy carries the operation id just published, so an answer can be matched to it.
  // It expires 10 s after the request, at 110 s on this clock, and keeps clipboard sequence 5 and
  // window 7.
  EXPECT_EQ(*grant, (ClipboardGrant{request->operation_id, "host", "tok", now + 10s, 5, 7}));

  // A second copy replaces the first: the first's answer no longer matches.
  ASSERT_TRUE(copy(7));
  const auto second = remote_control::protocol::RemoteClipboardCopyRequest::parse(room->published[1].payload);
  // The old id takes nothing, and the next line shows that the failed attempt left the second copy
  // in place.
  EXPECT_FALSE(remote_clipboard_state().grant_cache_take(request->operation_id, "host", 7, now));
  EXPECT_EQ(remote_clipboard_state().grant_cache_get(now)->operation_id, second->operation_id);

  // A publish that fails takes its pending copy back.
  room->publish_error = "data channel closed";
  EXPECT_EQ(copy(7).error(), "publish remote clipboard Copy request: " +
                                 room::RoomModelError::internal("data channel closed").display());
  // Nothing at all is pending now: the second copy, which the failed one had replaced, does not
  // come back.
  EXPECT_FALSE(remote_clipboard_state().grant_cache_get(now));

  // A clipboard that cannot be followed cannot be copied into.
  room->publish_error.reset();
  // Publishing works again by now, so the refusal can come only from the sequence.
  sequence = 0;
  EXPECT_EQ(copy(7).error(), "clipboard unavailable");
  // Still the first two packets: neither the failed publish nor this refusal added one.
  EXPECT_EQ(room->published.size(), 2u);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
