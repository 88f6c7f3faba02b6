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
constexpr Named kTypedTag{"typed-e2e", "Ann \u00b7 arm-e2", "Ann \u00b7 arm-e2", ""};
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
// controller sends it, naming the share instance Ann announces.
std::string control_request(room_model::test::Joined& joined, const std::string& identity, std::uint32_t window) {
  remote_control_core::RemoteControlMessage m;
  m.v = 1;
  m.kind = remote_control_core::RemoteControlType::request;
  m.target_user_id = ann_identity();
  m.controller_id = identity;
  m.window_id = window;
  m.seq = 1;
  m.target_kind = remote_control_core::RemoteControlTargetKind::window;
  m.controller_capabilities = remote_control_core::controller_capabilities(
      remote_control_core::RemoteControlTargetKind::window);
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

void publish(room_model::test::Joined& who, const char* topic, std::string payload) {
  (void)room_model::test::block_result(who.room.publish_data(
      room_model::DataPacket{std::move(payload), topic, room_model::DataPacketKind::Reliable, {}}));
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

// Ann shares her recording client. The four join, speak in the chat and
// point at her window; two of them ask her for control. Her gallery, chat,
// pointer labels and consent card draw each name as it is stored, with a
// tag for the lookalikes of her own and none for the override, which draws
// nothing of its own, or for the name typed like a told-apart one; and the
// consent card's sentence reads in its own order.
TEST_F(HostileNames, NamesAreDrawnAsTheyAreComparedInTheGalleryChatPointerLabelsAndConsentCard) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  std::uint32_t window = 0;
  share_focused_client(client, window);
  if (HasFatalFailure()) return;
  const auto room = meeting_room();
  std::map<std::string, room_model::test::Joined> joined;
  for (const auto& who : kEveryone)
    joined.emplace(who.identity, room_model::test::join(sfu_, who.identity, room, room_model::test::test_options(),
                                                        nlohmann::json::object(), who.name));

  for (const auto& who : kEveryone) {
    // The name drawn on the tile, not its hidden copy that is measured.
    const std::string tile = "[data-tile-key=" + json::Json(who.identity).dump() + "] :is(.centre-name, .name-chip)";
    EXPECT_EQ(name_at(*ann_.page, tile, expected(who)), expected(who)) << "gallery, " << who.identity << ann_.report();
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
    EXPECT_TRUE(eventually(
        [&] {
          auto v = consent->evaluate("!document.querySelector('#consent-title')");
          return v && *v == true;
        },
        15s))
        << "the card stayed after the deny";
  }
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
  if (!display.ok()) TAVIX_PRECONDITION_MISSING("no X server: " + display.error());
  TavixMember viv;
  viv.launch(display.display(), backend_->url());
  if (HasFatalFailure()) return;
  viv.join("Viv", 1);
  if (HasFatalFailure()) return;
  auto mallory = room_model::test::join(sfu_, "mallory", meeting_room(), room_model::test::test_options(),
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
