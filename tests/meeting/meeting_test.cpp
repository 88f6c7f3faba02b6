// The meeting core's pure rules: track names the policy subscribes, the
// disconnect classes, display names, the audio switch, the metadata
// document, the payloads the pages read and the region-window labels.

#include <gtest/gtest.h>

#include "meeting/close.hpp"
#include "meeting/identity.hpp"
#include "meeting/join.hpp"
#include "meeting/room_loss.hpp"
#include "meeting/session_events.hpp"
#include "session/room_connection/native_subscription.hpp"
#include "session/room_connection/room_connection.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::meeting {
namespace {

// An id may carry one plus sign and leading zeros, so "+7" and "007" both give 7. It has to fit 32
// bits: 4294967295 is the largest accepted and 4294967296 gives no id. A prefix in another case,
// missing digits, a minus or a trailing letter also give none.
TEST(TrackNames, WindowShareNamesParseToTheirWindowId) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"tavix-window-7", 7u},
      {"tavix-window-+7", 7u},
      {"tavix-window-007", 7u},
      {"tavix-window-4294967295", 4294967295u},
      {"tavix-window-4294967296", std::nullopt},
      {"tavix-window-", std::nullopt},
      {"tavix-window-+", std::nullopt},
      {"tavix-window--7", std::nullopt},
      {"tavix-window-7a", std::nullopt},
      {"tavix-window", std::nullopt},
      {"tavix-camera-front", std::nullopt},
      {"Tavix-window-7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(native_subscription::window_id_from_track_name(c.name), c.id) << c.name;
}

TEST(TrackNames, OnlyAMediaServerOnThisMachineNeedsLoopback) {
  // The whole 127.x.x.x range counts, as do localhost and the bracketed IPv6 loopback, whatever
  // port or path follows.
  for (const char* url : {"ws://127.0.0.1:7880", "ws://127.9.0.1/rtc", "wss://localhost", "ws://[::1]:7880/x"})
    EXPECT_TRUE(room_connection::is_loopback_url(url)) << url;
  for (const char* url : {"wss://sfu.example.com", "ws://10.99.0.1:7880", "ws://1270.0.0.1", "127.0.0.1", "ws://[::2]"})
    EXPECT_FALSE(room_connection::is_loopback_url(url)) << url;
}

TEST(RoomLoss, ReasonsSortIntoLostConnectionOrEndedPlace) {
  // The position in the table is the numeric value of the reason: 3 is a lost connection, 4 is
  // not.
  const bool lost[17] = {true, false, false, true,  false, false, true, true, true,
                         true, false, false, false, false, true,  true, false};
  for (int value = 0; value < 17; ++value)
    EXPECT_EQ(connection_lost(static_cast<DisconnectReason>(value)), lost[value]) << value;
  // A value beyond the table falls on the lost side, so an unknown reason is not taken for a room
  // that was ended.
  EXPECT_TRUE(connection_lost(static_cast<DisconnectReason>(99)));
}

TEST(RoomLoss, PagesHearOfARestoredConnectionOnceEachWayUntilTheRoomEndsOrGoesStale) {
  namespace ev = room::room_event;
  Runtime runtime{Runtime::Options{1, 1, "notices-test"}};
  test::RecordingEvents pages;
  MeetingApp app;
  app.events = &pages;
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& e : pages.named("resilience-event")) out.push_back(e.text());
    return out;
  };
  const std::string reconnecting = R"({"kind":"reconnecting"})";
  const std::string reconnected = R"({"kind":"reconnected","message":"Reconnected"})";
  {
    auto events = std::make_shared<UnboundedChannel<room::RoomEvent>>(runtime.executor());
    // Equal to the generation passed to the run below, which makes this room the current one.
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(4);
    // A resume the room never announced, a restart announced twice (a resume
    // that became one), then the room's end: nothing after it is told.
    for (room::RoomEvent e :
         {room::RoomEvent(ev::Reconnected{}), room::RoomEvent(ev::Reconnecting{}), room::RoomEvent(ev::Reconnecting{}),
          room::RoomEvent(ev::Reconnected{}), room::RoomEvent(ev::Reconnecting{}),
          room::RoomEvent(ev::Disconnected{DisconnectReason{}}), room::RoomEvent(ev::Reconnected{})})
      events->send(e);
    // The channel stays open here, so the run has to return at Disconnected by itself; otherwise
    // this call would block for good.
    runtime.block_on(run_connection_notices(app, events, generation, 4));
    EXPECT_EQ(kinds(), (std::vector<std::string>{reconnecting, reconnected, reconnecting}));
  }
  // The recorder serves both halves, and the three notices from the first would fail the empty
  // check of the second.
  pages.clear();
  {
    // A newer join moved the generation on: this room's news is stale.
    auto events = std::make_shared<UnboundedChannel<room::RoomEvent>>(runtime.executor());
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(5);
    events->send(ev::Reconnecting{});
    // No Disconnected is queued this time; the closed channel gives the run an end even if it
    // reads on past the stale event.
    events->close();
    runtime.block_on(run_connection_notices(app, events, generation, 4));
    EXPECT_TRUE(kinds().empty());
  }
}

TEST(DisplayNames, MachineIdsAndBlanksBecomeAParticipant) {
  struct Case {
    const char* name;
    const char* shown;
  };
  // A UUID, a UUID after "web-" and 32 bare hex digits are hidden in either letter case. The last
  // three rows each miss by one detail and stay as they are: a "g" among the digits, an underscore
  // for a hyphen, 31 digits instead of 32.
  const Case cases[] = {
      {"  Ana  ", "Ana"},
      {"", "A participant"},
      {" \t ", "A participant"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "A participant"},
      {"web-0F8FAD5B-D9CB-469F-A165-70867728950E", "A participant"},
      {"0123456789abcdef0123456789ABCDEF", "A participant"},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b-d9cb-469f-a165-70867728950g"},
      {"0f8fad5b_d9cb-469f-a165-70867728950e", "0f8fad5b_d9cb-469f-a165-70867728950e"},
      {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcde"},
  };
  for (const auto& c : cases) EXPECT_EQ(session::display_name_for(c.name), c.shown) << c.name;
  // This fallback differs from the one above: a blank name becomes "Guest" here, and an id is not
  // tried.
  EXPECT_EQ(display_name_or_guest("   "), "Guest");
  EXPECT_EQ(display_name_or_guest(" Bo "), "Bo");
}

TEST(AudioSwitch, OnlyEmptyAndTheFourOffWordsLeaveAudioOn) {
  EXPECT_FALSE(audio_disabled_value(std::nullopt));
  // The function answers whether audio is disabled, so "off" means the switch is off and audio
  // stays on. Case and surrounding spaces are ignored.
  for (const char* off : {"", "0", "no", "OFF", " False ", "nO"}) EXPECT_FALSE(audio_disabled_value(off)) << off;
  // A lone space is not the empty value: it disables audio, although " False " matches despite its
  // spaces.
  for (const char* on : {"1", "yes", "true", "disable", " ", "0 0"}) EXPECT_TRUE(audio_disabled_value(on)) << on;
}

// The join's colour step through the room's metadata object, its documents
// caught by a fake sender; a failed send still leaves the colour in the state.
TEST(IdentityColour, TheDocumentCarriesAPaletteBelowSixOnly) {
  const std::string empty =
      R"({"tavixWindowColorProfiles":{},"tavixWindowControlModes":{},"tavixWindowKinds":{},"tavixWindowRegions":{},)"
      R"("tavixWindowScales":{},"tavixWindowShareInstances":{},"tavixWindowTitles":{},"tavixWindowUrls":{},)"
      R"("tavixWindowZOrder":[]})";
  Runtime runtime{Runtime::Options{1, 1, "colour-test"}};
  std::vector<std::string> sent;
  bool fail = false;
  // The sender reads the flag by reference, so each case can switch the failure on or off. It has
  // to outlive the tasks it returns, because their captures live in it.
  const publisher::MetadataSender send = [&](std::string document) -> Task<Result<void>> {
    // Recorded before the refusal, so the document of a failed send can be compared too.
    sent.push_back(std::move(document));
    if (fail) co_return tl::unexpected(std::string("refused"));
    co_return Result<void>{};
  };
  // Shared by all cases, so their order matters: 6 comes after 0 and has to clear the stored
  // colour, not leave 0 in place.
  publisher::SourceMetadata metadata;
  struct Case {
    std::optional<std::uint8_t> index;
    bool fail;
    std::string document;
  };
  // The palette key sorts before the window keys, so the expected text is a new opening brace and
  // that key, then the empty document without its own brace.
  const Case cases[] = {
      {std::nullopt, false, empty},
      {5, false, "{\"tavixIdentityPaletteIndex\":5," + empty.substr(1)},
      {0, true, "{\"tavixIdentityPaletteIndex\":0," + empty.substr(1)},
      {6, false, empty},
      {255, false, empty},
  };
  for (const auto& c : cases) {
    fail = c.fail;
    runtime.block_on(publish_identity_colour(metadata, send, c.index));
    ASSERT_FALSE(sent.empty());
    // The 99 merely labels the case without an index in a failure message.
    EXPECT_EQ(sent.back(), c.document) << int(c.index.value_or(99));
    EXPECT_TRUE(nlohmann::json::parse(sent.back()).is_object());
    EXPECT_EQ(metadata.snapshot().identity_palette_index, c.index && *c.index < 6 ? c.index : std::nullopt);
  }
  // One send for each case, so the refused one was not retried.
  EXPECT_EQ(sent.size(), std::size(cases));
}

TEST(PagePayloads, RoomLeftAndSessionErrorKeepTheirKeysInOrder) {
  RoomLeftPayload left{"it's \"ours\"", true, false, 2};
  // Comparing the text and not a parsed object is what pins the key order and the escaped quotes.
  EXPECT_EQ(json::dump(left.serialize()),
            R"({"roomName":"it's \"ours\"","connectionLost":true,"userLeave":false,"stoppedShareCount":2})");
  EXPECT_EQ(json::dump(SessionError::room_connect("x").to_json()), R"({"kind":"roomConnect","message":"x"})");
  EXPECT_EQ(json::dump(SessionError::config("").to_json()), R"({"kind":"config","message":""})");
}

TEST(RegionWindows, OnlyLabelsWithThePrefixAreClosed) {
  // The hyphen belongs to the prefix: "region-windowX" is left out, while "region-window-" with
  // nothing after it is taken.
  auto labels = region_window_labels(
      {"main", "region-window-2", "region-windowX", "region-window-", "region-window-10", "settings", "region-windo"});
  // Sorting keeps the check independent of the order returned. It compares text, so "10" comes
  // before "2".
  std::stable_sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"region-window-", "region-window-10", "region-window-2"}));
}

TEST(JoinPolicy, AGivenPolicyWinsOverTheAllowedFlag) {
  using P = session::RemoteControlPolicy;
  // The flag decides only when no policy is given: false becomes off and true becomes ask.
  EXPECT_EQ(join_policy(false, std::nullopt), P::off);
  EXPECT_EQ(join_policy(true, std::nullopt), P::ask);
  EXPECT_EQ(join_policy(false, P::automatic), P::automatic);
  EXPECT_EQ(join_policy(true, P::off), P::off);
}

}  // namespace
}  // namespace tavix::meeting
