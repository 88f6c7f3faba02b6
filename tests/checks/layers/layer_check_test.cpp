/*
 * Runs the layer checker from rule text to printed report and compares the results word for word.
 * Rule and allow-list text goes through the two parsers, their results into check_tree, and each
 * violation through describe, so the wording of a report is tested along with the finding. One
 * test does this on a small fixture tree, another on a temporary copy of the real tree into which
 * it writes includes of known direction. The remaining tests feed the parsers, layer_of and
 * header_class literal input.
 */
#include "layer_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tavix_test/temp_dir.hpp"

namespace tavix::layer_check {
namespace {

// A file that cannot be opened comes back as an empty string, with no error of its own.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::filesystem::path kFixture = TAVIX_LAYER_FIXTURE_DIR;
const std::filesystem::path kTree = TAVIX_LAYER_TREE_DIR;
const std::filesystem::path kRules = TAVIX_LAYER_RULES;

// The added slash makes this a match on whole folder names: "src/ab" is not under "src/a".
bool under(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// The first header of the tree that belongs to `layer`, tree-relative, or "".
std::string header_of(const Rules& rules, const Layer& layer) {
  std::vector<std::string> found;
  // A folder that is missing or cannot be read sets ec, which ends its loop and moves on to the
  // next one.
  for (const auto& dir : layer.dirs) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(kTree / dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".hpp") continue;
      std::string rel = std::filesystem::relative(it->path(), kTree).generic_string();
      // Compares addresses, so `layer` must be an element of `rules.layers` itself, not a copy.
      // The test also drops headers in a nested folder that belongs to another layer.
      if (layer_of(rules, rel) == &layer) found.push_back(rel);
    }
  }
  // Directory iteration has no fixed order; sorting makes every call for a layer pick the same
  // header.
  std::sort(found.begin(), found.end());
  return found.empty() ? "" : found.front();
}

// The fixture holds one of each fault next to includes that are fine: a
// relative include, a "../" include, an engine header that is not in the
// tree, Qt in the one layer allowed it, an excused edge.
TEST(LayerCheck, ReportsEveryFaultOfTheFixtureTreeAndNothingElse) {
  auto rules = parse_rules(read(kFixture / "layers.txt"));
  auto allowed = parse_allowances(read(kFixture / "allowed.txt"));
  ASSERT_TRUE(rules.errors.empty());
  ASSERT_TRUE(allowed.errors.empty());

  std::vector<std::string> got;
  for (const auto& v : check_tree(kFixture, rules.rules, allowed.allowances)) got.push_back(describe(v));
  // Compared in order, without sorting: files come in path order and the unused allowance last.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(src/high/c.cpp:2: high includes side (a sibling of the same rank) ("side/s.hpp"))",
                     R"(src/high/c.cpp:3: high includes a Qt header ("QString"))",
                     R"(src/high/c.cpp:4: high includes a desktop header ("xcb/xcb.h"))",
                     R"(src/high/c.cpp:5: high includes ui (a later layer) ("ui/w.hpp"))",
                     R"(src/low/back.cpp:3: low includes high (a later layer) ("high/b.hpp"))",
                     R"(src/side/s.hpp:2: side includes ui (a later layer) ("ui/w.hpp"))",
                     R"(src/stray/x.cpp: belongs to no layer)",
                     R"(allowed.txt:3: the allowance "src/low src/side" excuses nothing; drop it)",
                 }));
}

// The tree's own rules over a copy of the tree: every layer folder exists, the
// tree as it is keeps to the rules, and a back edge planted from each layer
// into the next one above it (and between siblings) is named, while a planted
// edge downwards is not. A rules file left naming old folders, or ranked out
// of order, fails here.
TEST(LayerCheck, TheTreeKeepsToItsRulesAndEveryPlantedBackEdgeIsNamed) {
  auto parsed = parse_rules(read(kRules));
  ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
  const Rules& rules = parsed.rules;
  auto allowed = parse_allowances(read(kRules.parent_path() / "allowed.txt"));
  ASSERT_TRUE(allowed.errors.empty());

  std::vector<const Layer*> scanned;
  for (const auto& layer : rules.layers) {
    for (const auto& dir : layer.dirs)
      EXPECT_TRUE(std::filesystem::is_directory(kTree / dir)) << "layer " << layer.name << ": no folder " << dir;
    // Only the first folder counts, because that is where `plant` writes its files and check_tree
    // must visit them. A layer without a header is left out too, as nothing could include it.
    bool in_scan = std::any_of(rules.scan.begin(), rules.scan.end(),
                               [&](const std::string& s) { return under(layer.dirs.front(), s); });
    if (in_scan && !header_of(rules, layer).empty()) scanned.push_back(&layer);
  }
  // Puts siblings next to each other and higher ranks later, which both searches in the planting
  // loop rely on.
  std::stable_sort(scanned.begin(), scanned.end(), [](const Layer* a, const Layer* b) { return a->rank < b->rank; });
  // With fewer than two layers no edge would be planted, and the final comparison would prove
  // nothing about back edges.
  ASSERT_GE(scanned.size(), 2u);

  // Planting happens in a copy, so the real tree is never written to.
  test::TempDir copy;
  for (const auto& s : rules.scan) {
    if (std::filesystem::exists(kTree / s))
      std::filesystem::copy(kTree / s, copy / s, std::filesystem::copy_options::recursive);
  }
  std::vector<std::string> want;
  // A null `how` marks an include that is allowed: the file is written but no report is expected.
  auto plant = [&](const Layer& from, const Layer& to, const std::string& name, const char* how) {
    std::string file = from.dirs.front() + "/" + name + ".cpp";
    std::string header = header_of(rules, to);
    test::write_text(copy / file, "#include \"" + header + "\"\n");
    if (how) want.push_back(file + ":1: " + from.name + " includes " + to.name + how + " (\"" + header + "\")");
  };
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    const Layer& low = *scanned[i];
    // Skips siblings to reach the nearest higher rank. With ranks 1, 1, 2, 3 the first layer is
    // paired with the one of rank 2.
    auto above = std::find_if(scanned.begin() + i, scanned.end(), [&](const Layer* l) { return l->rank > low.rank; });
    if (above != scanned.end()) {
      plant(low, **above, "planted_back_edge", " (a later layer)");
      // Two siblings can share the same layer above, and both files land in its folder; the two
      // names in the file name keep one from overwriting the other.
      plant(**above, low, "planted_edge_down_from_" + (*above)->name + "_to_" + low.name, nullptr);
    }
    if (i + 1 < scanned.size() && scanned[i + 1]->rank == low.rank)
      plant(low, *scanned[i + 1], "planted_sibling_edge", " (a sibling of the same rank)");
  }

  std::vector<std::string> got;
  for (const auto& v : check_tree(copy.path(), rules, allowed.allowances)) got.push_back(describe(v));
  // `want` is in planting order and `got` in path order, so both are sorted. A violation already
  // in the tree, or an allowance that excuses nothing, is then an extra entry and fails the test.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(LayerCheck, HeaderClasses) {
  // The rows with an empty class are near misses: a leading Q alone does not make a Qt header, nor
  // does the linux/ folder alone make a desktop one.
  const std::pair<const char*, const char*> cases[] = {
      {"QString", "Qt"},
      {"QtWebEngineWidgets/QWebEngineView", "Qt"},
      {"QtCore/qglobal.h", "Qt"},
      {"QObject.h", "Qt"},
      {"X11/Xlib.h", "desktop"},
      {"xcb/res.h", "desktop"},
      {"pulse/pulseaudio.h", "desktop"},
      {"atspi/atspi-constants.h", "desktop"},
      {"gio/gio.h", "desktop"},
      {"linux/videodev2.h", "desktop"},
      {"Quirk", ""},
      {"queue", ""},
      {"api/scoped_refptr.h", ""},
      {"linux/input.h", ""},
      {"boost/asio.hpp", ""},
  };
  for (const auto& [include, want] : cases) EXPECT_EQ(header_class(include), want) << include;
}

TEST(LayerCheck, LongestFolderDecidesTheLayer) {
  // The inner folder is written with a trailing slash, which must not hinder the match.
  // "src/innermost" shares its letters but is another folder, so it falls back to "src".
  auto parsed = parse_rules("scan src\nlayer 1 base src\nlayer 2 inner src/inner/\n");
  ASSERT_TRUE(parsed.errors.empty());
  EXPECT_EQ(layer_of(parsed.rules, "src/inner/x.hpp")->name, "inner");
  EXPECT_EQ(layer_of(parsed.rules, "src/innermost/x.hpp")->name, "base");
  EXPECT_EQ(layer_of(parsed.rules, "other/x.hpp"), nullptr);
}

TEST(LayerCheck, MalformedRulesAreRefusedWithTheirLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"scan src\nlayer x base src/base\n", "line 2: the rank \"x\" is not a number"},
      {"scan src\nlayer 1 base\n", "line 2: a layer needs a rank, a name and at least one folder"},
      {"scan src\nlayer 1 a src/a\nlayer 2 a src/b\n", "line 3: the layer \"a\" is named twice"},
      {"scan src\nlayer 1 a src/a\nlayer 2 b src/a/\n", "line 3: the folder \"src/a\" belongs to two layers"},
      {"scan src\nlayer 1 a src/a\nqt shell\n", "line 3: no layer is named \"shell\""},
      {"layer 1 a src/a\n", "no folder to scan"},
      {"scan src\nlayers 1 a src/a\n", "line 2: unknown keyword \"layers\""},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = parse_rules(text);
    // Each text holds a single fault, so a second error would mean the parser reported a follow-on
    // of the first.
    ASSERT_EQ(parsed.errors.size(), 1u) << text;
    EXPECT_EQ(parsed.errors[0], want);
  }
  EXPECT_EQ(parse_allowances("# why\nsrc/a\n").errors,
            std::vector<std::string>{"line 2: an allowance is two paths, the includer and the included"});
}

}  // namespace
}  // namespace tavix::layer_check
