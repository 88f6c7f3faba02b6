// The remote clipboard against real X selections: the sharer pastes a
// granted controller's stream into the shared client (which reads CLIPBOARD
// on Ctrl+V), and answers a copy request with what the client copied on
// Ctrl+C, to that controller alone. Streams and requests that must not be
// served are refused before anything is read or pressed. On the
// controller, a copy response lands on the local CLIPBOARD only while it is
// the pending copy and the user copied nothing meanwhile.

#include <functional>

#include "platform/clipboard/x11_clipboard.hpp"
#include "remote_control/protocol/clipboard_request.hpp"
#include "remote_control/sessions/dispatch.hpp"
#include "remote_control/sessions/host_clipboard.hpp"
// Last: it includes Xlib.
#include "host_fixture.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::remote_control::sessions::host_test {
namespace {

using platform::clipboard::X11Clipboard;

// Every clipboard stream the service sends, as sent.
struct SentStreams {
  std::mutex mutex;
  std::vector<std::pair<std::string, room::ByteStreamOptions>> streams;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return streams.size();
  }
};

// A stream as the room hands it: the header, and a channel the test feeds.
struct OpenStream {
  std::shared_ptr<room::StreamChunkChannel> chunks;
  // Whether the host still reads: it dropped the reader otherwise.
  bool send(std::string bytes) { return chunks->send(room::StreamChunkItem(std::move(bytes))); }
  void end() { chunks->close(); }
};

room::ByteStreamInfo clipboard_header(std::uint32_t window, const std::string& op, const std::string& token, bool paste,
                                      std::uint64_t length) {
  room::ByteStreamInfo info;
  info.id = "stream-" + op;
  info.topic = std::string(kClipboardTopic);
  info.mime_type = std::string(kClipboardMimeType);
  info.total_length = length;
  info.attributes = {{"operationId", op},
                     {"direction", paste ? "paste" : "copyResponse"},
                     {"windowId", std::to_string(window)},
                     {"grantToken", token}};
  return info;
}

OpenStream open_stream(Runtime& rt, test::FakeRoom& room, const std::string& sender, room::ByteStreamInfo info) {
  OpenStream s{std::make_shared<room::StreamChunkChannel>(rt.executor())};
  room::room_event::ByteStreamOpened opened{room::TakeOnce(room::ByteStreamReader(std::move(info), s.chunks)),
                                            std::string(kClipboardTopic), sender};
  room.push(room::RoomEvent{std::move(opened)});
  return s;
}

std::string op_id(int n) {
  auto s = std::to_string(n);
  return std::string(32 - s.size(), 'a') + s;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class RemoteClipboardHost : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_clipboard_access(host_clipboard_access());
    install_clipboard_stream_sender([this](std::shared_ptr<room::RoomView>, std::string text,
                                           room::ByteStreamOptions options) -> Task<Result<void>> {
      std::lock_guard lock(sent_.mutex);
      sent_.streams.emplace_back(std::move(text), std::move(options));
      co_return Result<void>{};
    });
    remote_clipboard_state().grant_cache_clear();
    remote_clipboard_state().clear_seen_copies();
    remote_clipboard_state().clear_seen_pastes();
    client_->command("paste-on-ctrl-v");
    client_->command("copy-on-ctrl-c");
  }
  void TearDown() override {
    install_clipboard_stream_sender({});
    install_clipboard_access({});
    HostFixture::TearDown();
  }

  // Waits until the host reads no clipboard stream and nothing is queued.
  void settle_streams(Host& h) {
    h.settle();
    EXPECT_TRUE(eventually([&] { return h.service->clipboard_streams() == 0; }));
  }

  remote_control::protocol::RemoteClipboardCopyRequest copy_request(Host& h, const std::string& token, int op) {
    remote_control::protocol::RemoteClipboardCopyRequest copy;
    copy.target_user_id = "host";
    copy.controller_id = "ctl";
    copy.window_id = h.window_id;
    copy.seq = 1;
    copy.grant_token = token;
    copy.kind = "copy";
    copy.operation_id = op_id(op);
    copy.target_kind = RemoteControlTargetKind::window;
    copy.share_instance_id = "share-1";
    return copy;
  }

  std::vector<Event> pasted(std::size_t at_least) {
    std::vector<Event> out;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < at_least && std::chrono::steady_clock::now() < until)
      for (auto& e : client_->events(1))
        if (e.kind == "pasted") out.push_back(e);
    return out;
  }

  SentStreams sent_;
};

TEST_F(RemoteClipboardHost, AGrantedPasteReachesTheWindowOnceAsItsCtrlV) {
  auto h = host();
  const auto token = h->grant();
  const std::string text = "grüß 🎉";
  auto s = open_stream(h->rt, *h->room, "ctl", clipboard_header(h->window_id, op_id(1), token, true, text.size()));
  h->settle();
  ASSERT_TRUE(s.send(text.substr(0, 3)));
  ASSERT_TRUE(s.send(text.substr(3)));
  s.end();
  const auto got = pasted(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, text);
  // The client pastes on the V press; the releases that follow reach the
  // server and the client a moment later, and must not count as the repeat's.
  EXPECT_TRUE(eventually([&] { return keys_down().empty(); }, 2s)) << "keys held after the paste";
  std::this_thread::sleep_for(100ms);

  // The same operation again is not pasted a second time.
  (void)raw_.take();
  (void)client_->events();
  auto again = open_stream(h->rt, *h->room, "ctl", clipboard_header(h->window_id, op_id(1), token, true, text.size()));
  h->settle();
  ASSERT_TRUE(again.send(text));
  again.end();
  settle_streams(*h);
  expect_nothing_injected("a repeated paste operation");
}

TEST_F(RemoteClipboardHost, StreamsThatMustNotBeServedAreRefusedBeforeOrAfterReading) {
  struct Row {
    const char* name;
    std::string sender;
    std::function<room::ByteStreamInfo(Host&, const std::string& token)> header;
    std::string bytes;
    bool read;  // the host reads it (and then refuses its text)
  };
  const std::string mib(1024 * 1024, 'x');
  const std::vector<Row> rows{
      {"a 1 MiB stream without a grant", "mallory",
       [&](Host& h, const std::string& t) { return clipboard_header(h.window_id, op_id(2), t, true, mib.size()); }, mib,
       false},
      {"a paste under a stale token", "ctl",
       [&](Host& h, const std::string&) { return clipboard_header(h.window_id, op_id(3), "stale", true, 2); }, "hi",
       false},
      {"a paste for another window", "ctl",
       [&](Host& h, const std::string& t) { return clipboard_header(h.window_id + 1, op_id(4), t, true, 2); }, "hi",
       false},
      {"a copy response nobody asked for", "ctl",
       [&](Host& h, const std::string& t) { return clipboard_header(h.window_id, op_id(5), t, false, 2); }, "hi",
       false},
      {"a fifth attribute", "ctl",
       [&](Host& h, const std::string& t) {
         auto i = clipboard_header(h.window_id, op_id(6), t, true, 2);
         i.attributes["extra"] = "1";
         return i;
       },
       "hi", false},
      {"a paste with a NUL", "ctl",
       [&](Host& h, const std::string& t) { return clipboard_header(h.window_id, op_id(7), t, true, 3); },
       std::string("a\0b", 3), true},
      {"a paste longer than declared", "ctl",
       [&](Host& h, const std::string& t) { return clipboard_header(h.window_id, op_id(8), t, true, 2); }, "hi!", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = host();
    const auto token = h->grant();
    (void)client_->events();
    (void)raw_.take();
    auto s = open_stream(h->rt, *h->room, row.sender, row.header(*h, token));
    h->settle();
    EXPECT_EQ(s.send(row.bytes), row.read) << "whether the host read the stream";
    s.end();
    settle_streams(*h);
    expect_nothing_injected(row.name);
  }
}

TEST_F(RemoteClipboardHost, OneSenderReadsOneStreamAtATime) {
  auto h = host();
  const auto token = h->grant();
  auto first = open_stream(h->rt, *h->room, "ctl", clipboard_header(h->window_id, op_id(10), token, true, 4));
  auto second = open_stream(h->rt, *h->room, "ctl", clipboard_header(h->window_id, op_id(11), token, true, 2));
  h->settle();
  EXPECT_EQ(h->service->clipboard_streams(), 1u);
  EXPECT_FALSE(second.send("hi")) << "the second stream was read beside the first";
  ASSERT_TRUE(first.send("ab"));
  ASSERT_TRUE(first.send("cd"));
  first.end();
  const auto got = pasted(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "abcd");
}

TEST_F(RemoteClipboardHost, ACopyRequestAnswersTheControllerAloneWithWhatTheWindowCopied) {
  auto h = host();
  const auto token = h->grant();
  client_->command("copy-text from the window");
  h->send_bytes(copy_request(*h, token, 20).serialize());
  ASSERT_TRUE(eventually([&] { return sent_.size() == 1; }));
  {
    std::lock_guard lock(sent_.mutex);
    const auto& [text, o] = sent_.streams[0];
    EXPECT_EQ(text, "from the window");
    EXPECT_EQ(o.destination_identities, std::vector<std::string>{"ctl"});
    EXPECT_EQ(o.topic, kClipboardTopic);
    EXPECT_EQ(o.total_length, text.size());
    EXPECT_EQ(o.attributes, (room::StreamAttributes{{"operationId", op_id(20)},
                                                    {"direction", "copyResponse"},
                                                    {"windowId", std::to_string(h->window_id)},
                                                    {"grantToken", token}}));
  }
  // The window got Ctrl+C and nothing stays pressed.
  std::size_t copied = 0;
  for (const auto& e : client_->events(1)) copied += e.kind == "copied" ? 1 : 0;
  EXPECT_EQ(copied, 1u);
  EXPECT_TRUE(keys_down().empty());

  // Served once: the same operation again copies nothing more.
  (void)raw_.take();
  h->send_bytes(copy_request(*h, token, 20).serialize());
  h->settle();
  expect_nothing_injected("a repeated copy operation");
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(RemoteClipboardHost, ACopyThatCannotBeSentSendsNothing) {
  struct Row {
    const char* name;
    std::string offer;  // what the client offers when it copies
    std::string log;    // the host's reason, at DEBUG
  };
  const std::vector<Row> rows{
      {"2 MiB of text", "copy-size 2097152", "clipboard text exceeds the remote limit"},
      {"an empty text", "copy-text", "clipboard text is empty"},
      {"a file list", "own-clipboard files", "clipboard contains a file transfer"},
  };
  int op = 30;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = host();
    const auto token = h->grant();
    client_->command(row.offer);
    h->send_bytes(copy_request(*h, token, ++op).serialize());
    EXPECT_TRUE(eventually([&] { return h->logs.contains(row.log); }));
    h->settle();
    EXPECT_EQ(sent_.size(), 0u);
    client_->command("own-clipboard text");
    client_->command("copy-text copied text");
  }
  // The window copies nothing: the host gives up after 2 s, and sends
  // nothing.
  client_->command("quit");
  client_ = std::make_unique<InputClient>(200, 150, 400, 300);
  ASSERT_TRUE(client_->ok());
  capture::capture_targets().release(token_);
  token_ = *capture::capture_targets().register_window(client_->window(), static_cast<std::uint32_t>(client_->pid()));
  client_->command("focus");
  ASSERT_TRUE(wait_active(client_->window()));
  auto h = host();
  const auto token = h->grant();
  h->send_bytes(copy_request(*h, token, 50).serialize());
  EXPECT_TRUE(eventually([&] { return h->logs.contains("copied nothing"); }));
  EXPECT_EQ(sent_.size(), 0u);
}

TEST_F(RemoteClipboardHost, CopyRequestsThatMustNotBeServedPressNothing) {
  struct Row {
    const char* name;
    std::function<void(remote_control::protocol::RemoteClipboardCopyRequest&)> spoil;
    std::string sender = "ctl";
  };
  const std::vector<Row> rows{
      {"another addressee", [](auto& c) { c.target_user_id = "other"; }},
      {"another controller's id", [](auto& c) { c.controller_id = "mallory"; }},
      {"an operation id in upper case", [](auto& c) { c.operation_id = std::string(32, 'A'); }},
      {"no grant token", [](auto& c) { c.grant_token.clear(); }},
      {"a stale grant token", [](auto& c) { c.grant_token = "stale"; }},
      {"a share instance without a target kind", [](auto& c) { c.target_kind.reset(); }},
      {"another share instance", [](auto& c) { c.share_instance_id = "share-0"; }},
      {"a window that is not shared", [](auto& c) { c.window_id += 1; }},
      {"from an ungranted sender", [](auto& c) { c.controller_id = "mallory"; }, "mallory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = host();
    const auto token = h->grant();
    (void)client_->events();
    (void)raw_.take();
    auto copy = copy_request(*h, token, 40);
    row.spoil(copy);
    h->send_bytes(copy.serialize(), row.sender);
    h->settle();
    // A copy job would have pressed Ctrl+C by now: the request was
    // dispatched, and its job would run at once.
    std::this_thread::sleep_for(100ms);
    expect_nothing_injected(row.name);
    EXPECT_EQ(sent_.size(), 0u);
  }
}

// The X clipboard under both: one that takes the selection back at once
// after another client took it (the user copies again, right after a
// remote copy landed) offers its new text, though the other's take may be
// read on its thread only after its own.
class ClipboardTakenBack : public test::XvfbTest {};

TEST_F(ClipboardTakenBack, AClipboardTakenBackAtOnceOffersItsNewText) {
  auto ours = X11Clipboard::open();
  auto theirs = X11Clipboard::open();
  ASSERT_TRUE(ours && theirs);
  int lost = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(ours->write("ours " + std::to_string(i)));
    ASSERT_TRUE(theirs->write("theirs " + std::to_string(i)));
    ASSERT_TRUE(ours->write("ours again " + std::to_string(i)));
    auto read = ours->read();
    ASSERT_TRUE(read) << read.error();
    if (read->text != "ours again " + std::to_string(i) || !ours->owns()) ++lost;
  }
  EXPECT_EQ(lost, 0) << "takes back that offered nothing";
}

// The controller's side: a copy it asked for lands on the local clipboard.
class RemoteClipboardController : public test::XvfbTest {
 protected:
  void SetUp() override {
    test::XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    local_ = X11Clipboard::open();
    ASSERT_TRUE(local_);
    install_clipboard_access(host_clipboard_access());
    RemoteWindows windows;
    windows.share_target = [this](std::uint32_t window, const std::optional<std::string>& owner) {
      if (window != 7 || (owner && *owner != "host") || !shown_) return std::optional<RemoteShare>();
      return std::optional<RemoteShare>(RemoteShare{"host", std::string("share-1"), false});
    };
    install_remote_windows(windows);
    windows_ = windows;
    room_->remotes.emplace("host", test::participant("host", "Hana"));
    room_->remotes.emplace("mallory", test::participant("mallory", "Mallory"));
    session::JoinedRoom joined;
    joined.identity = "ctl";
    joined.view = room_;
    test::state_step(*session_, session_->set_joined(std::move(joined)));
    service_ = std::make_unique<Service>(session_, events_, rt_, core_, clocks_);
    service_->start_receiver(RoomContext{room_, "ctl", generation_, 1});
    remote_clipboard_state().grant_cache_clear();
  }
  void TearDown() override {
    room_->close_events();
    service_.reset();
    install_remote_windows({});
    install_clipboard_access({});
  }

  // Sends the copy request: the pending copy's operation id.
  std::string ask() {
    EXPECT_TRUE(rt_.block_on(request_clipboard_copy(session_, windows_, 7, std::nullopt, "tok", clocks_.mono_now())));
    auto grant = remote_clipboard_state().grant_cache_get(clocks_.mono_now());
    return grant ? grant->operation_id : "";
  }
  void answer(const std::string& from, const std::string& op, const std::string& text) {
    auto s = open_stream(rt_, *room_, from, clipboard_header(7, op, "tok", false, text.size()));
    s.send(text);
    s.end();
  }
  // The local user copies: written, and seen by the clipboard's change
  // count, which follows the X server's events on a thread of its own.
  void user_copies(const std::string& text) {
    const auto before = clipboard_access().sequence();
    ASSERT_TRUE(local_->write(text));
    ASSERT_TRUE(eventually([&] { return clipboard_access().sequence() != before; }));
  }
  std::string local_text() {
    auto r = local_->read();
    return r && r->text ? *r->text : "";
  }

  test::LogCapture logs_;
  Runtime rt_{{.workers = 2, .blocking_threads = 1, .name = "rc-ctl-rt"}};
  ManualClocks clocks_;
  RemoteControlCore core_{clocks_};
  test::RecordingEvents events_;
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(rt_.executor());
  std::shared_ptr<test::FakeRoom> room_ = std::make_shared<test::FakeRoom>(rt_.executor());
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::unique_ptr<Service> service_;
  std::unique_ptr<X11Clipboard> local_;
  RemoteWindows windows_;
  std::atomic<bool> shown_{true};
};

TEST_F(RemoteClipboardController, TheAnswerToThePendingCopyLandsOnTheLocalClipboardOnlyOnce) {
  user_copies("before");
  const auto op = ask();
  ASSERT_FALSE(op.empty());
  // Not from the owner: not even read.
  answer("mallory", op, "forged");
  answer("host", op, "from the host");
  ASSERT_TRUE(eventually([&] { return local_text() == "from the host"; }));
  EXPECT_FALSE(remote_clipboard_state().grant_cache_get(clocks_.mono_now()));
  // A second answer to the same operation finds nothing pending.
  user_copies("after");
  answer("host", op, "again");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(local_text(), "after");
}

TEST_F(RemoteClipboardController, AnAnswerIsDroppedWhenTheUserCopiedMeanwhileOrTheWindowIsGone) {
  // The user copies after asking: the answer does not overwrite it.
  auto op = ask();
  user_copies("the user's own");
  answer("host", op, "from the host");
  ASSERT_TRUE(eventually([&] { return !remote_clipboard_state().grant_cache_get(clocks_.mono_now()); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(local_text(), "the user's own");

  // The window is no longer shown: the pending copy goes, nothing is written.
  op = ask();
  shown_ = false;
  answer("host", op, "from the host");
  ASSERT_TRUE(eventually([&] { return !remote_clipboard_state().grant_cache_get(clocks_.mono_now()); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(local_text(), "the user's own");

  // A stream that fails drops the pending copy, so no later answer is used.
  shown_ = true;
  op = ask();
  auto s = open_stream(rt_, *room_, "host", clipboard_header(7, op, "tok", false, 10));
  s.send("short");
  s.end();
  ASSERT_TRUE(eventually([&] { return !remote_clipboard_state().grant_cache_get(clocks_.mono_now()); }));

  // And one that expired answers nothing.
  op = ask();
  clocks_.advance(10s);
  answer("host", op, "late");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(local_text(), "the user's own");
}

}  // namespace
}  // namespace tavix::remote_control::sessions::host_test
