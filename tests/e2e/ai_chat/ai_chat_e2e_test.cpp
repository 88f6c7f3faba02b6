// The assistant end to end: the real tavix Ann, under her own X server with
// openbox and on her own sound server, joins a room through the backend
// stand-in and the test media server, turns AI chat on in Settings past its
// consent step, shares the four-colour test window and starts AI chat on
// it from its hover tab's menu. Her tavix connects to its built-in model
// endpoint, which inside this test's private network and mount namespace
// names the model double on loopback, serving TLS from a test CA that
// OpenSSL trusts through SSL_CERT_FILE. Ann holds Talk in the panel while a tone plays into her
// default microphone. The double receives the setup, the greeting turn, a
// still image a second that decodes to the window's pattern, and the tone as
// 16 kHz chunks inside the turn; it answers with a tone, transcripts and a
// window tool call. The call is refused, the answer shows in the panel's
// transcript and plays on Ann's speaker, and a C++ participant in the room
// hears it in the assistant's voice track, which carries nothing of what
// Ann said.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.hpp"
#include "rtc/bindings/audio_stream.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/test_certificates.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/media/audio/sound_server.hpp"
#include "tests/rtc/native/tone.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/meeting_client.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/support/e2e/track_ear.hpp"

extern char** environ;

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
namespace room_event = room::room_event;

constexpr double kMicHz = 500;    // what Ann says
constexpr double kVoiceHz = 880;  // what the model answers
constexpr const char* kAnswer = "It shows four coloured squares.";
constexpr const char* kHostedPath =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContentConstrained";

// The built-in endpoint's host and port (443 unless the build names one).
std::pair<std::string, int> built_endpoint() {
  const std::string authority = TAVIX_BUILT_MODEL_ENDPOINT;
  const auto colon = authority.find(':');
  if (colon == std::string::npos) return {authority, 443};
  return {authority.substr(0, colon), std::stoi(authority.substr(colon + 1))};
}

// A test CA and a certificate for the endpoint's host, made once per
// process. Empty when openssl could not make them.
std::filesystem::path certificates(const std::string& host) {
  static TempDir dir;
  static const bool made = make_test_certificates(dir.path(), host, "tavix-e2e-ca");
  return made ? dir.path() : std::filesystem::path();
}

// The model double (tests/servers/model) on a fixed loopback port, playing
// `scenario` and recording every client frame.
class ModelDouble {
 public:
  ModelDouble(const std::filesystem::path& certs, int port, const std::vector<std::string>& scenario) {
    {
      std::ofstream out(dir_.path() / "scenario.jsonl");
      for (const auto& l : scenario) out << l << "\n";
    }
    ChildOptions options;
    options.pipe_stdin = true;  // it ends when this process does
    if (!server_.start(TAVIX_MODEL_DOUBLE_DIR,
                       {"src/main.ts", "--cert", (certs / "leaf.pem").string(), "--key", (certs / "leaf.key").string(),
                        "--port", std::to_string(port), "--scenario", (dir_.path() / "scenario.jsonl").string(),
                        "--record", record_path().string()},
                       options))
      return;
    ok_ = server_.announced("LISTENING ", std::chrono::seconds(60)) == std::to_string(port);
  }
  bool ok() const { return ok_; }

  // The client's frames as recorded so far: the first line holds the path
  // and query, each further one a message's text and time.
  std::vector<json::Json> record() const {
    std::vector<json::Json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      auto j = json::Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // The messages the client sent, parsed, with their times in ms.
  std::vector<std::pair<std::int64_t, json::Json>> messages() const {
    std::vector<std::pair<std::int64_t, json::Json>> out;
    for (const auto& r : record()) {
      if (!r.contains("text")) continue;
      auto m = json::Json::parse(r["text"].get<std::string>(), nullptr, false);
      if (!m.is_discarded()) out.emplace_back(r["t"].get<std::int64_t>(), std::move(m));
    }
    return out;
  }
  bool received(const std::string& top, const std::string& inner = "") const {
    for (const auto& [t, m] : messages())
      if (m.contains(top) && (inner.empty() || m[top].contains(inner))) return true;
    return false;
  }
  // The kinds in order, for messages: "realtimeInput.<key>" for realtime ones.
  std::string kinds() const {
    std::string out;
    for (const auto& [t, m] : messages()) {
      if (m.empty()) continue;
      const std::string top = m.begin().key();
      out += std::to_string(t) + " " + (top == "realtimeInput" ? top + "." + m[top].begin().key() : top) + "\n";
    }
    return out;
  }

 private:
  std::filesystem::path record_path() const { return dir_.path() / "record.jsonl"; }
  TempDir dir_;
  NodeStandIn server_;
  bool ok_ = false;
};

// Whether `frequency` stands 30 times above unrelated ones in `pcm`, which
// is loud enough to be more than noise.
bool carries(std::span<const int16_t> pcm, std::uint32_t rate, double frequency) {
  if (pcm.size() < rate / 4) return false;
  double energy = 0;
  for (int16_t s : pcm) energy += double(s) * s;
  if (energy / double(pcm.size()) < 300.0 * 300.0) return false;
  const double at = goertzel(pcm, 1, rate, frequency);
  for (double other : {frequency * 0.7, frequency * 1.4, 3000.0})
    if (at < 30 * goertzel(pcm, 1, rate, other)) return false;
  return true;
}

// A PNG decoded to packed BGRA.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};
std::optional<Image> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  Image out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr) == 0) return std::nullopt;
  return out;
}

class AiChatEndToEnd : public PrivateNetnsMeetingTest {
 protected:
  // The media server stays on the namespace's loopback, beside the model's
  // double.
  AiChatEndToEnd() { media_host_ = "127.0.0.1"; }

  void before_servers() override {
    TAVIX_REQUIRE_SOUND_SERVER();
    if (find_in_path("openssl").empty()) TAVIX_PRECONDITION_MISSING("the openssl binary is not installed");
    certs_ = certificates(built_endpoint().first);
    ASSERT_FALSE(certs_.empty()) << "openssl could not make the test certificates";
    sound_.emplace();
  }

  // Runs this test again where the built-in endpoint's host is loopback.
  void rerun_inside_namespace() {
    const int code = run_current_test_through({TAVIX_MODEL_NAMESPACE_SCRIPT, built_endpoint().first});
    if (code == 77) TAVIX_PRECONDITION_MISSING("no private network and mount namespace can be made here");
    EXPECT_EQ(code, 0) << "the test inside its namespaces failed (its output is above)";
  }

  void start_ann() {
    // The meeting's own microphone and speaker run too, on the same sound
    // server as the assistant's capture and playout: what the microphone
    // records must stay out of the assistant's voice track.
    ann_.extra_env = {"PULSE_SERVER=unix:" + sound_->socket(), "SSL_CERT_FILE=" + (certs_ / "ca.pem").string()};
    ann_.launch(xvfb_->display(), servers_.url());
  }

  static bool shows(CdpPage& on, const std::string& expression, std::chrono::milliseconds limit) {
    return page_shows(on, expression, limit);
  }

  // The first page of Ann's whose address contains `part`.
  std::unique_ptr<CdpPage> page_at(const std::string& part, std::chrono::milliseconds limit) {
    return connect_page_at(ann_.env.debug_port, "", part, limit);
  }

  std::filesystem::path certs_;
  std::optional<SoundServer> sound_;
  TavixMember ann_;
};

TEST_F(AiChatEndToEnd, TalkReachesTheModelAndItsAnswerIsShownPlayedAndHeardInTheRoom) {
  if (host_.empty()) return rerun_inside_namespace();

  // The model: ready, greeting, then after Ann's turn a spoken answer of
  // about six seconds with its transcripts and a tool call it gets refused.
  std::vector<std::string> scenario = {
      R"({"expect":"setup"})",
      R"({"send":{"setupComplete":{}}})",
      R"({"expect":"clientContent"})",
      R"({"send":{"serverContent":{"outputTranscription":{"text":"Hi, I'm ready."},"turnComplete":true}}})",
      R"({"expect":"realtimeInput.activityStart"})",
      R"({"expect":"realtimeInput.activityEnd"})",
      R"({"send":{"serverContent":{"inputTranscription":{"text":"What is in this window?"}}}})",
      R"({"send":{"serverContent":{"outputTranscription":{"text":")" + std::string(kAnswer) + R"("}}}})",
      R"({"send":{"toolCall":{"functionCalls":[{"id":"call-1","name":"window_click","args":{"generation":0,"element_index":0}}]}}})"};
  for (int i = 0; i < 30; ++i) {
    scenario.push_back(R"({"sendTone":{"hz":)" + std::to_string(static_cast<int>(kVoiceHz)) + R"(,"ms":200}})");
    scenario.push_back(R"({"sleep":190})");
  }
  scenario.push_back(R"({"send":{"serverContent":{"turnComplete":true}}})");
  ModelDouble model(certs_, built_endpoint().second, scenario);
  ASSERT_TRUE(model.ok()) << "the model double did not listen on the endpoint's port";

  // Ann's default microphone plays the tone she says.
  ASSERT_EQ(sound_->pactl("set-default-source mic_a"), 0);
  ToneFeed voice(sound_->connection(), "feed_a", kMicHz);
  Ear speaker(sound_->connection(), "speaker.monitor");

  // Right of where the app's main window opens, so that nothing of the app lies beside it, under its hover tab.
  XTestClient window(640, 360, 960, 100, "Four colours");
  ASSERT_TRUE(window.ok());

  start_ann();
  if (HasFatalFailure()) return;
  ann_.join("Ann", 1);
  if (HasFatalFailure()) return;
  std::string media_room;
  ASSERT_TRUE(eventually([&] { return !(media_room = media_room_of(ann_.identity)).empty(); }, 20s))
      << servers_.sfu().state().dump();
  auto bob = room::test::join(servers_.sfu(), "bob-ear", media_room, room::test::test_options(false));

  // AI chat on in Settings, opened from the meeting page: the switch, then
  // its consent step.
  auto settings = ann_.open_settings_from_meeting_page();
  ASSERT_NE(settings, nullptr) << ann_.report();
  const std::string ai_switch = "[data-testid=\"ai-chat-settings\"] input[role=switch]";
  ASSERT_TRUE(shows(*settings, "!document.querySelector('" + ai_switch + "').disabled", 20s)) << ann_.report();
  ASSERT_TRUE(settings->click(ai_switch));
  const std::string consent = "[data-testid=\"ai-chat-settings\"] .consent button.primary";
  ASSERT_TRUE(shows(*settings, "document.querySelector('" + consent + "')", 10s))
      << settings->evaluate("document.body.innerText").value_or(json::Json("?")).dump();
  ASSERT_TRUE(settings->click(consent));
  ASSERT_TRUE(eventually(
      [&] {
        // A read of the setting as the core holds it, beside the switch.
        auto status = ann_.invoke("ai_chat_settings", json::Json::object(), 5000);
        return status && status->value("enabled", false) == true;
      },
      10s))
      << ann_.report();
  EXPECT_TRUE(shows(*settings, "document.querySelector('" + ai_switch + "').checked", 5s));

  // The window shared, the session started on it.
  std::optional<std::uint32_t> token;
  ASSERT_TRUE(eventually(
      [&] {
        // A read: the token is the test's name for the window, which no page shows as text.
        auto list = ann_.invoke("list_shareable_windows", json::Json::object(), 20000);
        if (!list || !list->is_array()) return false;
        for (const auto& w : *list)
          if (w.value("title", json::Json()) == "Four colours") token = w["windowId"].get<std::uint32_t>();
        return token.has_value();
      },
      20s))
      << ann_.report();
  auto shared = ann_.share_from_picker(*token);
  ASSERT_TRUE(shared) << shared.error() << ann_.report();
  auto started = ann_.choose_in_hover_tab_menu(*token, "✦ Start AI chat on this window");
  ASSERT_TRUE(started) << started.error() << ann_.report();
  ASSERT_TRUE(eventually(
      [&] {
        // A read of the session the core holds, which the hover tab's menu shows checked.
        auto active = ann_.invoke("ai_chat_is_active", {{"windowId", *token}}, 5000);
        return active && *active == true;
      },
      20s))
      << ann_.report();

  // The hosted path with the backend's token, the setup first, the greeting.
  const auto first = model.record();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].value("path", ""), kHostedPath);
  EXPECT_EQ(first[0].value("query", "").rfind("?access_token=ai-", 0), 0u) << first[0].dump();
  ASSERT_TRUE(eventually([&] { return model.received("clientContent"); }, 20s)) << model.kinds() << ann_.report();
  const auto opening = model.messages();
  ASSERT_FALSE(opening.empty());
  EXPECT_TRUE(opening[0].second.contains("setup")) << model.kinds();
  // The greeting turn asks for the scripted sentence.
  bool greeted = false;
  for (const auto& [t, m] : opening)
    if (m.contains("clientContent")) greeted = m.dump().find("Hi, I'm ready") != std::string::npos;
  EXPECT_TRUE(greeted) << model.kinds();

  // Bob hears the assistant's voice track once it is in the room.
  const std::string voice_track = "tavix-ai-window-" + std::to_string(*token);
  std::unique_ptr<TrackEar> bob_ear;
  {
    auto published = bob.events.take<room_event::TrackPublished>(
        [&](const auto& e) { return e.publication.name() == voice_track; }, 30s);
    std::optional<room::RemoteTrackPublication> publication;
    if (published) publication = published->publication;
    if (!publication)
      for (const auto& [identity, participant] : bob.room.remote_participants())
        for (const auto& [sid, p] : participant.track_publications())
          if (p.name() == voice_track) publication = p;
    if (!publication) {
      std::string seen;
      for (const auto& [identity, participant] : bob.room.remote_participants()) {
        seen += identity + ":";
        for (const auto& [sid, p] : participant.track_publications()) seen += " " + p.name();
        seen += "\n";
      }
      FAIL() << voice_track << " never reached Bob, who sees\n"
             << seen << "the server holds " << servers_.sfu().state().dump() << ann_.report();
    }
    publication->set_subscribed(true);
    auto subscribed = bob.events.take<room_event::TrackSubscribed>(
        [&](const auto& e) { return e.publication.sid() == publication->sid(); }, 20s);
    ASSERT_TRUE(subscribed.has_value()) << "Bob never subscribed to " << voice_track;
    bob_ear = std::make_unique<TrackEar>(subscribed->track);
  }

  // Her meeting microphone is in the room beside the voice track, so its
  // recording runs while she talks to the assistant.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& [identity, participant] : bob.room.remote_participants())
          for (const auto& [sid, p] : participant.track_publications())
            if (p.name() == "tavix-mic") return true;
        return false;
      },
      20s))
      << "Ann's microphone track never reached the room" << ann_.report();

  // Ann holds Talk in the panel for two seconds: the panel showed itself
  // once the session connected.
  auto panel = page_at("ai-chat-panel", 20s);
  ASSERT_NE(panel, nullptr) << ann_.report();
  ASSERT_TRUE(shows(*panel, "document.visibilityState === 'visible'", 20s)) << ann_.report();
  ASSERT_TRUE(shows(*panel, "!document.querySelector('button.talk').disabled", 20s)) << ann_.report();
  auto box = panel->evaluate(
      "(() => { const r = document.querySelector('button.talk').getBoundingClientRect(); return [r.x + r.width / 2, "
      "r.y + r.height / 2]; })()");
  ASSERT_TRUE(box && box->is_array()) << (box ? box->dump() : box.error());
  auto mouse = [&](const char* type, int buttons) {
    return panel->call("Input.dispatchMouseEvent", {{"type", type},
                                                    {"x", (*box)[0].get<double>()},
                                                    {"y", (*box)[1].get<double>()},
                                                    {"button", std::string(type) == "mouseMoved" ? "none" : "left"},
                                                    {"buttons", buttons},
                                                    {"clickCount", 1}});
  };
  auto where = [&] {
    return panel->evaluate("[screenX, screenY, innerWidth, innerHeight, document.visibilityState].join(' ')")
        .value_or(json::Json("?"))
        .dump();
  };
  for (auto [type, buttons] : {std::pair{"mouseMoved", 0}, std::pair{"mousePressed", 1}}) {
    auto sent = mouse(type, buttons);
    ASSERT_TRUE(sent) << type << ": " << sent.error() << " panel at " << where();
  }
  std::this_thread::sleep_for(2s);
  // What Ann says to the assistant stays out of the room's voice track.
  {
    const auto heard = bob_ear->last(1000);
    EXPECT_GE(heard.size(), 40000u);
    EXPECT_LT(goertzel(heard, 1, 48000, kMicHz), 1e9) << "Ann's words went out in " << voice_track;
  }
  auto released = mouse("mouseReleased", 0);
  ASSERT_TRUE(released) << released.error() << (ann_.app->running() ? " (tavix runs)" : " (tavix ended)")
                        << ann_.report();
  ASSERT_TRUE(eventually([&] { return model.received("realtimeInput", "activityEnd"); }, 10s))
      << model.kinds() << ann_.report();

  // The answer plays on Ann's speaker and in Bob's ear while it lasts.
  bool ann_heard = false, bob_heard = false;
  EXPECT_TRUE(eventually(
      [&] {
        ann_heard = ann_heard || carries(speaker.last(500), 48000, kVoiceHz);
        bob_heard = bob_heard || carries(bob_ear->last(500), 48000, kVoiceHz);
        return ann_heard && bob_heard;
      },
      20s))
      << "Ann's speaker " << (ann_heard ? "played" : "did not play") << " the answer; Bob "
      << (bob_heard ? "heard" : "did not hear") << " it in " << voice_track << ann_.report();

  // The panel shows the greeting and the turn's transcripts, Ann's and the
  // model's.
  for (const char* said : {"Hi, I'm ready.", "What is in this window?", kAnswer})
    EXPECT_TRUE(shows(
        *panel,
        "document.querySelector('[data-testid=\"ai-transcript\"]').innerText.includes(" + json::Json(said).dump() + ")",
        20s))
        << said << " is not in " << panel->evaluate("document.body.innerText").value_or(json::Json("?")).dump();

  // What the double received: Ann's tone as 16 kHz chunks between the
  // turn's start and end, a still image a second of the window's pattern,
  // and the refusal of the tool call.
  ASSERT_TRUE(eventually([&] { return model.received("toolResponse"); }, 10s)) << model.kinds();
  std::vector<int16_t> said;
  bool in_turn = false;
  int chunks = 0, outside = 0;
  std::vector<std::int64_t> image_times;
  std::optional<std::string> last_png;
  std::optional<json::Json> refusal;
  for (const auto& [t, m] : model.messages()) {
    if (m.contains("toolResponse")) refusal = m["toolResponse"];
    if (!m.contains("realtimeInput")) continue;
    const auto& r = m["realtimeInput"];
    if (r.contains("activityStart")) in_turn = true;
    if (r.contains("activityEnd")) in_turn = false;
    if (r.contains("audio")) {
      EXPECT_EQ(r["audio"].value("mimeType", ""), "audio/pcm;rate=16000");
      if (!in_turn) {
        ++outside;
        continue;
      }
      ++chunks;
      const auto pcm = base64_decode(r["audio"].value("data", ""));
      ASSERT_TRUE(pcm.has_value());
      const auto* samples = reinterpret_cast<const int16_t*>(pcm->data());
      said.insert(said.end(), samples, samples + pcm->size() / 2);
    }
    if (r.contains("video")) {
      EXPECT_EQ(r["video"].value("mimeType", ""), "image/png");
      image_times.push_back(t);
      last_png = base64_decode(r["video"].value("data", ""));
    }
  }
  EXPECT_EQ(outside, 0) << "audio went out outside the turn\n" << model.kinds();
  EXPECT_GE(chunks, 10) << model.kinds();
  EXPECT_TRUE(carries(said, 16000, kMicHz)) << said.size() << " samples at 16 kHz do not carry " << kMicHz << " Hz";

  ASSERT_GE(image_times.size(), 3u) << model.kinds();
  // About one a second: never faster, and never stalled. The session starts
  // each image a second after the one before, whose capture and encoding
  // take a few milliseconds to about 150 ms under load, so two images can
  // arrive a little closer after a slow one. What holds at the model is the
  // rate: k images later is at least k seconds later, less one slow
  // capture's worth; and no gap reaches 1.8 s (1.1 s at most measured with
  // eight CPU hogs beside the suite), as a dropped image's 2 s would.
  constexpr long kSlowestCapture = 1500;
  for (std::size_t i = 1; i < image_times.size(); ++i) {
    EXPECT_LE(image_times[i] - image_times[i - 1], 1800) << model.kinds();
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_GE(image_times[i] - image_times[j], static_cast<long>(i - j) * 1000 - kSlowestCapture)
          << "images " << j << " and " << i << "\n"
          << model.kinds();
  }
  ASSERT_TRUE(last_png.has_value());
  auto image = decode_png(*last_png);
  ASSERT_TRUE(image.has_value()) << "the still image is no PNG";
  auto pattern = check_quadrants(image->bgra.data(), image->width, image->height, XTestClient::kQuadrants, 40);
  EXPECT_TRUE(pattern.matches) << std::hex << pattern.means[0] << " " << pattern.means[1] << " " << pattern.means[2]
                               << " " << pattern.means[3];

  ASSERT_TRUE(refusal.has_value());
  const auto& answer = (*refusal)["functionResponses"][0];
  EXPECT_EQ(answer.value("id", ""), "call-1");
  EXPECT_EQ(answer.value("name", ""), "window_click");
  EXPECT_EQ(answer["response"].value("ok", true), false) << answer.dump();
  EXPECT_EQ(answer["response"].value("code", ""), "control_disabled") << answer.dump();
}

}  // namespace
}  // namespace tavix::test
