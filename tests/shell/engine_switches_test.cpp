// The page engine's switches: the user's QTWEBENGINE_CHROMIUM_FLAGS and the
// windows' own, merged so that the engine, which reads only the last switch
// of a name, still sees every feature either side listed.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop_shell.hpp"

namespace tavix::shell {
namespace {

// Both readers of a switch string, the merge and the debugging-port check,
// cut it into words here, so a switch one of them sees the other sees too.
TEST(EngineSwitches, WordsAreTheRunsBetweenWhiteSpace) {
  struct Case {
    const char* what;
    // The words come back as views into this text, so the case owns the string and keeps it alive
    // through the comparison.
    std::string switches;
    std::vector<std::string_view> words;
  };
  // Space, tab, line feed, carriage return, vertical tab and form feed all part words, and a run
  // of them parts only once, so no empty word appears. Nothing is unquoted, sorted or dropped at
  // this stage; what a repeated switch means is left to the callers.
  const Case cases[] = {
      {"an empty string", "", {}},
      {"white space alone", " \t\n ", {}},
      {"several spaces", "--a   --b=1    --c", {"--a", "--b=1", "--c"}},
      {"tabs and line ends", "--a\t--b\r\n--c\v--d\f--e", {"--a", "--b", "--c", "--d", "--e"}},
      {"white space around", "  \t--a --b\n", {"--a", "--b"}},
      {"a switch given twice stays twice, in its order",
       "--use-gl=egl --use-gl=angle",
       {"--use-gl=egl", "--use-gl=angle"}},
      {"a quote is an ordinary character", "--user-agent=\"a  b\" --x", {"--user-agent=\"a", "b\"", "--x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_switch_words(c.switches), c.words) << c.what;
}

TEST(EngineSwitches, FeatureListsOfBothSidesBecomeOneSwitchEach) {
  // One feature list and two plain switches, so the cases can show the joining of lists and the
  // order of the rest in one result.
  const std::string ours =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu";
  struct Case {
    const char* what;
    const char* given;
    std::string want;
  };
  // Lists of one switch name are joined at the place of the user's first, the user's names ahead
  // of ours and each name once. A,msPdfOOUI with ours gives
  // A,msPdfOOUI,msWebOOUI,msSmartScreenProtection: the shared name keeps the user's place. "A,,A"
  // and a later "B," fold into A,B before ours follow. With no such list from the user, ours
  // stands after the user's switches.
  const Case cases[] = {
      {"no switches of the user's", "", ours},
      {"the user's feature is kept beside ours", "--disable-features=WebRtcHideLocalIpsWithMdns",
       "--disable-features=WebRtcHideLocalIpsWithMdns,msWebOOUI,msPdfOOUI,msSmartScreenProtection "
       "--ignore-gpu-blocklist --enable-gpu"},
      {"other switches keep their order, the user's first",
       "  --use-fake-device-for-media-stream   --disable-features=A,msPdfOOUI --enable-features=B ",
       "--use-fake-device-for-media-stream --disable-features=A,msPdfOOUI,msWebOOUI,msSmartScreenProtection "
       "--enable-features=B --ignore-gpu-blocklist --enable-gpu"},
      {"repeated and empty names are dropped", "--disable-features=A,,A --disable-features=B,",
       "--disable-features=A,B,msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu"},
      {"an empty list switch disappears", "--enable-blink-features= --disable-gpu",
       "--disable-gpu --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist "
       "--enable-gpu"},
      {"tabs and line ends part the user's switches", "--disable-gpu\t--disable-features=A\n--x",
       "--disable-gpu --disable-features=A,msWebOOUI,msPdfOOUI,msSmartScreenProtection --x --ignore-gpu-blocklist "
       "--enable-gpu"},
      {"a switch given twice keeps both, so the later still wins", "--use-gl=egl  --use-gl=angle",
       "--use-gl=egl --use-gl=angle --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
       "--ignore-gpu-blocklist --enable-gpu"},
      {"white space alone", " \t ", ours},
  };
  // The whole text is compared, so the order of the switches and the single spaces between them
  // are part of the result.
  for (const auto& c : cases) EXPECT_EQ(merge_engine_switches(c.given, ours), c.want) << c.what;
}

// The bridge-check page, which can call every command, is served only while
// a remote debugger can attach: through Qt's switch, or the engine's own
// switch among the engine's switches or the launch's arguments.
TEST(RemoteDebuggingSwitch, OnlyADebuggingPortThroughOneOfTheEnginesDoorsTurnsItOn) {
  struct Case {
    const char* what;
    // Null means that the switch is not set at all, which is a different input from an empty text,
    // though both leave debugging off.
    const char* qt_switch;
    const char* engine_switches;
    // The first entry is the program's name and is passed over, so a case puts "tavix" there; the
    // one that puts the switch there instead shows that it does not count.
    std::vector<std::string> args;
    bool on;
  };
  // A word counts when its name is exactly remote-debugging-port after one or two dashes and a
  // value follows; "0" is a value, an empty text is not. Within one list the last occurrence
  // decides, even when it turns debugging off: "=9222" followed by "=" gives false. A bare "--"
  // ends the switches in both lists. The name must begin the word, so a link that merely contains
  // it does not match.
  const Case cases[] = {
      {"no switch anywhere", nullptr, "", {"tavix"}, false},
      {"Qt's switch", "127.0.0.1:9222", "", {"tavix"}, true},
      {"Qt's switch set empty, which Qt ignores", "", "", {"tavix"}, false},
      {"the engine's switch among its switches", nullptr, "--enable-gpu --remote-debugging-port=9222", {"tavix"}, true},
      {"the engine's switch with one dash", nullptr, "-remote-debugging-port=9222", {"tavix"}, true},
      {"the engine's switch without a port",
       nullptr,
       "--remote-debugging-port= --remote-debugging-port",
       {"tavix", "--remote-debugging-port="},
       false},
      {"another switch of a longer name",
       nullptr,
       "--remote-debugging-port-x=1 --remote-debugging-address=0.0.0.0",
       {"tavix"},
       false},
      {"the engine's switch among the launch's arguments", nullptr, "", {"tavix", "--remote-debugging-port=0"}, true},
      {"the program's own name is no switch", nullptr, "", {"--remote-debugging-port=9222"}, false},
      {"an argument after the end of the switches",
       nullptr,
       "",
       {"tavix", "--", "--remote-debugging-port=9222"},
       false},
      {"a deep link that holds the text", nullptr, "", {"tavix", "tavix://join/x?--remote-debugging-port=1"}, false},
      {"port 0, which lets the engine pick one", nullptr, "--remote-debugging-port=0", {"tavix"}, true},
      {"the switch after a tab", nullptr, "--enable-gpu\t--remote-debugging-port=9222", {"tavix"}, true},
      {"the switch after several spaces and a line end",
       nullptr,
       "--enable-gpu   \n--remote-debugging-port=9222",
       {"tavix"},
       true},
      {"given twice, the later without a port wins",
       nullptr,
       "--remote-debugging-port=9222 --remote-debugging-port=",
       {"tavix"},
       false},
      {"given twice, the later with a port wins",
       nullptr,
       "--remote-debugging-port= --remote-debugging-port=9222",
       {"tavix"},
       true},
      {"given twice among the arguments, the later wins",
       nullptr,
       "",
       {"tavix", "--remote-debugging-port=9222", "--remote-debugging-port"},
       false},
      {"after the end of the engine's switches", nullptr, "-- --remote-debugging-port=9222", {"tavix"}, false},
  };
  // The launch's arguments go in as separate entries and the engine's switches as one text, which
  // still has to be cut into words.
  for (const auto& c : cases) EXPECT_EQ(remote_debugging_on(c.qt_switch, c.engine_switches, c.args), c.on) << c.what;
}

}  // namespace
}  // namespace tavix::shell
