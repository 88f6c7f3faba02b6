// The page engine's switches: the user's QTWEBENGINE_CHROMIUM_FLAGS and the
// windows' own, merged so that the engine, which reads only the last switch
// of a name, still sees every feature either side listed.

#include <gtest/gtest.h>

#include "shell/desktop_shell.hpp"

namespace tavix::shell {
namespace {

TEST(EngineSwitches, FeatureListsOfBothSidesBecomeOneSwitchEach) {
  const std::string ours =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu";
  struct Case {
    const char* what;
    const char* given;
    std::string want;
  };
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
  };
  for (const auto& c : cases) EXPECT_EQ(merge_engine_switches(c.given, ours), c.want) << c.what;
}

}  // namespace
}  // namespace tavix::shell
