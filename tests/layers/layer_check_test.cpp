/*
 * Checks the include-layer checker on a fixture tree and on short inline texts. The tree test
 * parses rules and allowances, feeds both to check_tree and compares the described violations as
 * one ordered list, so wording, line numbers and order are all pinned. The remaining tests call
 * header_class, layer_of and the parsers directly. Parsers return their errors beside the parsed
 * result, so errors are checked before the rules are used.
 */
#include "layer_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tavix::layer_check {
namespace {

// A file that cannot be opened yields empty text, not a failure here.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::filesystem::path kFixture = TAVIX_LAYER_FIXTURE_DIR;

// The fixture holds one of each fault next to includes that are fine: a
// relative include, a "../" include, an engine header that is not in the
// tree, Qt in the one layer allowed it, an excused edge.
TEST(LayerCheck, ReportsEveryFaultOfTheFixtureTreeAndNothingElse) {
  auto rules = parse_rules(read(kFixture / "layers.txt"));
  auto allowed = parse_allowances(read(kFixture / "allowed.txt"));
  ASSERT_TRUE(rules.errors.empty());
  ASSERT_TRUE(allowed.errors.empty());

  // An allowance that excuses nothing counts as a violation too; it comes after the source faults,
  // with its own line in allowed.txt.
  std::vector<std::string> got;
  for (const auto& v : check_tree(kFixture, rules.rules, allowed.allowances)) got.push_back(describe(v));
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

// The last rows are near misses: a leading Q does not make a Qt header, and linux/input.h shares
// its folder with the desktop header linux/videodev2.h.
TEST(LayerCheck, HeaderClasses) {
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
  auto parsed = parse_rules("scan src\nlayer 1 base src\nlayer 2 inner src/inner/\n");
  ASSERT_TRUE(parsed.errors.empty());
  EXPECT_EQ(layer_of(parsed.rules, "src/inner/x.hpp")->name, "inner");
  // As plain text "src/innermost" starts with "src/inner", but folders match by whole path
  // components, so only "src" fits.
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
  // Each text holds one fault and must give exactly one error. Lines count from 1, and "src/a/"
  // names the same folder as "src/a".
  for (const auto& [text, want] : cases) {
    auto parsed = parse_rules(text);
    ASSERT_EQ(parsed.errors.size(), 1u) << text;
    EXPECT_EQ(parsed.errors[0], want);
  }
  EXPECT_EQ(parse_allowances("# why\nsrc/a\n").errors,
            std::vector<std::string>{"line 2: an allowance is two paths, the includer and the included"});
}

}  // namespace
}  // namespace tavix::layer_check
