// A plug-in installed from the signed registry, end to end. Two real tavix
// processes (the test-only executable, whose build names the registry
// stand-in at a fixed address in this test's private network namespace),
// each on its own X server with openbox, meet through the backend stand-in
// and the test media server. Ann opens Settings, presses Install on the
// registry's plug-in, reads its consent panel and installs it; nothing is
// downloaded before she confirms. In the meeting her page loads it beside
// the built-in plug-ins and advertises it in her metadata, which Viv's core
// holds in its plug-in state snapshot. Viv's Reactions picker, pressed with
// the mouse, floats her emoji over Ann's meeting; "/timer 5s" typed in
// Ann's chat composer posts its start and, five seconds on, its end in both
// chats. A refused install keeps its consent panel open for the next try.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "plugins/store.hpp"
#include "registry_double.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kPluginId = "example.hello";
constexpr const char* kPluginName = "Hello";

// The registry's plug-in: meeting-scoped, asking to see who is in the
// meeting and to show notices; its code writes one line into the host log.
std::string hello_bundle() {
  Json manifest = {{"manifestVersion", 1},
                   {"id", kPluginId},
                   {"name", kPluginName},
                   {"version", "1.0.0"},
                   {"description", "Says hello in the log."},
                   {"apiVersion", 1},
                   {"minHostVersion", "0.9.0"},
                   {"scope", "meeting"},
                   {"entry", "plugin.js"},
                   {"permissions", {"meeting:read", "ui:toast"}},
                   {"contributes", Json::object()},
                   {"native", nullptr}};
  const std::string code =
      "const definition = { activate(api) { api.log.info('hello from the registry plugin'); } };\n"
      "export default globalThis.__tavixRegister ? globalThis.__tavixRegister(definition) : definition;\n";
  return Json{{"manifest", manifest}, {"files", {{"plugin.js", code}}}}.dump();
}

// Evaluates `expression` in each frame below the page's own (plug-in frames
// have opaque origins, so through an isolated world, which shares the
// frame's document) and returns the values that are not null.
std::vector<Json> in_child_frames(CdpPage& page, const std::string& expression) {
  std::vector<Json> out;
  auto tree = page.call("Page.getFrameTree", Json::object());
  if (!tree || !tree->contains("frameTree")) return out;
  std::vector<std::string> ids;
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (!node.contains("childFrames")) return;
    for (const auto& child : node["childFrames"]) {
      ids.push_back(child["frame"]["id"].get<std::string>());
      walk(child);
    }
  };
  walk((*tree)["frameTree"]);
  for (const auto& id : ids) {
    auto world = page.call("Page.createIsolatedWorld", {{"frameId", id}, {"worldName", "tavix-e2e"}});
    if (!world || !world->contains("executionContextId")) continue;
    auto r = page.call(
        "Runtime.evaluate",
        {{"expression", expression}, {"contextId", (*world)["executionContextId"]}, {"returnByValue", true}});
    if (r && r->contains("result") && (*r)["result"].contains("value") && !(*r)["result"]["value"].is_null())
      out.push_back((*r)["result"]["value"]);
  }
  return out;
}

// Ann (on the sharer's desktop) and Viv (on the viewer's) are driven as
// people would, through their main pages and Ann's Settings window.
class PluginInstallEndToEnd : public TwoDesktopTest<PluginInstallEndToEnd> {
 public:
  static constexpr std::pair<int, int> kSharerSize{1600, 1000};
  static constexpr std::pair<int, int> kViewerSize{1600, 1000};

 protected:
  void SetUp() override {
    host_ = private_netns_host();
    if (host_.empty()) return;  // the test runs itself again inside a namespace
    prepare_desktops(false, false);
    if (IsSkipped() || HasFatalFailure()) return;
    // The address the test-only executable was built with.
    const std::string url = TAVIX_PLUGINS_E2E_REGISTRY_URL;
    const auto colon = url.rfind(':');
    const std::string host = url.substr(std::string("http://").size(), colon - std::string("http://").size());
    registry_.emplace(host, static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1))));
    if (!registry_->error().empty()) TAVIX_PRECONDITION_MISSING(registry_->error());
    ASSERT_EQ(registry_->origin(), url);
    servers_.start(host_);
  }
  // The Settings windows' connections close before their processes end.
  void TearDown() override {
    settings_.clear();
    TwoDesktopTest::TearDown();
  }

  // Publishes a signed index holding the hello plug-in, and its bundle with
  // a signature by `bundle_key`.
  void publish_registry(const std::string& bundle_key = "main") {
    const std::string base = registry_->origin();
    bundle_ = hello_bundle();
    registry_->serve_text("/bundles/hello-1.0.0.json", bundle_);
    registry_->serve_text("/bundles/hello-1.0.0.json.minisig", registry_->sign(bundle_, bundle_key));
    Json version = {{"version", "1.0.0"},
                    {"minHostVersion", "0.9.0"},
                    {"apiVersion", 1},
                    {"permissions", {"meeting:read", "ui:toast"}},
                    {"bundleUrl", base + "/bundles/hello-1.0.0.json"},
                    {"sigUrl", base + "/bundles/hello-1.0.0.json.minisig"},
                    {"sha256", plugins::store::sha256_digest(bundle_)},
                    {"size", bundle_.size()},
                    {"verified", true}};
    Json index = {{"schemaVersion", 1},
                  {"generatedAt", "2026-06-01T00:00:00Z"},
                  {"plugins",
                   {{{"id", kPluginId},
                     {"name", kPluginName},
                     {"description", "Says hello in the log."},
                     {"publisher", "Example"},
                     {"latest", "1.0.0"},
                     {"versions", {version}}}}}};
    const std::string text = index.dump();
    registry_->serve_text("/index.json", text);
    registry_->serve_text("/index.json.minisig",
                          registry_->sign(text, "main", "timestamp:1780000000\tfile:index.json\thashed"));
  }

  bool fetched(const std::string& path) {
    const Json got = registry_->received();
    if (!got.is_array()) return false;
    for (const auto& r : got)
      if (r.value("path", "") == path) return true;
    return false;
  }

  // Starts the member's tavix, onboarded, at the home view.
  void start(TavixMember& m, const Xvfb& display, const std::string& name) {
    m.launch(display.display(), servers_.url());
    if (HasFatalFailure()) return;
    m.onboard(name, "amber");
  }

  // Settings, from the profile menu of the home view.
  void open_settings(TavixMember& m) {
    ASSERT_TRUE(m.click(*m.page, "document.querySelector('button[aria-label=\"User profile\"]')"));
    ASSERT_TRUE(m.shows(*m.page, "document.querySelector('[role=menu]')", 5s));
    ASSERT_TRUE(m.click(*m.page,
                        "[...document.querySelectorAll('[role=menu] button')].find(b => b.textContent.trim() === "
                        "'Settings')"));
    settings_[&m] = m.page_at("settings", 20s);
    ASSERT_NE(settings_[&m], nullptr) << m.report();
  }

  void join(TavixMember& m) {
    join_from_home(*m.page, kMeetingCode, [&] { return m.text() + m.report(); });
  }

  std::string host_;
  std::optional<RegistryDouble> registry_;
  std::string bundle_;
  std::map<const TavixMember*, std::unique_ptr<CdpPage>> settings_;  // each member's Settings window
};

// The registry row of the plug-in in the settings page's Plugins section.
const std::string kRow =
    "[...document.querySelectorAll('[aria-label=\"Registry plugins\"] li')].find(li => "
    "li.querySelector('.name')?.textContent === 'Hello')";
const std::string kInstalledRow =
    "[...document.querySelectorAll('[aria-label=\"Installed plugins\"] li')].find(li => "
    "li.querySelector('.name')?.textContent === 'Hello')";

const std::string kReactButton =
    "document.querySelector('.plugin-cell[data-plugin=\"tavix.reactions\"][data-button=\"react\"] button')";

TEST_F(PluginInstallEndToEnd, AnInstalledPluginRunsInTheMeetingAndTheBuiltInsReachThePeer) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  if (IsSkipped() || HasFatalFailure()) return;
  publish_registry();

  // Ann: Settings lists the registry's plug-in; Install opens its consent
  // panel, and only the panel's own button downloads it.
  start(ann_, *sharer_display_, "Ann");
  if (HasFatalFailure()) return;
  open_settings(ann_);
  if (HasFatalFailure()) return;
  CdpPage& settings = *settings_[&ann_];
  ASSERT_TRUE(ann_.shows(settings, "(" + kRow + ")?.querySelector('button')?.textContent.trim() === 'Install'", 20s))
      << ann_.text(settings) << ann_.report();
  ASSERT_TRUE(ann_.click(settings, "(" + kRow + ").querySelector('button')"));
  ASSERT_TRUE(ann_.shows(settings, "(" + kRow + ").querySelector('.consent')", 5s)) << ann_.text(settings);
  auto consent = settings.evaluate("(" + kRow + ").querySelector('.consent').innerText");
  ASSERT_TRUE(consent && consent->is_string());
  const std::string panel = consent->get<std::string>();
  EXPECT_NE(panel.find("Hello will be able to:"), std::string::npos) << panel;
  EXPECT_NE(panel.find("See who is in the meeting"), std::string::npos) << panel;
  EXPECT_NE(panel.find("Show short notices"), std::string::npos) << panel;
  EXPECT_FALSE(fetched("/bundles/hello-1.0.0.json")) << registry_->received().dump();
  EXPECT_FALSE(std::filesystem::exists(ann_.dir.path() / "home/data/com.tavix.app/plugins/example.hello"));

  ASSERT_TRUE(ann_.click(settings, "[...(" + kRow +
                                       ").querySelectorAll('.consent button')].find(b => b.textContent.trim() === "
                                       "'Install Hello')"));
  ASSERT_TRUE(ann_.shows(settings, "(" + kRow + ").querySelector('.chip')?.textContent === 'Installed'", 20s))
      << ann_.text(settings) << ann_.report();
  EXPECT_TRUE(ann_.shows(settings, "(" + kInstalledRow + ").querySelector('.chip')?.textContent === 'Registry'", 5s))
      << ann_.text(settings);
  EXPECT_TRUE(fetched("/bundles/hello-1.0.0.json")) << registry_->received().dump();
  EXPECT_TRUE(
      wait_for_log(ann_.log, "plugins::registry: installed example.hello@1.0.0 from " + registry_->origin(), 5s))
      << ann_.report();
  const auto stored = ann_.dir.path() / "home/data/com.tavix.app/plugins/example.hello/1.0.0/bundle.json";
  ASSERT_TRUE(std::filesystem::exists(stored)) << ann_.report();
  {
    std::ifstream in(stored, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, bundle_);
  }

  start(viv_, *viewer_display_, "Viv");
  if (HasFatalFailure()) return;

  // Both meet; Ann's page loads the installed plug-in beside the built-ins
  // and runs its code.
  join(ann_);
  if (HasFatalFailure()) return;
  join(viv_);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_for_log(ann_.log, "loaded plugins: tavix.reactions, tavix.timer, example.hello", 20s))
      << ann_.report();
  EXPECT_TRUE(wait_for_log(ann_.log, "[plugin example.hello] hello from the registry plugin", 20s)) << ann_.report();
  EXPECT_TRUE(ann_.shows(
      *ann_.page, "document.querySelector('iframe[data-plugin-id=\"example.hello\"][data-plugin-frame=\"logic\"]')",
      5s));
  EXPECT_TRUE(wait_for_log(viv_.log, "loaded plugins: tavix.reactions, tavix.timer", 20s)) << viv_.report();

  // Ann's metadata carries the advertisement, which Viv's core holds.
  std::optional<Json> seen;
  const bool advertised = eventually(
      [&] {
        // Direct: no page shows what her core holds of others' plug-ins; read through her meeting page.
        auto snapshot = viv_.invoke("plugin_state_snapshot", Json::object(), 10000);
        if (!snapshot || !snapshot->is_array()) return false;
        seen = *snapshot;
        for (const auto& item : *snapshot)
          if (item.value("identity", "") == ann_.identity && item["plugins"].contains(kPluginId))
            return item["plugins"][kPluginId] == Json{{"v", "1.0.0"}, {"src", "registry"}};
        return false;
      },
      20s);
  EXPECT_TRUE(advertised) << (seen ? seen->dump() : "<no snapshot>") << report();

  // Viv opens the Reactions picker from her control bar and clicks an emoji
  // in it; it floats up over Ann's meeting with her name.
  CdpPage& viv_page = *viv_.page;
  ASSERT_TRUE(viv_.shows(viv_page, kReactButton, 10s)) << viv_.text(viv_page);
  ASSERT_TRUE(viv_.click(viv_page, kReactButton));
  const std::string pick =
      "(() => { const b = document.querySelector('button[aria-label=\"React with 🎉\"]'); if (!b) return null;"
      " const r = b.getBoundingClientRect(); return r.width > 0 ? {x: r.x + r.width / 2, y: r.y + r.height / 2} : "
      "null; })()";
  const std::string popover =
      "(() => { const f = document.querySelector('iframe.tavix-plugin-surface-popover'); if (!f) return null;"
      " const r = f.getBoundingClientRect(); return {x: r.x + f.clientLeft, y: r.y + f.clientTop,"
      " settled: !f.getAnimations({subtree: true}).some(a => a.playState === 'running') &&"
      " !f.parentElement?.getAnimations({subtree: true}).some(a => a.playState === 'running')}; })()";
  std::optional<std::pair<double, double>> at;
  ASSERT_TRUE(eventually(
      [&] {
        auto frame = viv_page.evaluate(popover);
        if (!frame || !frame->is_object() || (*frame)["settled"] != true) return false;
        auto inside = in_child_frames(viv_page, pick);
        if (inside.size() != 1) return false;
        at = {(*frame)["x"].get<double>() + inside[0]["x"].get<double>(),
              (*frame)["y"].get<double>() + inside[0]["y"].get<double>()};
        return true;
      },
      10s))
      << viv_.text(viv_page) << viv_.report();
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Json event = {{"type", type}, {"x", at->first}, {"y", at->second}, {"button", "left"}, {"clickCount", 1}};
    if (std::string_view(type) == "mouseMoved") event["button"] = "none";
    ASSERT_TRUE(viv_page.call("Input.dispatchMouseEvent", event));
  }
  const std::string floating =
      "[...document.querySelectorAll('.r')].some(r => r.querySelector('.e')?.textContent === '🎉' &&"
      " r.querySelector('.n')?.textContent === 'Viv') || null";
  EXPECT_TRUE(eventually([&] { return !in_child_frames(*ann_.page, floating).empty(); }, 5s)) << report();

  // Ann types "/timer 5s" in her chat; its start and then its end show in
  // both drawers, the end no sooner than five seconds after the start.
  for (TavixMember* m : {&ann_, &viv_}) {
    m->open_chat();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(ann_.say("/timer 5s"));
  const auto typed = std::chrono::steady_clock::now();  // the countdown started before this
  auto posts_in = [](TavixMember& m) { return m.chat_from("tavix.timer", "data-via"); };
  auto holds = [](const Json& posts, const std::string& text) {
    return std::any_of(posts.begin(), posts.end(), [&](const Json& p) { return p == text; });
  };
  const std::string started = "\u23f1 Timer started: 5 s";
  const std::string ended = "\u23f1 Time's up: 5 s";
  EXPECT_TRUE(eventually([&] { return holds(posts_in(ann_), started) && holds(posts_in(viv_), started); }, 10s))
      << posts_in(ann_).dump() << " " << posts_in(viv_).dump() << ann_.text() << report();
  EXPECT_TRUE(eventually([&] { return holds(posts_in(ann_), ended) && holds(posts_in(viv_), ended); }, 15s))
      << posts_in(ann_).dump() << " " << posts_in(viv_).dump() << report();
  EXPECT_GE(std::chrono::steady_clock::now() - typed, 4900ms);
  // One start and then one end in each chat: the posts reach the other once.
  for (TavixMember* m : {&ann_, &viv_}) EXPECT_EQ(posts_in(*m), Json::array({started, ended}));
}

// A bundle signed by another key is refused: the row shows the core's text,
// the consent panel stays open and nothing is stored; once the registry
// serves the right signature, the same button installs it.
TEST_F(PluginInstallEndToEnd, ARefusedInstallKeepsItsConsentPanelForTheNextTry) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  if (IsSkipped() || HasFatalFailure()) return;
  publish_registry("other");
  start(ann_, *sharer_display_, "Ann");
  if (HasFatalFailure()) return;
  open_settings(ann_);
  if (HasFatalFailure()) return;
  CdpPage& settings = *settings_[&ann_];
  const std::string confirm =
      "[...(" + kRow + ").querySelectorAll('.consent button')].find(b => b.textContent.trim() === 'Install Hello')";
  ASSERT_TRUE(ann_.shows(settings, "(" + kRow + ")?.querySelector('button')?.textContent.trim() === 'Install'", 20s))
      << ann_.text(settings) << ann_.report();
  ASSERT_TRUE(ann_.click(settings, "(" + kRow + ").querySelector('button')"));
  ASSERT_TRUE(ann_.shows(settings, confirm, 5s)) << ann_.text(settings);
  ASSERT_TRUE(ann_.click(settings, confirm));

  ASSERT_TRUE(ann_.shows(settings, "(" + kRow + ").querySelector('p.error')", 20s)) << ann_.text(settings);
  auto error = settings.evaluate("(" + kRow + ").querySelector('p.error').textContent");
  ASSERT_TRUE(error && error->is_string());
  EXPECT_EQ(error->get<std::string>().rfind("bundle signature: signature does not verify: ", 0), 0u) << error->dump();
  EXPECT_TRUE(ann_.shows(settings, "!(" + confirm + ").disabled", 5s)) << ann_.text(settings);
  EXPECT_FALSE(ann_.shows(settings, kInstalledRow, 1s));
  EXPECT_FALSE(std::filesystem::exists(ann_.dir.path() / "home/data/com.tavix.app/plugins/example.hello"));

  registry_->serve_text("/bundles/hello-1.0.0.json.minisig", registry_->sign(bundle_));
  ASSERT_TRUE(ann_.click(settings, confirm));
  EXPECT_TRUE(ann_.shows(settings, "(" + kRow + ").querySelector('.chip')?.textContent === 'Installed'", 20s))
      << ann_.text(settings) << ann_.report();
  EXPECT_TRUE(ann_.shows(settings, kInstalledRow, 5s)) << ann_.text(settings);
  EXPECT_TRUE(
      std::filesystem::exists(ann_.dir.path() / "home/data/com.tavix.app/plugins/example.hello/1.0.0/bundle.json"));
}

}  // namespace
}  // namespace tavix::test
