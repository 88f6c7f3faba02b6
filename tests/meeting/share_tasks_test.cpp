// The share's browser-address task with a scripted reader and a recording
// metadata sender, and the capture watchdog against a real session state.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "meeting/share_source_metadata.hpp"
#include "meeting/share_watchdog.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::meeting {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A browser whose address bar shows each text of a script in turn, one per
// read, and then keeps showing the last; every document sent is recorded.
struct AddressFixture {
  // The share's window id 31 differs from the native window 0x600001 and pid 4242, so a mix-up
  // shows: the reader must be called with the native pair, while the documents are keyed by "31".
  // The start generation 2 equals the counter's value, so the room counts as current.
  AddressFixture() {
    inputs.window_id = 31;
    inputs.title = "Docs";
    inputs.share_instance_id = "1700000000000-31-4";
    inputs.target.kind = platform::input::TargetKind::window;
    inputs.target.key = {0x600001, 4242, false};
    inputs.generation = generation;
    inputs.start_generation = 2;
    ports.is_browser = [this](std::uint32_t pid) {
      checked_pid = pid;
      return browser;
    };
    // Picks entry min(reads, size - 1) and counts the read: with nine entries the tenth read has i
    // = min(9, 8) = 8, the last text again. The script must not be empty, since size() - 1 would
    // wrap around.
    ports.read_url = [this](std::uint64_t window, std::uint32_t pid) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      EXPECT_EQ(window, 0x600001u);
      EXPECT_EQ(pid, 4242u);
      const auto i = std::min(reads++, script.size() - 1);
      // The read is counted before the throw, so a failing read still moves the script on to its
      // next entry.
      if (script[i] && *script[i] == "throw") throw std::runtime_error("reader failed");
      return script[i];
    };
    ports.metadata = &metadata;
    // Records the document before it may refuse it, so documents() counts attempts, not successes.
    // Nothing is awaited while the lock is held, so the coroutine never suspends with the mutex
    // taken.
    ports.send = [this](std::string document) -> Task<Result<void>> {
      std::lock_guard lock(mutex);
      sent.push_back(nlohmann::json::parse(document));
      if (fail_sends) co_return tl::unexpected(std::string("server refused"));
      co_return Result<void>{};
    };
    ports.interval = 5ms;
  }
  // Set the script and the flags before this call, because the worker threads read them from then
  // on. The ports capture this, so the returned future must be ready before the fixture goes out
  // of scope.
  std::future<void> start() {
    return runtime.spawn_future(publish_source_metadata_task(runtime, inputs, ports, abort));
  }
  std::size_t read_count() {
    std::lock_guard lock(mutex);
    return reads;
  }
  std::vector<nlohmann::json> documents() {
    std::lock_guard lock(mutex);
    return sent;
  }

  Runtime runtime{Runtime::Options{2, 2, "address-test"}};
  // Shared with the inputs: storing a value other than start_generation tells the running task
  // that its room was left.
  Generation generation = std::make_shared<std::atomic<std::uint64_t>>(2);
  ShareSourceMetadataInputs inputs;
  ShareSourceMetadataPorts ports;
  publisher::SourceMetadata metadata;
  CancellationToken abort;
  std::mutex mutex;
  std::vector<std::optional<std::string>> script{std::nullopt};
  std::size_t reads = 0;
  std::vector<nlohmann::json> sent;
  bool browser = true;
  bool fail_sends = false;
  // Stays 0 until is_browser is asked. It has no lock, so read it only after the task's future is
  // ready.
  std::uint32_t checked_pid = 0;
};

// In both cases the task must end by itself, with no cancel and no generation change. A display
// ends before the browser check, another program's window right after it.
TEST(ShareAddress, OnlyABrowserWindowIsEverRead) {
  {
    AddressFixture f;
    f.inputs.target.kind = platform::input::TargetKind::display;
    EXPECT_EQ(f.start().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.checked_pid, 0u) << "a display is not even checked";
  }
  {
    AddressFixture f;
    f.browser = false;
    EXPECT_EQ(f.start().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.checked_pid, 4242u);
    EXPECT_EQ(f.read_count(), 0u);
    EXPECT_TRUE(f.documents().empty());
  }
}

TEST(ShareAddress, EachChangedAddressIsRepublishedWithoutQueryOrFragment) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  AddressFixture f;
  // Nine reads give four documents: the two absent addresses at the start send nothing, the three
  // equal addresses send one, "about:blank" one, the throw one, and the repeated last address one.
  f.script = {std::nullopt,
              std::nullopt,
              "https://docs.example/a/b?id=7#top",
              "https://docs.example/a/b?id=7#top",
              "https://docs.example/a/b?id=7#top",
              "about:blank",
              "throw",
              "http://other.example/",
              "http://other.example/"};
  auto done = f.start();
  // Twelve reads go three past the script's end, so the last address has been read five times by
  // then and a repeated send would show up in the count.
  ASSERT_TRUE(eventually([&] { return f.read_count() >= 12; }));
  f.abort.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);

  const auto docs = f.documents();
  // An address, a page that is not http(s), the failed read (no address,
  // the same as the page before it as far as the document goes, but a
  // different answer), the next page.
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0]["tavixWindowUrls"], (nlohmann::json{{"31", "https://docs.example/a/b"}}));
  // An empty object, not a missing key: the document still carries the field, with no entry for
  // window 31.
  EXPECT_EQ(docs[1]["tavixWindowUrls"], nlohmann::json::object());
  EXPECT_EQ(docs[2]["tavixWindowUrls"], nlohmann::json::object());
  EXPECT_EQ(docs[3]["tavixWindowUrls"], (nlohmann::json{{"31", "http://other.example/"}}));
  for (const auto& doc : docs) {
    EXPECT_EQ(doc["tavixWindowTitles"], (nlohmann::json{{"31", "Docs"}}));
    EXPECT_EQ(doc["tavixWindowShareInstances"], (nlohmann::json{{"31", "1700000000000-31-4"}}));
    EXPECT_EQ(doc["tavixWindowKinds"], (nlohmann::json{{"31", "window"}}));
    // The fixture sets neither a scale nor colours, so these are the values published when nothing
    // else is known.
    EXPECT_EQ(doc["tavixWindowScales"], (nlohmann::json{{"31", 1.0}}));
    EXPECT_EQ(doc["tavixWindowColorProfiles"]["31"],
              (nlohmann::json{{"matrix", "bt709"}, {"primaries", "bt709"}, {"range", "full"}, {"transfer", "srgb"}}));
  }
  // The reader that threw must not have logged a warning; it only counts as a read without an
  // address.
  EXPECT_TRUE(logs.messages(logging::Level::warn).empty());
}

TEST(ShareAddress, AFailedPublishIsLoggedAndNotRetriedUntilTheAddressChanges) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  AddressFixture f;
  f.fail_sends = true;
  f.script = {"https://a.example/"};
  auto done = f.start();
  // Ten reads of one unchanged address against a refusing sender: a retry on each tick would give
  // about ten documents instead of one.
  ASSERT_TRUE(eventually([&] { return f.read_count() >= 10; }));
  EXPECT_EQ(f.documents().size(), 1u);
  EXPECT_EQ(logs.count("publisher: failed to publish source metadata for window 31: server refused"), 1u);
  // The room is left: the task ends on its next tick.
  f.generation->store(3);
  // Nothing cancels the token here; the counter at 3 against the start generation 2 is what ends
  // the task.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.documents().size(), 1u);
}

// A session with one joined room holding the shares of `windows`.
struct WatchdogFixture {
  // The room has to be joined first, because the shares are added to the joined state.
  explicit WatchdogFixture(std::vector<std::uint32_t> windows = {7, 8}) {
    test::state_step(*session, session->set_joined({}));
    for (auto id : windows) {
      session::ShareEntry entry;
      entry.window_id = id;
      test::change_joined(*session, [&](auto* joined) { joined->shares.push_back(entry); });
    }
    app.events = &events;
    app.runtime = &runtime;
    // Only records the id and leaves the session's list alone, so a share missing from listed()
    // was taken off by someone else. The lock is taken after the sleep and so is not held while
    // the coroutine is suspended.
    inputs.stop = [this](session::ShareEntry entry) -> Task<void> {
      // A stop that takes a while, as a real one does.
      co_await sleep_for(20ms);
      std::lock_guard lock(mutex);
      stopped.push_back(entry.window_id);
    };
    inputs.window_id = 7;
    inputs.status = status;
    inputs.generation = session->room_generation;
    // A copy of the number, while generation above shares the counter itself: a later fetch_add
    // makes the two differ, which means the room was left.
    inputs.start_generation = session->room_generation->load();
    inputs.session = session;
    inputs.interval = 500ms;
  }
  std::vector<std::uint32_t> stopped_windows() {
    std::lock_guard lock(mutex);
    return stopped;
  }
  std::vector<std::uint32_t> listed() { return session->shared_window_ids(); }

  Runtime runtime{Runtime::Options{2, 1, "watchdog-test"}};
  std::shared_ptr<SessionState> session = std::make_shared<SessionState>(runtime.executor());
  std::shared_ptr<capture::CaptureStatus> status = std::make_shared<capture::CaptureStatus>();
  tavix::test::RecordingEvents events;
  MeetingApp app;
  ShareCaptureWatchdogInputs inputs;
  std::mutex mutex;
  std::vector<std::uint32_t> stopped;
};

TEST(CaptureWatchdog, AFailedCaptureStopsTheShareAndTellsThePagesWhy) {
  WatchdogFixture f;
  auto done = f.runtime.spawn_future(watch_share_capture(f.app, f.inputs));
  // Longer than the 500 ms interval, so at least one poll has seen a healthy capture before the
  // check that no event was sent.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(f.events.events().empty());
  const auto failed_at = std::chrono::steady_clock::now();
  f.status->record_error("window no longer exists");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // One interval and the stop make about 520 ms; the wide limit leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 3000ms) << "within about a poll and the stop";
  EXPECT_EQ(f.stopped_windows(), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(f.listed(), (std::vector<std::uint32_t>{8})) << "only the failed share left the list";
  const auto sent = f.events.events();
  // The order counts too: pages first hear that the share is off, then why.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "share-state-changed");
  EXPECT_EQ(sent[0].text(), R"({"windowId":7,"shared":false})");
  EXPECT_EQ(sent[1].name, "share-error");
  EXPECT_EQ(sent[1].text(),
            R"({"windowId":7,"wasStarting":false,"error":{"kind":"capture","message":"window no longer exists"}})");
  // The text stays in the slot for whoever reads it next.
  EXPECT_EQ(share_capture_failure(*f.status), "window no longer exists");
}

// The first row is the counterpart to the silent ones: a failure present at the start, with its
// share still listed, must stop the share and send both events.
TEST(CaptureWatchdog, AFailureWithoutItsShareOrAfterTheRoomIsDroppedSilently) {
  struct Case {
    const char* what;
    bool failed_at_start;
    bool user_stop_first;  // the user's stop wins the share lock
    bool room_left;
    bool no_room;
  };
  const Case cases[] = {
      {"failure already there at start", true, false, false, false},
      {"user's stop wins the race", false, true, false, false},
      {"room left before the failure", false, false, true, false},
      {"no room joined", true, false, false, true},
  };
  for (const auto& c : cases) {
    WatchdogFixture f;
    if (c.failed_at_start) f.status->record_error("capture lost");
    if (c.no_room) (void)test::state_step(*f.session, f.session->take_joined());
    session::Turn user;
    if (c.user_stop_first) {
      // Taken before the watchdog starts, so the watchdog cannot get the share turn first.
      user = f.runtime.block_on(f.session->turn(session::Operation::share));
      f.status->record_error("capture lost");
    }
    auto done = f.runtime.spawn_future(watch_share_capture(f.app, f.inputs));
    if (c.user_stop_first) {
      std::this_thread::sleep_for(100ms);  // the watchdog found the failure and waits for the lock
      (void)test::state_step(*f.session, f.session->take_share(7));
      // Share 7 left the list while the turn was still held, so the watchdog finds no entry for it
      // once it gets its own turn.
      user.release();
    }
    // The generation moves before the error is recorded. The other way round, a poll in between
    // could see a failure in a room that still counts as current.
    if (c.room_left) {
      f.session->room_generation->fetch_add(1);
      f.status->record_error("capture lost");
    }
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << c.what;
    // True for the first row only: the last row also fails at the start but has no room to take
    // the share from.
    if (c.failed_at_start && !c.no_room) {
      EXPECT_EQ(f.stopped_windows(), (std::vector<std::uint32_t>{7})) << c.what;
      EXPECT_EQ(f.events.events().size(), 2u) << c.what;
    } else {
      EXPECT_TRUE(f.stopped_windows().empty()) << c.what;
      EXPECT_TRUE(f.events.events().empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tavix::meeting
