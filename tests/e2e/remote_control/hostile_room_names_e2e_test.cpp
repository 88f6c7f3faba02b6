// Names chosen to be drawn like another's, against Ann's real tavix: one
// with a right-to-left override that would draw "Ann" from "nnA", one of
// Armenian letters and one of Greek capitals that read as "Ann", and one
// typed as a told-apart name. What each view draws is read from the page's
// layout, character by character in the order they stand on the screen,
// with the tag that tells a name apart as the element it is. And a window
// titled like Ann's, shared under her name by someone else: the viewer's
// two headers differ.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "remote_control/protocol/controller.hpp"
#include "remote_control/protocol/message.hpp"
// Xlib's macros come after every other header.
#include "tests/e2e/remote_control/hostile_room_fixture.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using platform::input::InputClient;

// The participants, their names, and the tag each must be drawn with (""
// for none). Ann, the local user, is "Ann".
struct Named {
  const char* identity;
  const char* name;
  const char* drawn;  // in the order it stands on the screen
  const char* tag;
};
constexpr Named kOverride{"rtl-e2e", "\u202ennA", "nnA", ""};
constexpr Named kArmenian{"arm-e2e", "A\u0578\u0578", "A\u0578\u0578", "arm-e2"};
constexpr Named kGreek{"greek-e2e", "\u0391\u039d\u039d", "\u0391\u039d\u039d", "greek-"};
// Typed as the Armenian lookalike's told-apart form, which it draws like: it
// is tagged in turn, so that in a tooltip it reads apart from that form.
constexpr Named kTypedTag{"typed-e2e", "Ann \u00b7 arm-e2", "Ann \u00b7 arm-e2", "typed-"};
constexpr Named kEveryone[] = {kOverride, kArmenian, kGreek, kTypedTag};

// What the element at `selector` draws, as {"name", "tag", "line"}: the
// characters of its name (`.person-name`) and of the whole element ("line",
// tag left out), each in the order of their places on the screen (line by
// line, each from left to right), and the tag element's text (null when there is none); null
// when nothing matches.
std::string drawn_js(const std::string& selector) {
  return R"JS(((sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const order = (root, skip) => {
      const out = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (skip && skip.contains(n)) continue;
        const t = n.textContent;
        for (let i = 0; i < t.length; ) {
          const len = t.codePointAt(i) > 0xffff ? 2 : 1;
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + len);
          const box = r.getBoundingClientRect();
          if (box.width > 0) out.push({ c: t.slice(i, i + len), x: box.left + box.width / 2, y: box.top + box.height / 2 });
          i += len;
        }
      }
      // Line by line from the top, each line from the left.
      out.sort((a, b) => a.y - b.y);
      const lines = [];
      for (const o of out) {
        const last = lines[lines.length - 1];
        if (last && Math.abs(o.y - last[0].y) < 8) last.push(o);
        else lines.push([o]);
      }
      return lines.map((l) => l.sort((a, b) => a.x - b.x).map((o) => o.c).join('')).join('');
    };
    const name = el.querySelector('.person-name');
    const tag = el.querySelector('[data-name-tag]');
    return { name: name ? order(name) : null, tag: tag ? tag.textContent : null, line: order(el, tag) };
  }))JS" +
         std::string("(") + json::Json(selector).dump() + ")";
}

json::Json expected(const Named& who) {
  return {{"name", who.drawn}, {"tag", *who.tag ? json::Json(who.tag) : json::Json()}};
}

// The drawn name and tag at `selector` on `page`, once the name is drawn
// whole and stays so (the gallery fits its names after layout), or the
// last thing read.
json::Json name_at(CdpPage& page, const std::string& selector, const json::Json& want) {
  json::Json got;
  eventually(
      [&] {
        auto v = page.evaluate(drawn_js(selector));
        if (!v || !v->is_object()) return false;
        got = {{"name", (*v)["name"]}, {"tag", (*v)["tag"]}};
        return got == want;
      },
      10s);
  return got;
}

// A control request from `joined` for Ann's `window`, as this build's
// controller sends it, naming the share instance Ann announces; a region
// share is controlled as a display is.
std::string control_request(room::test::Joined& joined, const std::string& identity, std::uint32_t window,
                            remote_control::protocol::RemoteControlTargetKind kind =
                                remote_control::protocol::RemoteControlTargetKind::window) {
  remote_control::protocol::RemoteControlMessage m;
  m.v = 1;
  m.kind = remote_control::protocol::RemoteControlType::request;
  m.target_user_id = ann_identity();
  m.controller_id = identity;
  m.window_id = window;
  m.seq = 1;
  m.target_kind = kind;
  m.controller_capabilities = remote_control::protocol::controller_capabilities(kind);
  const std::string key = std::to_string(window);
  eventually(
      [&] {
        auto remotes = joined.room.remote_participants();
        auto it = remotes.find(ann_identity());
        if (it == remotes.end()) return false;
        auto doc = nlohmann::json::parse(it->second.metadata(), nullptr, false);
        if (doc.is_discarded() || !doc["tavixWindowShareInstances"].contains(key)) return false;
        m.share_instance_id = doc["tavixWindowShareInstances"][key].get<std::string>();
        return true;
      },
      15s);
  return m.serialize();
}

void publish(room::test::Joined& who, const char* topic, std::string payload) {
  (void)room::test::block_result(
      who.room.publish_data(room::DataPacket{std::move(payload), topic, room::DataPacketKind::Reliable, {}}));
}

// Ann's desktop has picom: the sharer's overlay that draws pointers is made
// only on a composited desktop.
class HostileNames : public HostileRoom {
 protected:
  void SetUp() override {
    HostileRoom::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static bool composited = sharer_->start_compositor();
    if (!composited) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  }
};

// The tooltip and the accessible label of `who`'s tile in the gallery, as
// {"title", "muted"} (the label of the mark a muted tile wears, null when
// it wears none): text, where the tag follows the name after " · ".
json::Json tile_texts(CdpPage& page, const Named& who) {
  const std::string tile = "[data-tile-key=" + json::Json(who.identity).dump() + "]";
  json::Json got;
  eventually(
      [&] {
        auto v = page.evaluate(
            "((t) => t && { title: t.querySelector(':is(.centre-name, .name-chip)[title]')?.title ?? "
            "null, muted: t.querySelector('.mic-mark')?.getAttribute('aria-label') ?? null })"
            "(document.querySelector(" +
            json::Json(tile).dump() + "))");
        if (v && v->is_object()) got = *v;
        return got.is_object() && got["title"].is_string();
      },
      10s);
  return got;
}

// Ann shares her recording client. The four join, speak in the chat and
// point at her window; two of them ask her for control. Her gallery, chat,
// pointer labels and consent card draw each name as it is stored, with a
// tag for the lookalikes of her own and for the name typed like a
// told-apart one, none for the override, which draws nothing of its own;
// the consent card's sentence reads in its own order; and where a name is
// only text (a tile's tooltip, its muted mark's label) the typed name does
// not read as the lookalike's told-apart form.
TEST_F(HostileNames, NamesAreDrawnAsTheyAreComparedInTheGalleryChatPointerLabelsAndConsentCard) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  std::uint32_t window = 0;
  share_focused_client(client, window);
  if (HasFatalFailure()) return;
  const auto room = meeting_room();
  std::map<std::string, room::test::Joined> joined;
  for (const auto& who : kEveryone)
    joined.emplace(who.identity, room::test::join(servers_.sfu(), who.identity, room, room::test::test_options(),
                                                  nlohmann::json::object(), who.name));

  for (const auto& who : kEveryone) {
    // The name drawn on the tile, not its hidden copy that is measured.
    const std::string tile = "[data-tile-key=" + json::Json(who.identity).dump() + "] :is(.centre-name, .name-chip)";
    EXPECT_EQ(name_at(*ann_.page, tile, expected(who)), expected(who)) << "gallery, " << who.identity << ann_.report();
  }
  // Both names are set in an isolate (neither is plain ASCII), which draws
  // nothing; the typed one, tagged in turn, reads with a second tag after
  // the one it typed.
  const auto armenian = tile_texts(*ann_.page, kArmenian);
  const auto typed = tile_texts(*ann_.page, kTypedTag);
  EXPECT_EQ(armenian["title"], "\u2066A\u0578\u0578\u2069 \u00b7 arm-e2") << armenian.dump();
  EXPECT_EQ(typed["title"], "\u2066Ann \u00b7 arm-e2\u2069 \u00b7 typed-") << typed.dump();
  for (const auto& texts : {armenian, typed}) {
    if (!texts["muted"].is_null()) {
      EXPECT_EQ(texts["muted"], texts["title"].get<std::string>() + " is muted");
    }
  }

  ann_.open_chat();
  if (HasFatalFailure()) return;
  for (const auto& who : kEveryone)
    publish(joined.at(who.identity), "tavix.chat",
            json::dump(json::Json{{"v", 1},
                                  {"type", "msg"},
                                  {"id", std::string(who.identity) + "-0001"},
                                  {"text", "It's me, Ann"},
                                  {"t", std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()}}));
  for (const auto& who : kEveryone) {
    const std::string line = "aside.chat-drawer li.chat-message[data-sender=" + json::Json(who.identity).dump() +
                             "] .name";
    EXPECT_EQ(name_at(*ann_.page, line, expected(who)), expected(who)) << "chat, " << who.identity << ann_.report();
  }

  auto overlay = ann_.page_at("surface=sharer", 20s);
  ASSERT_NE(overlay, nullptr) << ann_.report();
  for (const Named& who : {kOverride, kArmenian}) {
    const std::string label = "[data-pointer=" + json::Json(who.identity).dump() + "] [data-pointer-name]";
    json::Json got;
    EXPECT_TRUE(eventually(
        [&] {
          publish(joined.at(who.identity), "tavix.telepointer",
                  json::dump(json::Json{{"windowId", window},
                                        {"userId", who.identity},
                                        {"x", 0.5},
                                        {"y", 0.5},
                                        {"visible", true},
                                        {"surfaceOwnerId", ann_identity()}}));
          got = name_at(*overlay, label, expected(who));
          return got == expected(who);
        },
        30s))
        << "pointer label, " << who.identity << ": " << got.dump() << ann_.report();
  }

  for (const Named& who : {kOverride, kArmenian}) {
    publish(joined.at(who.identity), "tavix.remote-control",
            control_request(joined.at(who.identity), who.identity, window));
    auto consent = ann_.page_at("control-consent", 20s);
    ASSERT_NE(consent, nullptr) << ann_.report();
    EXPECT_EQ(name_at(*consent, "#consent-title .requester", expected(who)), expected(who))
        << "consent card, " << who.identity << ann_.report();
    // The sentence as it stands on the screen: the name's characters do
    // not turn the words after it round.
    auto title = consent->evaluate(drawn_js("#consent-title"));
    ASSERT_TRUE(title && title->is_object()) << ann_.report();
    EXPECT_EQ((*title)["line"], std::string(who.drawn) + " wants to control " + kClientTitle) << who.identity;
    EXPECT_TRUE(consent->click("button.deny"));
    EXPECT_TRUE(page_shows(*consent, "!document.querySelector('#consent-title')", 15s))
        << "the card stayed after the deny";
  }
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

// Ann shares a Tavix View region; Mallory, named Ann as Ann is, asks for
// control of it and Ann allows it. The region window's badge names her
// controller apart from herself, in its tooltip and accessible label, and
// still does once the page's renderer died and the shell loaded it again:
// the page is given its controller as the grants stand, not only by the
// events that came before it.
TEST_F(HostileNames, ARegionWindowLoadedAgainNamesItsControllerApartAsBefore) {
  if (IsSkipped() || HasFatalFailure()) return;
  auto opened = ann_.open_region_window_from_meeting_page(144 + 320, 144 + 200);
  ASSERT_TRUE(opened) << opened.error() << ann_.report();
  const std::string label = *opened;
  auto region = ann_.page_at("region-window", 20s);
  ASSERT_NE(region, nullptr) << ann_.report();
  const auto shows = [&](CdpPage& page, const std::string& expression) { return ann_.shows(page, expression, 30s); };
  ASSERT_TRUE(shows(*region, "document.querySelector('main')?.dataset.windowLabel === " + json::Json(label).dump() +
                                 " && document.querySelector('button.share')?.disabled === false"))
      << ann_.report();
  ASSERT_TRUE(region->click("button.share"));
  ASSERT_TRUE(shows(*region, "document.querySelector('button.share')?.getAttribute('aria-pressed') === 'true'"))
      << ann_.report();
  // A read: the share's token is the test's name for it, which no page shows.
  auto ids = ann_.invoke("shared_window_ids", json::Json::object());
  ASSERT_TRUE(ids && ids->is_array() && ids->size() == 1) << (ids ? ids->dump() : ids.error());
  const auto token = (*ids)[0].get<std::uint32_t>();

  auto mallory = room::test::join(servers_.sfu(), "mallory", meeting_room(), room::test::test_options(),
                                  nlohmann::json::object(), "Ann");
  ASSERT_TRUE(ann_.shows(*ann_.page, "!!document.querySelector('[data-tile-key=\"mallory\"]')", 20s)) << ann_.report();
  publish(mallory, "tavix.remote-control",
          control_request(mallory, "mallory", token, remote_control::protocol::RemoteControlTargetKind::display));
  auto consent = ann_.page_at("control-consent", 20s);
  ASSERT_NE(consent, nullptr) << ann_.report();
  ASSERT_TRUE(shows(*consent, "!!document.querySelector('button.allow')")) << ann_.report();
  ASSERT_TRUE(consent->click("button.allow"));

  const std::string badge =
      "((b) => b && [b.getAttribute('aria-label'), b.title])(document.querySelector('.badge[role=status]'))";
  const json::Json want = {"Controlled by Ann \u00b7 mallor", "Controlled by Ann \u00b7 mallor"};
  json::Json got;
  const auto badge_reads = [&](CdpPage& page) {
    return eventually(
        [&] {
          auto v = page.evaluate(badge, 5000);
          if (v) got = *v;
          return got == want;
        },
        20s);
  };
  EXPECT_TRUE(badge_reads(*region)) << got.dump() << ann_.report();

  (void)region->call("Page.crash", json::Json::object(), 2000);
  region.reset();
  ASSERT_TRUE(wait_for_log(ann_.log, "shell: the render process of '" + label + "'", 20s)) << ann_.report();
  ASSERT_TRUE(wait_for_log(ann_.log, "frontend first paint -- window='" + label + "'", 20s, 2)) << ann_.report();
  auto reloaded = ann_.page_at("region-window", 20s);
  ASSERT_NE(reloaded, nullptr) << ann_.report();
  EXPECT_TRUE(badge_reads(*reloaded)) << "the reloaded region window: " << got.dump() << ann_.report();
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

// Mallory, named Ann, shares a window she titled like the recording client
// Ann shares. Viv, with her own tavix, opens both: their headers read the
// same title by the same name, each with a tag of its own.
TEST_F(HostileRoom, AWindowTitledLikeAnnsSharedUnderHerNameIsHeadedApartAtTheViewer) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  std::uint32_t window = 0;
  share_focused_client(client, window);
  if (HasFatalFailure()) return;
  Xvfb display(1280, 800);
  TavixMember viv;
  join_viv(display, viv);
  if (IsSkipped() || HasFatalFailure()) return;
  auto mallory = room::test::join(servers_.sfu(), "mallory", meeting_room(), room::test::test_options(),
                                  {{"canUpdateOwnMetadata", true}}, "Ann");
  WindowHoarder fake(mallory.room);
  ASSERT_EQ(fake.share(7, kClientTitle), "");

  ASSERT_NE(window, 7u) << "two windows of one id";
  const auto header = [&](std::uint32_t id) {
    auto surface = viv.page_at("compositor/surface.html?windowId=" + std::to_string(id) + "&", 60s);
    json::Json got;
    if (!surface) return got;
    eventually(
        [&] {
          auto v = surface->evaluate(R"JS((() => {
            const title = document.querySelector('header .title');
            const tag = title && title.querySelector('.owner [data-name-tag]');
            const name = title && title.querySelector('.owner .person-name');
            return title && name ? { title: title.querySelector('.name').textContent, name: name.textContent, tag: tag ? tag.textContent : null } : null;
          })())JS");
          if (!v || !v->is_object()) return false;
          got = *v;
          // The roster comes after the page: wait for the tag it gives.
          return !got["tag"].is_null();
        },
        20s);
    return got;
  };
  const auto anns = header(window);
  const auto impostors = header(7);
  ASSERT_TRUE(anns.is_object()) << "no header for Ann's window" << viv.report();
  ASSERT_TRUE(impostors.is_object()) << "no header for Mallory's window" << viv.report();
  EXPECT_EQ(anns["title"], impostors["title"]) << "the titles are alike, as Mallory meant";
  EXPECT_EQ(anns["name"], "Ann");
  EXPECT_EQ(impostors["name"], "Ann");
  // The first six characters of her participant id tell her apart.
  EXPECT_EQ(anns["tag"], json::Json(ann_identity().substr(0, 6))) << anns.dump();
  EXPECT_EQ(impostors["tag"], json::Json("mallor")) << impostors.dump();
  fake.leave();
  EXPECT_FALSE(viv.aborted()) << viv.report();
  viv.stop();
}

}  // namespace
}  // namespace tavix::test
