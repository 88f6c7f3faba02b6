// Two real tavix processes in one room, each under its own X server with
// openbox, through the backend stand-in and the test media server, each
// sharing one test-client window with the other. What each one's
// diagnostics report is that live room, read the way the user and the
// outside services would: the event journal and the network snapshot over
// the commands, the network window's page as it renders once opened from
// the meeting page, the analytics stand-in's received events (the usage
// statistics switched on in Settings), and the process's own log.

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "tavix_test/precondition.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/telemetry/crash_reports/stand_in.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// A key of the shape the analytics client takes (the build's vendor prefix).
constexpr const char* kAnalyticsKey = "phc_tavixe2etelemetry0000000000000000000000000";

class MeetingDiagnostics : public TwoDesktopTest<MeetingDiagnostics> {
 protected:
  void SetUp() override {
    prepare_desktops(false, false);
    if (IsSkipped() || HasFatalFailure()) return;
    analytics_ = std::make_unique<StandIn>("analytics");
    ASSERT_TRUE(analytics_->ok()) << analytics_->error();
    // Viv's usage events go to the stand-in.
    viv_.extra_env = {"TAVIX_POSTHOG_HOST=" + analytics_->origin(), std::string("TAVIX_POSTHOG_KEY=") + kAnalyticsKey};
    start_members(*viewer_display_, 1, *sharer_display_, 2);
  }

  // A test-client window on `display`, shared by `member`; its token.
  std::optional<std::uint32_t> share_window_on(Xvfb& display, TavixMember& member, const std::string& title,
                                               std::unique_ptr<XTestClient>& window) {
    ::setenv("DISPLAY", display.display().c_str(), 1);
    window = std::make_unique<XTestClient>(640, 480, 100, 100, title);
    if (!window->ok()) return std::nullopt;
    auto token = member.token_of(title);
    if (!token) return std::nullopt;
    if (auto shared = member.share_from_picker(*token); !shared) {
      ADD_FAILURE() << "the picker's share: " << shared.error() << member.report();
      return std::nullopt;
    }
    return token;
  }

  std::unique_ptr<StandIn> analytics_;
};

// The other side's window track in a snapshot, once media flows on it.
const json::Json* flowing_track_from(const json::Json& snapshot, const std::string& owner) {
  for (const auto& t : snapshot.value("tracks", json::Json::array())) {
    if (t.value("direction", "") != "recv" || t.value("ownerIdentity", json::Json()) != owner) continue;
    if (t.value("framesDecoded", 0) > 0 && t.value("actualKbps", 0.0) > 0) return &t;
  }
  return nullptr;
}

bool lists_quality_of(const json::Json& snapshot, const std::string& identity) {
  for (const auto& q : snapshot.value("quality", json::Json::array()))
    if (q.value("identity", "") == identity) return true;
  return false;
}

bool journal_has(const json::Json& journal, const std::string& category, const std::string& message) {
  for (const auto& e : journal)
    if (e.value("category", "") == category && e.value("message", "") == message) return true;
  return false;
}

// What the cockpit page shows: its quality chips, the rows of its media
// table (cell texts) and its event log lines.
constexpr const char* kCockpitView = R"JS((() => ({
  chips: [...document.querySelectorAll('.chips .chip:not(.filter)')].map((c) => c.textContent.trim()),
  rows: [...document.querySelectorAll('table tbody tr')].map((r) => [...r.cells].map((c) => c.textContent.trim())),
  journal: [...document.querySelectorAll('ol.journal li')].map((l) => l.textContent.trim()),
}))())JS";

TEST_F(MeetingDiagnostics, EachSideSeesTheLiveRoomAndTheMeetingEndCountsItsReconnects) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(viv_.toggle_usage_statistics_in_settings(true));

  std::unique_ptr<XTestClient> ann_window, viv_window;
  const auto ann_token = share_window_on(*sharer_display_, ann_, "Ann's figures", ann_window);
  ASSERT_TRUE(ann_token) << ann_.report();
  const auto viv_token = share_window_on(*viewer_display_, viv_, "Viv's notes", viv_window);
  ASSERT_TRUE(viv_token) << viv_.report();

  struct Side {
    TavixMember* me;
    std::string other_identity;
    const char* other_name;
    std::uint32_t other_token;
  };
  for (const Side& side :
       {Side{&viv_, ann_.identity, "Ann", *ann_token}, Side{&ann_, viv_.identity, "Viv", *viv_token}}) {
    SCOPED_TRACE(side.other_name);
    TavixMember& me = *side.me;
    // The snapshot: the room, the other's quality, the other's track with
    // frames decoded and bits arriving.
    json::Json snapshot;
    EXPECT_TRUE(eventually(
        [&] {
          // Reads of what the core reports, beside what the network window draws of it.
          auto s = me.invoke("get_network_snapshot", json::Json::object());
          if (!s) return false;
          snapshot = *s;
          return snapshot.value("connected", false) && lists_quality_of(snapshot, side.other_identity) &&
                 flowing_track_from(snapshot, side.other_identity) != nullptr;
        },
        45s))
        << snapshot.dump() << me.report();
    EXPECT_EQ(snapshot.value("roomName", json::Json()),
              json::Json(me.invoke("current_room", json::Json::object()).value_or(json::Json())));
    // The journal: the join, and the other's share arriving (a read, as above).
    auto journal = me.invoke("get_event_journal", json::Json::object());
    ASSERT_TRUE(journal) << journal.error();
    const std::string receiving = "Receiving window " + std::to_string(side.other_token) + " share from " +
                                  side.other_name;
    EXPECT_TRUE(journal_has(*journal, "shares", receiving)) << journal->dump();

    // The cockpit window renders the same room.
    auto cockpit = me.open_network_window_from_meeting_page();
    ASSERT_NE(cockpit, nullptr) << me.report();
    json::Json view;
    EXPECT_TRUE(eventually(
        [&] {
          auto v = cockpit->evaluate(kCockpitView, 5000);
          if (!v) return false;
          view = *v;
          bool chip = false, row = false, line = false;
          for (const auto& c : view["chips"])
            chip |= c.get<std::string>().rfind(std::string(side.other_identity) + ":", 0) == 0;
          for (const auto& r : view["rows"]) {
            if (r.size() < 10 || r[1] != "recv") continue;
            if (r[0].get<std::string>().find(std::string("(") + side.other_identity + ")") == std::string::npos)
              continue;
            std::smatch m;
            const std::string frames = r[9].get<std::string>();
            row |= std::regex_search(frames, m, std::regex(R"(^(\d+) dec)")) && std::stoul(m[1]) > 0;
          }
          for (const auto& l : view["journal"]) line |= l.get<std::string>().find(receiving) != std::string::npos;
          return chip && row && line;
        },
        30s))
        << view.dump() << me.report();
  }
  // Viv saw Ann arrive (a read of her journal, as above).
  auto viv_journal = viv_.invoke("get_event_journal", json::Json::object());
  ASSERT_TRUE(viv_journal);
  EXPECT_TRUE(journal_has(*viv_journal, "presence", "Ann joined")) << viv_journal->dump();

  // A dropped signal connection: Viv's client resumes, and counts it.
  ASSERT_EQ(servers_.sfu().admin("drop-signal", {{"identity", viv_.identity}}), 200);
  json::Json snapshot;
  EXPECT_TRUE(eventually(
      [&] {
        // Reads, as above.
        auto journal = viv_.invoke("get_event_journal", json::Json::object());
        auto s = viv_.invoke("get_network_snapshot", json::Json::object());
        if (!journal || !s) return false;
        snapshot = *s;
        return journal_has(*journal, "connection", "Reconnected") && snapshot.value("reconnectCount", 0) >= 1 &&
               snapshot.value("connected", false);
      },
      40s))
      << snapshot.dump() << viv_.report();

  // The memory curve, once a minute of polls: the process's own figures.
  ASSERT_TRUE(wait_for_log(viv_.log, "diagnostics: memory curve -- ", 120s)) << viv_.report();
  EXPECT_TRUE(std::regex_search(
      viv_.report(), std::regex(R"(diagnostics: memory curve -- phys_footprint_mb=[1-9]\d* live_pixel_buffers=n/a )"
                                R"(os_pressure_level=unknown fd_open=[1-9]\d* fd_soft_limit=unknown)")))
      << viv_.report();
  bool footprint = false;
  for (const auto& sample : snapshot.value("history", json::Json::array()))
    footprint |= sample.value("physFootprintMb", json::Json()).is_number_unsigned() &&
                 sample["physFootprintMb"].get<std::uint64_t>() > 0;
  EXPECT_TRUE(footprint) << snapshot.value("history", json::Json::array()).dump();

  // The test dropped Viv's signal connection once: her journal, her
  // snapshot and the meeting record that leaving ends each count that one
  // reconnection, and no other (reads, as above).
  auto before_leaving = viv_.invoke("get_event_journal", json::Json::object());
  ASSERT_TRUE(before_leaving);
  int reconnecting = 0, reconnected = 0;
  for (const auto& e : *before_leaving) {
    if (e.value("category", "") != "connection") continue;
    reconnecting += e.value("message", "") == "Reconnecting\xE2\x80\xA6";
    reconnected += e.value("message", "") == "Reconnected";
  }
  EXPECT_EQ(reconnecting, 1) << before_leaving->dump();
  EXPECT_EQ(reconnected, 1) << before_leaving->dump();
  auto counted = viv_.invoke("get_network_snapshot", json::Json::object());
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->value("reconnectCount", -1), 1) << counted->dump();
  ASSERT_TRUE(viv_.leave());
  json::Json left;
  std::vector<json::Json> reconnects;
  EXPECT_TRUE(eventually(
      [&] {
        reconnects.clear();
        for (const auto& entry : analytics_->stored()) {
          const auto& body = entry["body"];
          if (body.value("event", "") == "meeting_left") left = body;
          if (body.value("event", "") == "reconnect") reconnects.push_back(body);
        }
        return !left.is_null() && !reconnects.empty();
      },
      20s))
      << analytics_->stored().dump() << viv_.report();
  EXPECT_EQ(left["properties"].value("reconnect_count_bucket", ""), "1") << left.dump();
  ASSERT_EQ(reconnects.size(), 1u) << analytics_->stored().dump();
  EXPECT_EQ(reconnects[0]["properties"].value("outcome", ""), "recovered") << reconnects[0].dump();
}

}  // namespace
}  // namespace tavix::test
