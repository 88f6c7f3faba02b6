// The camera from end to end: two real tavix executables under one private X
// server with openbox, against the backend stand-in and the test media
// server, with a LiveKit browser participant in Chromium, all inside a
// private network namespace (which the test makes by running itself again
// there). Ann's tavix has the synthetic camera; she turns it on with the
// camera button of her meeting page. The browser receives her camera track
// at the source's 640 × 480 and about 30 fps; Bob's meeting page shows it in
// her tile through its gallery receiver, the bar moving; her own tile shows
// her self-view with the bar. New camera preferences while publishing
// restart the publication under the same track name. Turning it off
// unpublishes at the browser and empties her tile at Bob's.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/browser_peer.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/meeting_client.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/member_sound.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// WebRTC in the engine must show its real addresses inside the namespace.
constexpr const char* kEngineFlags = "QTWEBENGINE_CHROMIUM_FLAGS=--disable-features=WebRtcHideLocalIpsWithMdns";

// The bright bar in the picture of the video element `selector`: its centre
// column and the picture's size, or null while the element shows nothing
// (or no bar on grey).
std::string bar_of(const std::string& selector) {
  return R"js((() => {
    const video = document.querySelector()js" +
         json::dump(json::Json(selector)) + R"js();
    if (!video || video.videoWidth === 0) return null;
    const c = document.createElement('canvas');
    c.width = video.videoWidth;
    c.height = video.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(video, 0, 0);
    const row = g.getImageData(0, c.height >> 1, c.width, 1).data;
    const bright = [];
    let grey = 0;
    for (let x = 0; x < c.width; x++) {
      if (row[x * 4] > 200) bright.push(x);
      else if (row[x * 4] > 90 && row[x * 4] < 170) grey++;
    }
    if (bright.length < c.width / 16 || bright.length > c.width / 5 || grey < c.width / 2) return null;
    return { width: c.width, height: c.height, centre: bright[bright.length >> 1] };
  })())js";
}

struct Client : MeetingClient {
  using MeetingClient::MeetingClient;

  std::string tile_video(const std::string& who) { return ".tile[data-identity=\"" + who + "\"] video"; }

  // The bar's centre columns seen in `selector`'s picture over `limit`, each
  // picture `width` × `height`; stops once `want` different ones were seen.
  std::set<int> bar_positions(const std::string& selector, int width, int height, std::size_t want,
                              std::chrono::milliseconds limit) {
    std::set<int> seen;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (seen.size() < want && std::chrono::steady_clock::now() < until) {
      auto bar = page->evaluate(bar_of(selector), 5000);
      if (bar && bar->is_object() && (*bar)["width"] == width && (*bar)["height"] == height)
        seen.insert((*bar)["centre"].get<int>());
      std::this_thread::sleep_for(120ms);
    }
    return seen;
  }
};

class CameraEndToEnd : public PrivateNetnsMeetingTest {
 protected:
  void start(Client& c, std::vector<std::string> extra) {
    extra.push_back(kEngineFlags);
    c.extra_env = std::move(extra);
    c.launch_onboarded(xvfb_->display(), servers_.url());
  }
};

// The browser's count `key` ("frames" of the element, "decoded" of the
// decoder) of `track` so far, or -1 before any report holding it.
long long count_of(BrowserPeer& web, const std::string& track, const char* key) {
  auto line = web.wait_for(
      [&](const json::Json& l) {
        return l.value("event", "") == "video" && l.value("name", "") == track && l.contains(key) && !l[key].is_null();
      },
      0ms);
  return line ? (*line)[key].get<long long>() : -1;
}

// The element's and the decoder's frame rates of `track` over `span`.
std::pair<double, double> rates_of(BrowserPeer& web, const std::string& track, std::chrono::milliseconds span) {
  const long long shown = count_of(web, track, "frames");
  const long long decoded = count_of(web, track, "decoded");
  const auto at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count();
  return {static_cast<double>(count_of(web, track, "frames") - shown) / seconds,
          static_cast<double>(count_of(web, track, "decoded") - decoded) / seconds};
}

TEST_F(CameraEndToEnd, TheSyntheticCameraReachesTheBrowserAndTheOtherGalleryAndGoesAgain) {
  if (host_.empty()) return tavix::test::rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  Client ann{"Ann", "amber"};
  Client bob{"Bob", "green"};
  start(ann, {"TAVIX_CAMERA_SYNTH_SOURCE=1"});
  if (HasFatalFailure()) return;
  start(bob, {});
  if (HasFatalFailure()) return;
  ann.join_from_home();
  if (HasFatalFailure()) return;
  bob.join_from_home();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(bob.shows("document.querySelector('.tile[data-identity=\"" + ann.identity + "\"]')", 20s))
      << bob.page_text();
  // Bob's page starts its hidden gallery receiver once connected.
  ASSERT_TRUE(wait_for_log(bob.log, "phase=bridge_connected", 30s)) << read_log(bob.log);

  const std::string media_room = media_room_of(ann.identity);
  ASSERT_FALSE(media_room.empty()) << servers_.sfu().state().dump();
  BrowserPeer web(TAVIX_BROWSER_PEER, servers_.sfu().url(), SfuServer::token("web-e2e", media_room));
  ASSERT_TRUE(web.wait_for([](const json::Json& l) { return l.value("event", "") == "connected"; }, 30s)) << web.dump();

  // Ann turns her camera on.
  ann.press("camera");
  if (HasFatalFailure()) return;
  const std::string track = "tavix-camera-" + ann.identity;
  auto first = web.wait_for(
      [&](const json::Json& l) {
        return l.value("event", "") == "video" && l.value("name", "") == track && l.value("width", 0) == 640 &&
               l.value("height", 0) == 480 && l.value("frames", 0) > 0;
      },
      40s);
  ASSERT_TRUE(first) << web.dump() << read_log(ann.log);

  // Bob's gallery tile decodes it, the bar moving; Ann's own tile shows her
  // self-view with the bar.
  auto at_bob = bob.bar_positions(bob.tile_video(ann.identity), 640, 480, 3, 30s);
  EXPECT_GE(at_bob.size(), 3u) << bob.page_text() << read_log(bob.log);
  auto at_ann = ann.bar_positions(ann.tile_video(ann.identity), 640, 480, 3, 20s);
  EXPECT_GE(at_ann.size(), 3u) << ann.page_text() << read_log(ann.log);

  // Bob's receiver measures what it decodes and reports it to his core: the
  // first decode, and after 15 s an interval at the camera's size and about
  // its rate, so the web client decodes inside the shell's own engine.
  EXPECT_TRUE(wait_for_log(bob.log, "phase=first_decode participant=" + ann.identity, 20s)) << read_log(bob.log);
  double gallery_fps = -1;
  const bool interval = eventually(
      [&] {
        const auto text = read_log(bob.log);
        for (auto at = text.find("camera receiver interval"); at != std::string::npos;
             at = text.find("camera receiver interval", at + 1)) {
          const auto line = text.substr(at, text.find('\n', at) - at);
          const auto fps_at = line.find("decoded_fps=");
          if (line.find("participant=" + ann.identity) != std::string::npos &&
              line.find("decoded_dimensions=640x480") != std::string::npos &&
              line.find("stream_state=active") != std::string::npos && fps_at != std::string::npos) {
            gallery_fps = std::atof(line.c_str() + fps_at + std::strlen("decoded_fps="));
            return true;
          }
        }
        return false;
      },
      30s);
  ASSERT_TRUE(interval) << read_log(bob.log);
  std::printf("Bob's gallery decoded %.1f fps over its first interval\n", gallery_fps);
  EXPECT_GT(gallery_fps, 20.0) << read_log(bob.log);

  // About 30 fps at the browser once the stream settled: the decoder's count
  // over 5 s (the element's count is printed beside it).
  {
    const auto [shown, decoded] = rates_of(web, track, 5s);
    std::printf("browser decoded %.1f fps (element %.1f fps) of %s\n", decoded, shown, track.c_str());
    EXPECT_GT(decoded, 20.0) << web.dump();
    EXPECT_LT(decoded, 36.0) << web.dump();
  }

  // New preferences while publishing restart the publication: the browser
  // loses the track and gets one of the same name again.
  const auto seen_before = web.seen();
  // Direct: no page offers it, as Settings greys the camera modes of one that lists none (the synthetic one).
  auto prefs = ann.invoke("set_camera_prefs", {{"width", 1280}, {"height", 720}, {"frameRate", 30}}, 20000);
  ASSERT_TRUE(prefs) << prefs.error() << read_log(ann.log);
  std::printf("set_camera_prefs while publishing: %s\n", prefs->dump().c_str());
  auto gone = web.wait_for([&](const json::Json& l) { return l.value("event", "") == "unsubscribed"; }, 20s);
  ASSERT_TRUE(gone) << web.dump();
  EXPECT_EQ((*gone)["name"], track);
  auto back = web.wait_for(
      [&](const json::Json& l) {
        return l.value("event", "") == "subscribed" && l.value("name", "") == track &&
               l.value("sid", "") != (*gone)["sid"].get<std::string>();
      },
      30s);
  ASSERT_TRUE(back) << web.dump() << read_log(ann.log);
  EXPECT_GT(web.seen(), seen_before);
  EXPECT_GE(bob.bar_positions(bob.tile_video(ann.identity), 640, 480, 2, 30s).size(), 2u) << bob.page_text();

  // Off: the browser loses the track for good and Bob's tile empties.
  ann.press("camera");
  if (HasFatalFailure()) return;
  auto off = web.wait_for(
      [&](const json::Json& l) {
        return l.value("event", "") == "unsubscribed" && l.value("sid", "") == (*back)["sid"].get<std::string>();
      },
      20s);
  EXPECT_TRUE(off) << web.dump();
  EXPECT_TRUE(bob.shows("!document.querySelector(" + json::dump(json::Json(bob.tile_video(ann.identity))) + ")", 20s))
      << bob.page_text();
  EXPECT_TRUE(
      ann.shows("document.querySelector('button[data-control=\"camera\"]').getAttribute('aria-label') === "
                "'Turn camera on'",
                10s))
      << ann.page_text();
}

}  // namespace
}  // namespace tavix::test
