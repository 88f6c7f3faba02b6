// The share preferences: reading and writing share-preferences.json, the
// hover-tab position's two forms, the store before and after loading, and the
// capture options a target's size allows.

#include "session/share_priority/share_priority.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "base/atomic_file.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::share_priority {
namespace {

// Returns the raw bytes. A file that cannot be opened gives an empty string, so callers that need
// the file to exist check that separately.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream closes on return, so the text is in the file before the
// next load reads it. The parent folder has to exist.
void put(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(PreferencesFile, ReadingRulesTable) {
  // A row without a priority expects a parse failure. A row without a perimeter expects the
  // default, 0.375, the middle of the right side.
  struct Case {
    const char* text;
    std::optional<SharePriority> priority;  // none: unparsable
    double perimeter = kDefaultPerimeter;
  };
  // One turn around the screen is 0 to 1, a quarter for each side: top, right, bottom, left.
  // Bottom and left run backwards, so left with offset 0.25 gives 0.75 + (1 - 0.25) / 4 = 0.9375.
  // An offset beyond a side is clamped to just inside it, so 9 on the bottom lands next to 0.5. A
  // version that is not a small whole number refuses the file, but a null one does not.
  const Case cases[] = {
      {R"({"priority":"sharpText"})", SharePriority::sharp_text, 0.375},
      {R"({"priority":"automatic","hoverTabSide":"left","hoverTabVerticalOffset":0.25})", SharePriority::automatic,
       0.9375},
      // The corner is clamped away: a tab at the very start of the top side.
      {R"({"priority":"automatic","hoverTabSide":"top","hoverTabVerticalOffset":0})", SharePriority::automatic,
       2.5e-13},
      {R"({"priority":"dataSaver","hoverTabPerimeterPosition":1.25,"hoverTabPerimeterVersion":2})",
       SharePriority::data_saver, 0.25},
      // Another version, or none, ignores the position for side and offset.
      {R"({"priority":"automatic","hoverTabPerimeterPosition":1.25,"hoverTabPerimeterVersion":1})",
       SharePriority::automatic, 0.375},
      {R"({"priority":"automatic","hoverTabPerimeterPosition":1.25})", SharePriority::automatic, 0.375},
      {R"({"priority":"automatic","hoverTabPerimeterPosition":"x","hoverTabPerimeterVersion":2})",
       SharePriority::automatic, 0.375},
      {R"({"priority":"automatic","hoverTabPerimeterPosition":-0.25,"hoverTabPerimeterVersion":2})",
       SharePriority::automatic, 0.75},
      // Anything but top, bottom and left is the right side.
      {R"({"priority":"automatic","hoverTabSide":"RIGHT","hoverTabVerticalOffset":0.5})", SharePriority::automatic,
       0.375},
      {R"({"priority":"automatic","hoverTabSide":5,"hoverTabVerticalOffset":0.5})", SharePriority::automatic, 0.375},
      {R"({"priority":"automatic","hoverTabSide":"bottom","hoverTabVerticalOffset":9})", SharePriority::automatic,
       0.5 + 1e-12 * 0.25},
      {R"({"priority":"automatic","hoverTabPerimeterVersion":null,"unknown":[1,2]})", SharePriority::automatic, 0.375},
      {R"({"hoverTabSide":"left"})", std::nullopt},
      {R"({"priority":"SharpText"})", std::nullopt},
      {R"({"priority":3})", std::nullopt},
      {R"({"priority":"automatic","hoverTabPerimeterVersion":300})", std::nullopt},
      {R"({"priority":"automatic","hoverTabPerimeterVersion":-1})", std::nullopt},
      {R"({"priority":"automatic","hoverTabPerimeterVersion":2.0})", std::nullopt},
      {R"({"priority":"automatic","priority":"dataSaver"})", std::nullopt},
      {R"({"priority":"automatic"} x)", std::nullopt},
      {R"(["automatic"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_preferences(c.text);
    if (!c.priority) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->priority, *c.priority) << c.text;
    // The tolerance is this tight because the clamped corner, 2.5e-13, must still be told apart
    // from plain 0.
    EXPECT_NEAR(parsed->perimeter, c.perimeter, 1e-15) << c.text;
  }
}

TEST(PreferencesFile, WrittenWithAllFiveKeysSideAndOffsetDerived) {
  // Compared as text, so the key order, the two-space indent and the missing newline at the end
  // are all fixed. The position 0.375 gives 4 × 0.375 = 1.5: side 1, the right one, at offset 0.5.
  EXPECT_EQ(serialize_preferences(SharePriority::automatic, kDefaultPerimeter),
            "{\n"
            "  \"priority\": \"automatic\",\n"
            "  \"hoverTabSide\": \"right\",\n"
            "  \"hoverTabVerticalOffset\": 0.5,\n"
            "  \"hoverTabPerimeterPosition\": 0.375,\n"
            "  \"hoverTabPerimeterVersion\": 2\n"
            "}");
  struct Case {
    double position;
    const char* side;
    double offset;
    double stored;
  };
  // The whole part of four times the position picks the side and the fraction gives the offset.
  // For 0.9 that is 3.6: the left side, and reversed 1 - 0.6 = 0.4. The position 1.1 is first
  // wrapped to 0.1, and NaN becomes the default.
  const Case cases[] = {
      {0.625, "bottom", 0.5, 0.625},  // 4 × 0.625 − 2 = 0.5, reversed
      {0.1, "top", 0.4, 0.1},        {0.9, "left", 0.4, 0.9},
      {1.1, "top", 0.4, 0.1},        {std::nan(""), "right", 0.5, 0.375},
  };
  for (const auto& c : cases) {
    auto doc = nlohmann::json::parse(serialize_preferences(SharePriority::responsive, c.position));
    EXPECT_EQ(doc["priority"], "responsive");
    EXPECT_EQ(doc["hoverTabSide"], c.side) << c.position;
    EXPECT_NEAR(doc["hoverTabVerticalOffset"].get<double>(), c.offset, 1e-12) << c.position;
    EXPECT_NEAR(doc["hoverTabPerimeterPosition"].get<double>(), c.stored, 1e-12) << c.position;
    EXPECT_EQ(doc["hoverTabPerimeterVersion"], 2);
    // What was written reads back as the same position.
    auto back = parse_preferences(doc.dump());
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->perimeter, c.stored, 1e-12);
  }
}

TEST(PreferencesFile, NormalisingAPositionTable) {
  // The result lies in [0, 1), so 1.0 wraps to 0. Adding 1 to -1e-20 rounds to exactly 1.0 in a
  // double, and that too has to come out as 0. Values that are not finite give the default instead
  // of a wrapped position.
  const std::pair<double, double> cases[] = {
      {0.375, 0.375}, {1.25, 0.25}, {-0.25, 0.75}, {1.0, 0.0}, {-1e-20, 0.0}, {INFINITY, 0.375}, {NAN, 0.375},
  };
  for (auto [in, out] : cases) EXPECT_DOUBLE_EQ(normalize_perimeter(in), out) << in;
}

// The store is shared by the whole process and keeps its first load. It is therefore reset before
// and after each test, or a later test would see the folder and the values of an earlier one.
class ShareStore : public test::TempDirTest {
 protected:
  void SetUp() override { reset_for_testing(); }
  void TearDown() override { reset_for_testing(); }
  std::filesystem::path file() const { return dir() / "share-preferences.json"; }
};

TEST_F(ShareStore, BeforeLoadingReadersGetDefaultsAndWritersFail) {
  EXPECT_EQ(default_priority(), SharePriority::automatic);
  EXPECT_EQ(hover_tab_perimeter(), 0.375);
  // Without a loaded store there is no file to write to. Even the setter that changes memory alone
  // is refused, so a caller learns that its change was not kept.
  EXPECT_EQ(save_default_priority(SharePriority::data_saver).error(), kNotInitialized);
  EXPECT_EQ(set_hover_tab_perimeter(0.1).error(), kNotInitialized);
  EXPECT_EQ(save_hover_tab_perimeter(0.1).error(), kNotInitialized);
}

TEST_F(ShareStore, AMissingFileGivesDefaultsSilentlyAndTheFirstSaveWritesIt) {
  test::LogCapture logs;
  load_preferences(dir());
  EXPECT_TRUE(logs.messages(logging::Level::warn).empty());
  EXPECT_TRUE(logs.contains("share-priority: loaded Automatic, hover-tab position=0.3750 side=Right offset=0.500"));
  // Loading does not create the file; the first save does.
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto saved = set_priority(SharePriority::data_saver);
  ASSERT_TRUE(saved) << saved.error();
  // The returned name is the one used in the JSON, dataSaver, while the log line has the form
  // DataSaver.
  EXPECT_EQ(*saved, "dataSaver");
  EXPECT_TRUE(
      logs.contains("share-priority: saved DataSaver as the default for future shares (interactive_slo=false)"));
  EXPECT_EQ(default_priority(), SharePriority::data_saver);
  auto doc = nlohmann::json::parse(slurp(file()));
  EXPECT_EQ(doc["priority"], "dataSaver");
  // Saving the priority writes the position as well, so the file is complete after any one save.
  EXPECT_EQ(doc["hoverTabPerimeterPosition"], 0.375);
  // The text goes to a sibling file that then takes the place of the target, and nothing of it may
  // remain after a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir() / "share-preferences.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ShareStore, ABadFileIsLeftAsItIsAndDefaultsApply) {
  // Without `priority` the whole file is ignored, its valid position too.
  const std::string bad = R"({"hoverTabPerimeterPosition":0.1,"hoverTabPerimeterVersion":2})";
  put(file(), bad);
  test::LogCapture logs;
  load_preferences(dir());
  EXPECT_EQ(logs.count("share-priority: could not parse " + file().string()), 1u);
  EXPECT_EQ(default_priority(), SharePriority::automatic);
  EXPECT_EQ(hover_tab_perimeter(), 0.375);
  // Falling back to defaults must not write them over the file, whose content may still be of use
  // to the user.
  EXPECT_EQ(slurp(file()), bad);
  // A second load keeps the first store.
  put(file(), R"({"priority":"sharpText"})");
  load_preferences(dir());
  EXPECT_TRUE(logs.contains("share-priority: persistence already initialized"));
  // The file now holds a valid sharpText, so a second load that took effect would be seen here.
  EXPECT_EQ(default_priority(), SharePriority::automatic);
}

TEST_F(ShareStore, AnUnreadableFileIsReportedAndDefaultsApply) {
  std::filesystem::create_directory(file());  // reading a folder fails
  test::LogCapture logs;
  load_preferences(dir());
  EXPECT_EQ(logs.count("share-priority: could not read " + file().string()), 1u);
  EXPECT_EQ(default_priority(), SharePriority::automatic);
}

TEST_F(ShareStore, PositionMovesInMemoryUntilSavedAndAFailedSaveFallsBack) {
  // The position 0.6 is not the default, and neither is the priority, so both are known to come
  // from the file.
  put(file(), R"({"priority":"responsive","hoverTabPerimeterPosition":0.6,"hoverTabPerimeterVersion":2})");
  load_preferences(dir());
  EXPECT_EQ(default_priority(), SharePriority::responsive);
  EXPECT_DOUBLE_EQ(hover_tab_perimeter(), 0.6);

  // The setter returns the position that took effect, which for NaN is the default and not the
  // value passed in.
  EXPECT_EQ(*set_hover_tab_perimeter(NAN), 0.375);
  EXPECT_EQ(hover_tab_perimeter(), 0.375);
  EXPECT_NE(slurp(file()).find("0.6"), std::string::npos) << "moving the tab does not write the file";

  EXPECT_EQ(*save_hover_tab_perimeter(1.25), 0.25);
  auto doc = nlohmann::json::parse(slurp(file()));
  EXPECT_EQ(doc["priority"], "responsive");
  // The wrapped position 0.25 is the corner between top and right, and 4 × 0.25 = 1 puts it on the
  // right side.
  EXPECT_EQ(doc["hoverTabSide"], "right");

  // A replace that cannot happen (the target became a non-empty folder)
  // leaves the store at the persisted position and the old bytes unreached.
  ASSERT_TRUE(set_hover_tab_perimeter(0.8));
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  put(file() / "keep", "x");
  auto failed = save_hover_tab_perimeter(0.3);
  ASSERT_FALSE(failed);
  // rfind with start position 0 can match at the beginning alone, so a result of 0 means that the
  // text starts with this prefix. The rest is the system's message and is not compared.
  EXPECT_EQ(failed.error().rfind("replacing " + file().string() + ": ", 0), 0u) << failed.error();
  // Three positions were in play: 0.25 saved, 0.8 in memory and 0.3 in the failed save. The store
  // returns to the last one that reached the file, and the unsaved move to 0.8 is lost.
  EXPECT_EQ(hover_tab_perimeter(), 0.25);
  auto priority_failed = save_default_priority(SharePriority::data_saver);
  ASSERT_FALSE(priority_failed);
  // The priority follows the same rule: a save that fails leaves the value in memory as it was.
  EXPECT_EQ(default_priority(), SharePriority::responsive);
}

TEST(WritePreferences, ErrorsNameTheStepThatFailed) {
  test::TempDir dir;
  // A parent that is a file cannot be created.
  put(dir / "plain", "x");
  // Creating the parent folders is the first step of a write, and "plain" is a file, so the error
  // names the folder that could not be made.
  auto nested = write_preferences(dir / "plain" / "sub" / "share-preferences.json", SharePriority::automatic, 0.375);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().rfind("creating " + (dir / "plain" / "sub").string() + ": ", 0), 0u) << nested.error();
  // A temporary sibling that cannot be opened.
  std::filesystem::create_directory(dir / "share-preferences.json.tmp");
  // A folder sits at the name of the temporary file, so opening that file fails. The target is not
  // touched before the temporary text is written, hence no preferences file below.
  auto temp = write_preferences(dir / "share-preferences.json", SharePriority::automatic, 0.375);
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().rfind("writing " + (dir / "share-preferences.json.tmp").string() + ": ", 0), 0u)
      << temp.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "share-preferences.json"));
}

TEST(CaptureOptions, MacroblockLimitsAndSelectionTable) {
  struct Case {
    std::uint32_t w, h, requested;
    bool disabled;
    // In the order of the offered rates: 15, 30 and 60.
    std::array<bool, 3> enabled;
    std::uint32_t selected;
  };
  // The load counts in blocks of 16 × 16 pixels, with partial blocks rounded up. At 5120 × 2880
  // there are 320 × 180 = 57600, and 60 frames would need 3456000 a second, which is refused;
  // 32535 × 60 = 1952100 still passes. A rate that is not feasible or not offered, such as 25,
  // falls back to 30. Disabling turns the choices off but keeps the requested rate as the selected
  // one.
  const Case cases[] = {
      {1920, 1080, 30, false, {true, true, true}, 30},  {3840, 2160, 60, false, {true, true, true}, 60},
      {3841, 2160, 60, false, {true, true, true}, 60},  // 241 × 135 = 32535 macroblocks
      {5120, 2880, 60, false, {true, true, false}, 30}, {5120, 2880, 15, false, {true, true, false}, 15},
      {1920, 1080, 25, false, {true, true, true}, 30},  {1920, 1080, 60, true, {false, false, false}, 60},
  };
  for (const auto& c : cases) {
    auto o = capture_options(9, c.w, c.h, c.requested, c.disabled, false);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(o.choices[i].enabled, c.enabled[i]) << c.w << "x" << c.h << " " << i;
    EXPECT_EQ(o.selected_fps, c.selected) << c.w << "x" << c.h;
  }
  // This limit is not bound to the three offered rates: 1920 × 1080 allows 120, which is not among
  // the choices.
  EXPECT_EQ(feasible_max_fps(1920, 1080), 120u);
  EXPECT_EQ(feasible_max_fps(3840, 2160), 60u);
  EXPECT_EQ(feasible_max_fps(5120, 2880), 30u);
  EXPECT_EQ(
      json::dump(capture_options(7, 640, 480, 15, false, false).to_json()),
      R"({"windowId":7,"choices":[{"fps":15,"enabled":true},{"fps":30,"enabled":true},{"fps":60,"enabled":true}],"selectedFps":15,"cursorInVideo":false})");
}

// A desktop of fixed windows, for the option commands' frame lookups.
class FixedDesktop final : public capture::Desktop {
 public:
  std::vector<capture::Monitor> monitors() override { return {{55, "M", {0, 0, 2560, 1440}, true}}; }
  std::optional<capture::Rect> window_rect(capture::NativeHandle window) override {
    // Handle 100 is large enough to rule out 60 frames and 101 is not. Any other handle has no
    // frame, which the test of unresolvable targets relies on.
    if (window == 100) return capture::Rect{10, 10, 5120, 2880};
    if (window == 101) return capture::Rect{0, 0, 800, 600};
    return std::nullopt;
  }
  bool window_exists(capture::NativeHandle w) override { return w == 100 || w == 101; }
};

class OptionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sources hold plain pointers to members of this fixture, which live as long as the test
    // does.
    sources.registry = &registry;
    sources.catalog = &catalog;
    sources.desktop = &desktop;
    // Reads `shared` at each call, so a test starts a share by assigning an id. The running rate
    // of 15 differs from any rate that the tests choose, so the two cannot be confused.
    sources.running_share = [this](std::uint32_t id) -> std::optional<RunningShare> {
      if (shared && id == *shared) return RunningShare{1280, 720, 15};
      return std::nullopt;
    };
    // The registry gives out its own ids; the commands take those and not the window handles 100
    // and 101.
    big = *registry.register_window(100, 4242);
    small = *registry.register_window(101, 4242);
    screen = *registry.register_display(55);
  }
  capture::CaptureTargetRegistry registry;
  capture::TargetCatalog catalog;
  FixedDesktop desktop;
  OptionSources sources;
  CaptureChoices choices;
  std::optional<std::uint32_t> shared;
  std::uint32_t big = 0, small = 0, screen = 0;
};

TEST_F(OptionCommands, RatesAreCheckedAgainstTheTargetAndRememberedUntilForgotten) {
  EXPECT_EQ(set_share_fps(choices, big, 60, sources).error(),
            "screen-share frame rate 60 is not feasible for 5120x2880");
  // The command refuses an unlisted rate, although capture_options would quietly turn the same 25
  // into 30.
  EXPECT_EQ(set_share_fps(choices, small, 25, sources).error(), "unsupported screen-share frame rate 25");
  EXPECT_EQ(set_share_fps(choices, small, 45, sources).error(), "unsupported screen-share frame rate 45");
  auto set = set_share_fps(choices, small, 60, sources);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->selected_fps, 60u);
  EXPECT_EQ(choices.fps(small), 60u);
  // A display goes by its monitor's size: 160 × 90 = 14400 blocks, far below the limit at 60.
  EXPECT_EQ(share_capture_options(choices, screen, sources)->choices[2].enabled, true) << "2560x1440 allows 60";

  auto cursor = set_share_cursor_in_video(choices, small, true, sources);
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(cursor->cursor_in_video);
  // The cursor flag and the rate are kept separately for a target, so setting one leaves the other
  // alone.
  EXPECT_EQ(cursor->selected_fps, 60u);

  // A share's end forgets both choices.
  choices.forget(small);
  auto after = share_capture_options(choices, small, sources);
  ASSERT_TRUE(after);
  // Back to 30, the rate of a target for which nothing was chosen.
  EXPECT_EQ(after->selected_fps, 30u);
  EXPECT_FALSE(after->cursor_in_video);
}

TEST_F(OptionCommands, ASharedWindowShowsItsRunningRateAndRefusesChanges) {
  ASSERT_TRUE(set_share_fps(choices, small, 60, sources));
  shared = small;
  auto options = share_capture_options(choices, small, sources);
  ASSERT_TRUE(options);
  // While a window is shared its options show the rate in use, 15, and not the remembered 60. All
  // choices are disabled to match the refusals below.
  EXPECT_EQ(options->selected_fps, 15u);
  for (const auto& c : options->choices) EXPECT_FALSE(c.enabled);
  EXPECT_EQ(set_share_fps(choices, small, 30, sources).error(),
            "cannot change the screen-share frame rate while window " + std::to_string(small) + " is shared");
  EXPECT_EQ(set_share_cursor_in_video(choices, small, true, sources).error(),
            "cannot change cursor capture while window " + std::to_string(small) +
                " is shared; it applies to the next share");
  // The refused calls changed nothing: the rate chosen before the share is still stored, and the
  // cursor flag is still off.
  EXPECT_EQ(choices.fps(small), 60u);
  EXPECT_FALSE(choices.cursor_in_video(small));
}

TEST_F(OptionCommands, UnresolvableTargetsNameTheProblem) {
  // No target was registered under 999, so the registry lookup fails and its reason follows the
  // prefix.
  EXPECT_EQ(share_capture_options(choices, 999, sources).error().rfind("cannot resolve share target 999: ", 0), 0u);
  // This window is registered, but the desktop has no frame for handle 102. The lookup gets one
  // step further and the error says so.
  auto gone = *registry.register_window(102, 1);
  EXPECT_EQ(share_capture_options(choices, gone, sources).error(),
            "cannot resolve physical frame for share target " + std::to_string(gone));
  // The cursor flag changes even when the options cannot be answered.
  EXPECT_FALSE(set_share_cursor_in_video(choices, gone, true, sources));
  EXPECT_TRUE(choices.cursor_in_video(gone));
}

TEST(Priorities, NamesAndParsing) {
  EXPECT_EQ(*parse_priority("sharpText"), SharePriority::sharp_text);
  // Names must match exactly, including case: the spelling used in the log is not accepted as
  // input.
  EXPECT_EQ(parse_priority("DataSaver").error(),
            "unknown variant `DataSaver`, expected one of `automatic`, `responsive`, `sharpText`, `dataSaver`");
  EXPECT_TRUE(interactive_slo(SharePriority::automatic));
  EXPECT_FALSE(interactive_slo(SharePriority::data_saver));
}

}  // namespace
}  // namespace tavix::share_priority
