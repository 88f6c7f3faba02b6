/*
 * Checks the JSON document that describes a participant's shared windows, from its text form up to
 * the order in which changes are sent. The document tests fill a SourceMetadataState by hand and
 * encode it, comparing raw text where key order or number form matters and parsed JSON where only
 * the content does. One test resolves a region's geometry from a catalog record and its placement.
 * The writer tests run SourceMetadata's coroutines on a Runtime with a sender that stores whole
 * documents, so the last stored one shows what all the earlier calls left in the state.
 */
#include "share/publisher/source_metadata.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include "base/runtime.hpp"
#include "share/capture/target_catalog.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::publisher {
namespace {

// Nine keys stand in the document even with nothing shared, in alphabetical order, the z order as
// an array and the rest as objects. The palette index, the remote-control object and the plugins
// are absent, because they appear only when they have something to say.
constexpr const char* kEmpty =
    R"({"tavixWindowColorProfiles":{},"tavixWindowControlModes":{},"tavixWindowKinds":{},"tavixWindowRegions":{},)"
    R"("tavixWindowScales":{},"tavixWindowShareInstances":{},"tavixWindowTitles":{},"tavixWindowUrls":{},)"
    R"("tavixWindowZOrder":[]})";

// Parsing throws on malformed JSON, so a test that goes through here also checks that the document
// is well formed. It loses the key order and the difference between 1 and 1.0, so tests of those
// search the raw text.
nlohmann::json parsed(const SourceMetadataState& state) { return nlohmann::json::parse(encode_source_metadata(state)); }

TEST(SourceMetadataDocument, EmptyStateHoldsOnlyTheAlwaysPresentKeysInOrder) {
  EXPECT_EQ(encode_source_metadata({}), kEmpty);
}

TEST(SourceMetadataDocument, PaletteIndexIsWrittenOnlyBelowSix) {
  struct Case {
    std::optional<std::uint8_t> index;
    bool written;
  };
  // 5 and 6 stand on either side of the limit. 0 is a real index and must be written, unlike an
  // absent one.
  for (const Case& c : {Case{std::nullopt, false}, Case{0, true}, Case{5, true}, Case{6, false}, Case{255, false}}) {
    SourceMetadataState state;
    state.identity_palette_index = c.index;
    auto doc = parsed(state);
    EXPECT_EQ(doc.contains("tavixIdentityPaletteIndex"), c.written) << int(c.index.value_or(0));
    if (c.written) {
      EXPECT_EQ(doc["tavixIdentityPaletteIndex"], *c.index);
    }
  }
  SourceMetadataState state;
  state.identity_palette_index = 3;
  // rfind with position 0 can match only at the start, so a result of 0 means that the document
  // begins with this text.
  EXPECT_EQ(encode_source_metadata(state).rfind(R"({"tavixIdentityPaletteIndex":3,"tavixWindowColorProfiles")", 0), 0u);
}

TEST(SourceMetadataDocument, ScalesOnlyFiniteAndPositiveAndAlwaysWithAFraction) {
  SourceMetadataState state;
  // Windows 1 to 4 hold zero, a negative number, infinity and NaN, none of which is a usable
  // scale; JSON has no form for the last two at all.
  state.scales = {{1, 0.0},          {2, -1.0}, {3, std::numeric_limits<double>::infinity()},
                  {4, std::nan("")}, {5, 1.0},  {6, 1.25}};
  const auto text = encode_source_metadata(state);
  // The raw text tells 1.0 from 1, which a parsed comparison would treat as equal. The match also
  // runs from brace to brace, so it leaves no room for windows 1 to 4.
  EXPECT_NE(text.find(R"("tavixWindowScales":{"5":1.0,"6":1.25})"), std::string::npos) << text;
}

TEST(SourceMetadataDocument, UrlsKeepOnlyWebAddressesWithoutQueryOrFragment) {
  SourceMetadataState state;
  state.urls = {
      {1, "file:///home/ann/notes.txt"}, {2, "https://example.com/a/b?q=1#top"}, {3, "http://example.org/"}, {4, ""}};
  auto urls = parsed(state)["tavixWindowUrls"];
  // Comparing the whole object shows that windows 1 and 4 have no key at all, not a key with an
  // empty value.
  EXPECT_EQ(urls, (nlohmann::json{{"2", "https://example.com/a/b"}, {"3", "http://example.org/"}}));
}

TEST(SourceMetadataDocument, WindowIdsSortAsTextInEveryObject) {
  SourceMetadataState state;
  // 9 and 10 are picked because their orders disagree: as numbers 9 comes first, as text "10"
  // does, since '1' sorts before '9'.
  for (std::uint32_t id : {9u, 10u}) {
    state.titles[id] = "t" + std::to_string(id);
    state.scales[id] = 1.0;
    state.kinds[id] = ShareKind::window;
    state.color_profiles[id] = {};
    state.control_modes[id] = ShareControlMode::cursorPreserving;
    state.share_instances[id] = "i";
    // This has to be false: an allowed window is not listed, and the remote-control object would
    // then be missing from the search below.
    state.remote_control[id] = false;
  }
  state.z_order = {9, 10};
  const auto text = encode_source_metadata(state);
  for (const char* object : {"tavixWindowTitles", "tavixWindowScales", "tavixWindowKinds", "tavixWindowColorProfiles",
                             "tavixWindowControlModes", "tavixWindowShareInstances", "tavixWindowRemoteControl"}) {
    const auto at = text.find(std::string("\"") + object + "\":{\"10\"");
    EXPECT_NE(at, std::string::npos) << object << " in " << text;
  }
  // The z order is itself the information, so its ids stay in the order given and are written as
  // numbers, not as text keys.
  EXPECT_NE(text.find(R"("tavixWindowZOrder":[9,10])"), std::string::npos);
}

TEST(SourceMetadataDocument, RemoteControlListsOnlyLockedWindows) {
  SourceMetadataState state;
  state.remote_control = {{1, true}, {2, true}};
  EXPECT_FALSE(parsed(state).contains("tavixWindowRemoteControl"));
  state.remote_control[2] = false;
  EXPECT_EQ(parsed(state)["tavixWindowRemoteControl"], (nlohmann::json{{"2", false}}));
}

TEST(SourceMetadataDocument, ValuesAreWrittenInTheirTextForms) {
  SourceMetadataState state;
  state.titles = {{1, ""}, {2, "Café — notes"}};
  state.kinds = {{1, ShareKind::window}, {2, ShareKind::display}, {3, ShareKind::display_region}};
  state.control_modes = {
      {1, ShareControlMode::cursorPreserving}, {2, ShareControlMode::fullControl}, {3, ShareControlMode::unknown}};
  // An empty share instance is left out, while the empty title of window 1 above is kept as an
  // empty string.
  state.share_instances = {{1, ""}, {2, "inst-2"}};
  state.color_profiles = {{1, ColorProfile{}},
                          {2, ColorProfile{TransferFunction::bt709, MatrixCoefficients::bt601, PixelRange::video,
                                           ColorPrimaries::display_p3}}};
  state.plugins = {{"whiteboard", {{"on", true}}}};
  const auto text = encode_source_metadata(state);
  EXPECT_NE(text.find("Café — notes"), std::string::npos) << "non-ASCII stays UTF-8";
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["tavixWindowTitles"], (nlohmann::json{{"1", ""}, {"2", "Café — notes"}}));
  EXPECT_EQ(doc["tavixWindowKinds"], (nlohmann::json{{"1", "window"}, {"2", "display"}, {"3", "display_region"}}));
  EXPECT_EQ(doc["tavixWindowControlModes"],
            (nlohmann::json{{"1", "cursorPreserving"}, {"2", "fullControl"}, {"3", "unknown"}}));
  EXPECT_EQ(doc["tavixWindowShareInstances"], (nlohmann::json{{"2", "inst-2"}}));
  EXPECT_EQ(doc["tavixWindowColorProfiles"]["1"],
            (nlohmann::json{{"matrix", "bt709"}, {"primaries", "bt709"}, {"range", "full"}, {"transfer", "srgb"}}));
  EXPECT_EQ(
      doc["tavixWindowColorProfiles"]["2"],
      (nlohmann::json{{"matrix", "bt601"}, {"primaries", "display-p3"}, {"range", "video"}, {"transfer", "bt709"}}));
  EXPECT_EQ(doc["plugins"], state.plugins);
  // The é takes two bytes in UTF-8, so "Café" is five bytes long and the title's first space lies
  // 5 after its start. That this is also the first space of the whole text shows that the encoder
  // put none before it.
  EXPECT_EQ(text.find(' '), text.find("Café — notes") + 5) << "compact apart from the title's own spaces";
}

TEST(SourceMetadataDocument, UnencodableEntriesAreLeftOutAndTheRestStays) {
  test::LogCapture logs;
  SourceMetadataState state;
  // The byte 0xff never occurs in UTF-8, and the JSON library by default throws when it writes
  // such a string. The title has to be dropped by itself, or one bad window would cost the others
  // their entries.
  state.titles = {{1, std::string("bad \xff title")}, {2, "good"}};
  ColorProfile broken;
  // A value the encoder has no name for. Only window 1's profile is lost, and the log line names
  // that window.
  broken.primaries = static_cast<ColorPrimaries>(9);
  state.color_profiles = {{1, broken}, {2, ColorProfile{}}};
  state.scales = {{1, 1.0}};
  auto doc = parsed(state);
  EXPECT_EQ(doc["tavixWindowTitles"], (nlohmann::json{{"2", "good"}}));
  EXPECT_FALSE(doc["tavixWindowColorProfiles"].contains("1"));
  EXPECT_TRUE(doc["tavixWindowColorProfiles"].contains("2"));
  EXPECT_EQ(logs.count("publisher: failed to encode color profile metadata for window 1: "), 1u);
}

TEST(SourceMetadataDocument, RegionCarriesItsThirteenKeys) {
  SourceMetadataState state;
  // The values are positional: two rectangles of four, then scale 1.0, generation 4, display 3 and
  // the physical size. In the text the keys are sorted instead, and the rectangles and the scale
  // carry a fraction while the ids and physical sizes do not.
  state.regions[7] = SourceRegion{10, 20, 640, 480, 10, 20, 640, 480, 1.0, 4, 3, 640, 480};
  EXPECT_NE(encode_source_metadata(state).find(
                R"("tavixWindowRegions":{"7":{"displayId":3,"displayLocalHeight":480.0,"displayLocalWidth":640.0,)"
                R"("displayLocalX":10.0,"displayLocalY":20.0,"generation":4,"height":480.0,"physicalHeight":480,)"
                R"("physicalWidth":640,"scale":1.0,"width":640.0,"x":10.0,"y":20.0}})"),
            std::string::npos);
}

TEST(RegionGeometry, ComesFromThePlacedSelectorRecord) {
  capture::TargetCatalog catalog;
  capture::TargetRecord record;
  record.token = 42;
  record.title = "Tavix View: Ann #1";
  record.frame = {1930, 100, 640, 360};
  catalog.upsert(record);
  EXPECT_FALSE(resolve_region_geometry(42, catalog)) << "no placement yet";
  EXPECT_FALSE(resolve_region_geometry(43, catalog)) << "no record";
  // The display begins at x 1920 and y 0, so the frame's 1930 and 100 become 10 and 100 within the
  // display, while x itself stays 1930.
  catalog.update_placement(42, capture::DisplayPlacement{1920, 0, 1920, 1080, 1.0, 7});
  auto region = resolve_region_geometry(42, catalog);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->x, 1930);
  EXPECT_EQ(region->displayLocalX, 10);
  EXPECT_EQ(region->displayLocalY, 100);
  EXPECT_EQ(region->displayLocalWidth, 640);
  EXPECT_EQ(region->displayId, 7u);
  EXPECT_EQ(region->physicalWidth, 640u);
  EXPECT_EQ(region->physicalHeight, 360u);
  // Read back from the catalog, so the test does not depend on how the insert and the placement
  // update count generations.
  EXPECT_EQ(region->generation, catalog.get(42)->generation);
}

// Stores a document before it looks at fail, so documents counts attempts, not successes. fail is
// read at each send, which lets a test change the outcome for a sender it has already handed out.
struct FakeMetadataSender {
  std::vector<std::string> documents;
  bool fail = false;
  // The returned function holds a pointer to this object, so the fake must outlive the sender and
  // any send still running.
  MetadataSender sender() {
    return [this](std::string document) -> Task<Result<void>> {
      documents.push_back(std::move(document));
      if (fail) co_return tl::make_unexpected(std::string("request timed out"));
      co_return Result<void>{};
    };
  }
};

TEST(SourceMetadataWriters, ShareStartThenStopLeavesNoTraceOfTheWindow) {
  Runtime runtime;
  FakeMetadataSender fake;
  SourceMetadata metadata;
  auto send = fake.sender();
  runtime.block_on(metadata.publish_identity_palette(send, 2));
  ShareEntries entries{.title = "Editor",
                       .scale = 1.0,
                       .url = "https://example.com/?x",
                       .color_profile = {},
                       .kind = ShareKind::display_region,
                       .region = SourceRegion{},
                       .share_instance = "abc"};
  runtime.block_on(metadata.publish_share_entries(send, 5, entries));
  runtime.block_on(metadata.publish_control_mode(send, 5, ShareControlMode::fullControl));
  runtime.block_on(metadata.publish_remote_control_permission(send, 5, false));
  // Four calls have each sent a document. The last is enough to check them all, because a document
  // carries the whole state and not just the latest change.
  auto doc = nlohmann::json::parse(fake.documents.back());
  EXPECT_EQ(doc["tavixWindowTitles"]["5"], "Editor");
  EXPECT_EQ(doc["tavixWindowUrls"]["5"], "https://example.com/");
  EXPECT_TRUE(doc["tavixWindowRegions"].contains("5"));
  EXPECT_EQ(doc["tavixWindowControlModes"]["5"], "fullControl");
  EXPECT_EQ(doc["tavixWindowRemoteControl"]["5"], false);

  // A later update without an address, region or instance removes them.
  entries.url = "file:///x";
  // entries.region is still set here; the change of kind alone takes the region out of the
  // document.
  entries.kind = ShareKind::window;
  entries.share_instance.reset();
  runtime.block_on(metadata.publish_share_entries(send, 5, entries));
  doc = nlohmann::json::parse(fake.documents.back());
  EXPECT_FALSE(doc["tavixWindowUrls"].contains("5"));
  EXPECT_FALSE(doc["tavixWindowRegions"].contains("5"));
  EXPECT_FALSE(doc["tavixWindowShareInstances"].contains("5"));

  runtime.block_on(metadata.clear_share(send, 5));
  // The palette index belongs to no window and so survives the clearing. Comparing with a fresh
  // state that holds only this index covers every per-window object at once.
  SourceMetadataState expected;
  expected.identity_palette_index = 2;
  EXPECT_EQ(fake.documents.back(), encode_source_metadata(expected));
  // One document for each call: the palette, the share, the control mode, the permission, the
  // second share update and the clearing.
  EXPECT_EQ(fake.documents.size(), 6u);
}

TEST(SourceMetadataWriters, AFailedSendLogsItsLineAndKeepsTheChange) {
  test::LogCapture logs;
  Runtime runtime;
  FakeMetadataSender fake;
  fake.fail = true;
  SourceMetadata metadata;
  auto send = fake.sender();
  runtime.block_on(metadata.publish_identity_palette(send, 1));
  runtime.block_on(metadata.publish_share_entries(send, 3, ShareEntries{.title = "A"}));
  runtime.block_on(metadata.publish_control_mode(send, 3, ShareControlMode::cursorPreserving));
  runtime.block_on(metadata.publish_remote_control_permission(send, 3, false));
  runtime.block_on(metadata.clear_share(send, 3));
  for (const char* line : {"windows session: failed to publish identity color metadata: request timed out",
                           "publisher: failed to publish source metadata for window 3: request timed out",
                           "publisher: failed to publish control mode for window 3: request timed out",
                           "publisher: failed to publish remote-control permission for window 3: request timed out",
                           "publisher: failed to clear source-title metadata for window 3: request timed out"}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
  fake.fail = false;
  // A z order that changes nothing is enough to send the whole state again. It brings along
  // palette index 1 from a failed send, and window 3's title stays away because the failed
  // clearing was kept too.
  runtime.block_on(metadata.publish_z_order(send, {}));
  auto doc = nlohmann::json::parse(fake.documents.back());
  EXPECT_EQ(doc["tavixIdentityPaletteIndex"], 1);
  EXPECT_EQ(doc["tavixWindowTitles"], nlohmann::json::object());
}

// The server keeps the last whole document it gets. A writer that changes the
// state while an earlier writer's send is still out must not have its change
// undone when that older document lands after its own.
TEST(SourceMetadataWriters, AChangeMadeDuringASlowSendIsTheLastDocumentToLand) {
  Runtime runtime;
  SourceMetadata metadata;
  std::mutex mutex;
  std::vector<std::string> landed;
  std::atomic<int> calls{0};
  std::promise<void> first_out;
  std::promise<void> open_gate;
  auto gate = open_gate.get_future().share();
  MetadataSender send = [&](std::string document) -> Task<Result<void>> {
    // Only the first call takes the slow path. A second set_value on the same promise would throw.
    if (calls.fetch_add(1) == 0) {
      first_out.set_value();
      gate.wait();  // the first document is slow to reach the server
    }
    std::lock_guard lock(mutex);
    landed.push_back(std::move(document));
    co_return Result<void>{};
  };

  auto slow = runtime.spawn_future(metadata.publish_z_order(send, {4, 5}));
  // Wait until the z order's send is really out. If the palette write sent first, it would be the
  // one held at the gate, which opens only after that write returns, and the test would hang.
  first_out.get_future().wait();
  // This must return while the first send is still held, so the writer may record its change but
  // may not wait for its turn to send.
  runtime.block_on(metadata.publish_identity_palette(send, 3));
  open_gate.set_value();
  // Waits for the slow writer as a whole, including the follow-up document it sends after the gate
  // opens.
  slow.get();

  std::lock_guard lock(mutex);
  ASSERT_FALSE(landed.empty());
  auto last = nlohmann::json::parse(landed.back());
  EXPECT_EQ(last["tavixIdentityPaletteIndex"], 3) << "the palette change was undone by the older document";
  EXPECT_EQ(last["tavixWindowZOrder"], nlohmann::json::array({4, 5}));
  // The first document has the z order alone, the second has the z order and palette index 3.
  EXPECT_EQ(landed.size(), 2u) << "the change made meanwhile goes out once, after the slow send";
}

}  // namespace
}  // namespace tavix::publisher
