// The metadata readers, the window-share names, the publication table and
// the announced list: tables of the documents a sharer may send and the
// rooms a viewer may see.

#include <gtest/gtest.h>

#include <limits>

#include "tavix_test/fake_room.hpp"
#include "view/subscriber/metadata_readers.hpp"
#include "view/subscriber/publications.hpp"

namespace tavix::subscriber {
namespace {

std::string doc(const std::string& key, const std::string& entry) { return "{\"" + key + "\":{\"7\":" + entry + "}}"; }

TEST(MetadataReaders, TitleScaleUrlShareInstance) {
  struct Case {
    std::string metadata;
    std::optional<std::string> title;
  };
  const Case titles[] = {
      {doc("tavixWindowTitles", "\"  Notes \\u00a0\""), "Notes"},
      {doc("tavixWindowTitles", "\"   \""), std::nullopt},
      {doc("tavixWindowTitles", "12"), std::nullopt},
      {"{\"tavixWindowTitles\":{\"8\":\"Other\"}}", std::nullopt},
      {"{\"tavixWindowTitles\":[\"x\"]}", std::nullopt},
      {"[1,2]", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : titles) EXPECT_EQ(metadata_title(c.metadata, 7), c.title) << c.metadata;

  EXPECT_EQ(metadata_scale(doc("tavixWindowScales", "0"), 7), std::nullopt);
  EXPECT_EQ(metadata_scale(doc("tavixWindowScales", "-1.5"), 7), std::nullopt);
  EXPECT_EQ(metadata_scale(doc("tavixWindowScales", "2"), 7), 2.0);
  EXPECT_EQ(metadata_scale(doc("tavixWindowScales", "1.5"), 7), 1.5);
  EXPECT_EQ(metadata_scale(doc("tavixWindowScales", "\"2\""), 7), std::nullopt);

  EXPECT_EQ(metadata_url(doc("tavixWindowUrls", "\"https://ex.com/a?q=1#f\""), 7), "https://ex.com/a");
  EXPECT_EQ(metadata_url(doc("tavixWindowUrls", "\"file:///etc/passwd\""), 7), std::nullopt);
  EXPECT_EQ(metadata_share_instance(doc("tavixWindowShareInstances", "\" si-1 \""), 7), "si-1");
  EXPECT_EQ(metadata_share_instance(doc("tavixWindowShareInstances", "\"\""), 7), std::nullopt);
}

TEST(MetadataReaders, KindControlModeAndRemoteControl) {
  const std::pair<std::string, publisher::ShareKind> kinds[] = {
      {"\" Display_Region \"", publisher::ShareKind::display_region},
      {"\"region\"", publisher::ShareKind::display_region},
      {"\"SCREEN\"", publisher::ShareKind::display},
      {"\"display\"", publisher::ShareKind::display},
      {"\"\\t\"", publisher::ShareKind::window},
      {"\"window\"", publisher::ShareKind::window},
      {"3", publisher::ShareKind::window},
  };
  for (const auto& [entry, kind] : kinds) EXPECT_EQ(metadata_kind(doc("tavixWindowKinds", entry), 7), kind) << entry;
  EXPECT_EQ(metadata_kind("{}", 7), publisher::ShareKind::window);

  const auto display = std::string("\"tavixWindowKinds\":{\"7\":\"display\"}");
  auto modes = [](const std::string& mode, const std::string& extra) {
    return "{\"tavixWindowControlModes\":{\"7\":" + mode + "}" + (extra.empty() ? "" : "," + extra) + "}";
  };
  EXPECT_TRUE(metadata_full_control(modes("\"full-control\"", ""), 7));
  EXPECT_TRUE(metadata_full_control(modes("\" fullControl \"", ""), 7));
  EXPECT_FALSE(metadata_full_control(modes("\"cursor-preserving\"", display), 7));
  // Case-sensitive: an unknown text falls back to the kind's default.
  EXPECT_FALSE(metadata_full_control(modes("\"FullControl\"", ""), 7));
  EXPECT_TRUE(metadata_full_control(modes("\"FullControl\"", display), 7));

  EXPECT_TRUE(metadata_remote_control(doc("tavixWindowRemoteControl", "\"no\""), 7));
  EXPECT_FALSE(metadata_remote_control(doc("tavixWindowRemoteControl", "false"), 7));
  EXPECT_TRUE(metadata_remote_control("{}", 7));

  // A document that is not JSON: every reader's default.
  EXPECT_EQ(metadata_title("{oops", 7), std::nullopt);
  EXPECT_EQ(metadata_kind("{oops", 7), publisher::ShareKind::window);
  EXPECT_TRUE(metadata_remote_control("{oops", 7));
  EXPECT_FALSE(metadata_full_control("{oops", 7));
}

TEST(MetadataReaders, RegionSizeAcceptsOnlyPositiveIntegersBelowTwoToThe32) {
  auto region = [](const std::string& w, const std::string& h) {
    return doc("tavixWindowRegions", "{\"physicalWidth\":" + w + ",\"physicalHeight\":" + h + "}");
  };
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::tuple<std::string, std::string, Size> cases[] = {
      {"1920", "1080", std::make_pair(1920u, 1080u)},
      {"1920", "0", std::nullopt},
      {"1920.0", "1080", std::nullopt},
      {"-1920", "1080", std::nullopt},
      {"4294967296", "1080", std::nullopt},
      {"4294967295", "1", std::make_pair(4294967295u, 1u)},
      {"\"1920\"", "1080", std::nullopt},
  };
  for (const auto& [w, h, want] : cases) EXPECT_EQ(metadata_region_size(region(w, h), 7), want) << w << "x" << h;
  EXPECT_EQ(metadata_region_size(doc("tavixWindowRegions", "{\"physicalWidth\":5}"), 7), std::nullopt);
  EXPECT_EQ(metadata_region_size(doc("tavixWindowRegions", "[5,5]"), 7), std::nullopt);
}

TEST(TrackNames, WindowIdOnlyFromWellFormedNames) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"tavix-window-42", 42u},
      {"tavix-window-+42", 42u},
      {"tavix-window-007", 7u},
      {"tavix-window-4294967295", 4294967295u},
      {"tavix-window-4294967296", std::nullopt},
      {"tavix-window-", std::nullopt},
      {"tavix-window-+", std::nullopt},
      {"tavix-window--1", std::nullopt},
      {"tavix-window-12a", std::nullopt},
      {"tavix-windowx42", std::nullopt},
      {"tavix-camera-front", std::nullopt},
      {"tavix", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(window_id_from_track_name(name), id) << name;
}

class PublicationTable : public ::testing::Test {
 protected:
  void SetUp() override { reset_window_publications_for_test(); }
  void TearDown() override { reset_window_publications_for_test(); }
  room::RemoteTrackPublication pub(const std::string& sid) {
    return test::publication(test::track_info(sid, "tavix-window-1", livekit::SCREEN_SHARE, false));
  }
};

TEST_F(PublicationTable, StoringAgainReplacesAndOwnersCompareWhole) {
  store_window_publication({"a", 1}, pub("TR_1"), 1);
  store_window_publication({"a", 1}, pub("TR_2"), 1);
  EXPECT_EQ(window_publication_count(), 1u);
  EXPECT_EQ(window_publication_sid({"a", 1}), "TR_2");

  store_window_publication({"ab", 1}, pub("TR_3"), 1);
  forget_owner_publications("a", 1);
  EXPECT_EQ(window_publication_sid({"a", 1}), std::nullopt);
  EXPECT_EQ(window_publication_sid({"ab", 1}), "TR_3");

  EXPECT_FALSE(remove_window_publication_if_sid({"ab", 1}, "TR_other"));
  EXPECT_TRUE(remove_window_publication_if_sid({"ab", 1}, "TR_3"));
  EXPECT_EQ(window_publication_count(), 0u);
}

TEST_F(PublicationTable, ClearingOneGenerationLeavesTheNextRoomsEntries) {
  store_window_publication({"a", 1}, pub("TR_old"), 4);
  store_window_publication({"b", 2}, pub("TR_new"), 5);
  store_window_publication({"a", 1}, pub("TR_newer"), 5);  // the new room took the key over
  clear_window_publications(4);
  EXPECT_EQ(window_publication_sid({"a", 1}), "TR_newer");
  EXPECT_EQ(window_publication_sid({"b", 2}), "TR_new");
  forget_owner_publications("b", 4);  // an old feed's departure handling
  EXPECT_EQ(window_publication_sid({"b", 2}), "TR_new");
  clear_window_publications(5);
  EXPECT_EQ(window_publication_count(), 0u);
}

TEST(AnnouncedPublications, OnlyWindowVideoSortedByOwnerThenWindowThenSid) {
  boost::asio::io_context io;
  test::FakeRoom room(io.get_executor());
  room.remotes.emplace(
      "b", test::participant("b", "B", "",
                             {test::track_info("TR_b3", "tavix-window-3", livekit::SCREEN_SHARE, false),
                              test::track_info("TR_mic", "tavix-window-9", livekit::MICROPHONE, false, livekit::AUDIO),
                              test::track_info("TR_cam", "tavix-camera-x", livekit::CAMERA, false)}));
  room.remotes.emplace("a",
                       test::participant("a", "A", "",
                                         {test::track_info("TR_z", "tavix-window-10", livekit::SCREEN_SHARE, false),
                                          test::track_info("TR_y", "tavix-window-9", livekit::SCREEN_SHARE, false),
                                          test::track_info("TR_x", "tavix-window-9", livekit::SCREEN_SHARE, false)}));
  const auto list = announced_window_publications(room);
  std::vector<std::tuple<std::string, std::uint32_t, std::string>> got;
  for (const auto& p : list) got.emplace_back(p.owner_identity, p.window_id, p.sid);
  const decltype(got) want = {{"a", 9, "TR_x"}, {"a", 9, "TR_y"}, {"a", 10, "TR_z"}, {"b", 3, "TR_b3"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(list.front().subscribed);

  test::FakeRoom empty(io.get_executor());
  EXPECT_TRUE(announced_window_publications(empty).empty());
}

}  // namespace
}  // namespace tavix::subscriber
