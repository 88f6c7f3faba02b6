// The front end in the desktop shell's engine (Qt WebEngine 6.4, Chromium
// 102) under Xvfb, served from the embedded asset store over a secure custom
// scheme, with a bridge object of the shape the shell registers. It checks
// what the page tests in a current Chromium cannot: that the built pages run
// on the older engine and that the QWebChannel contract round-trips.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFuture>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPromise>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "context/asset_store.hpp"
#include "context/configuration.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

// Under AddressSanitizer (the dev preset): Qt WebEngine 6.4 itself frees some
// Chromium objects through a base type of another size and leaks at exit. Those
// are the engine's, not ours; this binary alone stops reporting them.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

constexpr char kScheme[] = "tavix-app";

class AssetHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const auto path = job->requestUrl().path(QUrl::FullyEncoded).toStdString();
    auto served = tavix::context::serve(tavix::context::AssetStore::embedded(), path,
                                        tavix::context::kContentSecurityPolicy);
    if (!served.asset) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(served.asset->bytes.data(), static_cast<qsizetype>(served.asset->bytes.size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served.asset->mime), buffer);
  }
};

// The page's `tavix` object: label, invoke -> reply envelope (delivered later
// through a QFuture, as the shell does), and the event signal.
class Bridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)
 public:
  explicit Bridge(QString label, QObject* parent = nullptr) : QObject(parent), label_(std::move(label)) {}
  QString label() const { return label_; }

  Q_INVOKABLE QFuture<QString> invoke(const QString& name, const QString& argsJson) {
    calls.push_back({name, argsJson});
    QString reply = QStringLiteral(R"({"error":"command not found"})");
    if (auto it = replies.find(name); it != replies.end()) reply = it->second;
    auto promise = std::make_shared<QPromise<QString>>();
    auto future = promise->future();
    promise->start();
    QTimer::singleShot(5, this, [promise, reply] {
      promise->addResult(reply);
      promise->finish();
    });
    return future;
  }

  std::vector<std::pair<QString, QString>> calls;
  std::map<QString, QString> replies;

 signals:
  void event(const QString& name, const QString& payloadJson);

 private:
  QString label_;
};

class ConsolePage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;
  std::vector<QString> errors;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override {
    if (level == ErrorMessageLevel) errors.push_back(source + ":" + QString::number(line) + " " + message);
  }
};

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QString evaluate(QWebEnginePage& page, const QString& script) {
  QString result;
  bool done = false;
  page.runJavaScript(script, [&](const QVariant& v) {
    result = v.toString();
    done = true;
  });
  wait_until([&] { return done; }, 5000);
  return result;
}

class QtPageCheck : public tavix::test::XvfbTest {};

TEST_F(QtPageCheck, MainPageRendersAndCommandsRoundTrip) {
  // Chromium refuses to sandbox itself as root (tests, CI).
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox", 1);
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  qRegisterMetaType<QFuture<QString>>();

  int argc = 1;
  char arg0[] = "qt_page_check";
  char* argv[] = {arg0, nullptr};
  QApplication app(argc, argv);

  QWebEngineProfile profile;  // off the record: nothing left on disk
  AssetHandler handler;
  profile.installUrlSchemeHandler(kScheme, &handler);

  QWebEngineView view;
  ConsolePage page(&profile, &view);
  QWebChannel channel;
  Bridge bridge(QStringLiteral("main"));
  bridge.replies[QStringLiteral("frontend_ready")] = QStringLiteral(R"({"ok":null})");
  bridge.replies[QStringLiteral("plugin:event|listen")] = QStringLiteral(R"({"ok":null})");
  bridge.replies[QStringLiteral("launch_location_class")] = QStringLiteral(R"({"ok":"disk_image"})");
  // The core made no launch update check (no update endpoint in this build).
  bridge.replies[QStringLiteral("run_launch_update_check")] = QStringLiteral(R"({"ok":null})");
  // Permissions granted and no rooms yet: the home view stays up with its join field.
  bridge.replies[QStringLiteral("check_screen_recording")] = QStringLiteral(R"({"ok":true})");
  bridge.replies[QStringLiteral("check_microphone")] = QStringLiteral(R"({"ok":"authorized"})");
  bridge.replies[QStringLiteral("check_accessibility")] = QStringLiteral(R"({"ok":true})");
  bridge.replies[QStringLiteral("list_rooms")] = QStringLiteral(R"({"ok":[]})");
  bridge.replies[QStringLiteral("current_room")] = QStringLiteral(R"({"ok":null})");
  // The core's record for the room of the code abc-defg-hjk.
  bridge.replies[QStringLiteral("create_room")] = QStringLiteral(
      R"({"ok":{"id":"1-0","name":"room-8535e993a1b76ed8a9ee59b265f53dfc","accessCode":"abc-defg-hjk","displayName":null,"createdAtMs":1,"open":true}})");
  // The join from the home view lands on the meeting page, which joins at
  // once: answer it from the start, or a slow test loop leaves it unanswered.
  bridge.replies[QStringLiteral("join_room_command")] = QStringLiteral(
      R"({"ok":{"id":"1-0","name":"room-8535e993a1b76ed8a9ee59b265f53dfc","accessCode":"abc-defg-hjk","displayName":null,"createdAtMs":1,"open":true}})");
  channel.registerObject(QStringLiteral("tavix"), &bridge);
  page.setWebChannel(&channel);
  // The home view renders only once onboarding is done. This check is of
  // the page's bridge against a stand-in, not of a user's first start (the
  // end-to-end members walk the first-start page), so the page starts with
  // onboarding stored as done.
  QWebEngineScript onboarded;
  onboarded.setInjectionPoint(QWebEngineScript::DocumentCreation);
  onboarded.setWorldId(QWebEngineScript::MainWorld);
  onboarded.setSourceCode(
      QStringLiteral("localStorage.setItem('tavix:onboarding-session:v1', JSON.stringify({onboardingComplete: true, "
                     "name: 'Ada', identity: 'plum'}));"));
  page.scripts().insert(onboarded);
  view.setPage(&page);
  view.resize(400, 640);
  view.show();

  auto count = [&](const char* name) {
    return std::count_if(bridge.calls.begin(), bridge.calls.end(),
                         [&](const auto& c) { return c.first == QLatin1String(name); });
  };

  // The main page: boots, reports frontend_ready with the shell's label, renders.
  page.load(QUrl(QStringLiteral("tavix-app://localhost/main.html")));
  ASSERT_TRUE(wait_until([&] { return count("frontend_ready") > 0; }))
      << "no frontend_ready; console: " << (page.errors.empty() ? "" : page.errors.front().toStdString());
  const auto first_ready = std::find_if(bridge.calls.begin(), bridge.calls.end(),
                                        [](const auto& c) { return c.first == QLatin1String("frontend_ready"); });
  const auto ready = QJsonDocument::fromJson(first_ready->second.toUtf8()).object();
  EXPECT_EQ(ready.value("windowLabel").toString(), QStringLiteral("main"));
  ASSERT_TRUE(wait_until(
      [&] { return evaluate(page, "document.querySelector('[data-route]')?.dataset.route || ''") == "/main"; }));
  EXPECT_EQ(evaluate(page, "document.documentElement.dataset.platform"), QStringLiteral("other"));

  wait_until([] { return false; }, 600);  // let the fonts settle before the picture
  tavix::test::TempDir dir;
  const QImage shot = view.grab().toImage();
  shot.save(QString::fromStdString((dir.path() / "main.png").string()));
  if (const char* keep = std::getenv("TAVIX_SCREENSHOT_DIR")) shot.save(QString(keep) + "/qt-main.png");
  int bright = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (qGray(shot.pixel(x, y)) > 200) ++bright;
  EXPECT_GT(bright, 100) << "the word mark should be drawn in light text on the dark shell";

  // This engine gives a scheme it does not know no host, which is why the join
  // field takes tavix: links apart by hand.
  EXPECT_EQ(evaluate(page, "(() => { const u = new URL('tavix://join/abc'); return u.host + '|' + u.pathname; })()"),
            QStringLiteral("|//join/abc"));

  // A deep link pasted into the join field (the system clipboard, Ctrl+V) is
  // recognised: the button offers to join, and Enter joins by the code.
  auto key = [&](int code, Qt::KeyboardModifiers modifiers, const QString& text) {
    QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
    QKeyEvent press(QEvent::KeyPress, code, modifiers, text);
    QKeyEvent release(QEvent::KeyRelease, code, modifiers, text);
    QCoreApplication::sendEvent(target, &press);
    QCoreApplication::sendEvent(target, &release);
  };
  view.setFocus();
  ASSERT_TRUE(wait_until([&] { return evaluate(page, "!!document.getElementById('meeting-code')") == "true"; }, 5000))
      << "no join field; body: " << evaluate(page, "document.body.innerText").toStdString();
  ASSERT_EQ(evaluate(page,
                     "(() => { const f = document.getElementById('meeting-code'); f.focus(); return "
                     "document.activeElement === f; })()"),
            QStringLiteral("true"));
  QGuiApplication::clipboard()->setText(QStringLiteral("TAVIX://join/ABC-DEFG-HJK/?from=mail"));
  key(Qt::Key_V, Qt::ControlModifier, QString());
  ASSERT_TRUE(wait_until([&] { return evaluate(page, "document.getElementById('meeting-code').value") != ""; }, 5000))
      << "the paste never reached the join field";
  EXPECT_TRUE(wait_until(
      [&] { return evaluate(page, "document.querySelector('form.join button').textContent.trim()") == "Join"; }, 5000))
      << "button reads "
      << evaluate(page, "document.querySelector('form.join button').textContent.trim()").toStdString();
  ASSERT_EQ(count("create_room"), 0);
  key(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  ASSERT_TRUE(wait_until([&] { return count("create_room") > 0; }, 5000)) << "Enter did not join";
  const auto created = std::find_if(bridge.calls.begin(), bridge.calls.end(),
                                    [](const auto& c) { return c.first == QLatin1String("create_room"); });
  EXPECT_EQ(QJsonDocument::fromJson(created->second.toUtf8()).object().value("name").toString(),
            QStringLiteral("abc-defg-hjk"));
  EXPECT_TRUE(wait_until([&] {
    return evaluate(page, "document.querySelector('[data-room]')?.dataset.room || ''") ==
           "room-8535e993a1b76ed8a9ee59b265f53dfc";
  }));

  // In-page navigation from the core.
  bridge.replies[QStringLiteral("join_room_command")] = QStringLiteral(
      R"({"ok":{"id":"2-0","name":"room-abc","accessCode":"abc-defg-hjk","displayName":"Standup","createdAtMs":1,"open":true}})");
  bridge.replies[QStringLiteral("room_presence")] = QStringLiteral(
      R"({"ok":[{"identity":"p-1","name":"Ada","isLocal":true,"speaking":false,"micMuted":true,"paletteIndex":0},)"
      R"({"identity":"p-2","name":"Bob","isLocal":false,"speaking":false,"micMuted":true,"paletteIndex":1}]})");
  bridge.replies[QStringLiteral("toggle_menubar_mic")] = QStringLiteral(R"({"ok":false})");
  bridge.replies[QStringLiteral("leave_room_command")] = QStringLiteral(R"({"ok":null})");
  evaluate(page, "window.__tavixNavigate('/meeting/room-abc')");
  EXPECT_TRUE(wait_until(
      [&] { return evaluate(page, "document.querySelector('[data-room]')?.dataset.room || ''") == "room-abc"; }));
  EXPECT_EQ(count("frontend_ready"), 1);

  // The meeting page joins on this engine: the roster's tiles in a grid, the
  // mute toggle, the pill and back, and leaving for the room list.
  auto click = [&](const char* selector) {
    return evaluate(page, QStringLiteral("(() => { const b = document.querySelector('%1'); if (!b) return 'missing'; "
                                         "b.click(); return 'ok'; })()")
                              .arg(QLatin1String(selector)));
  };
  auto exists = [&](const char* selector) {
    return evaluate(page, QStringLiteral("String(!!document.querySelector('%1'))").arg(QLatin1String(selector))) ==
           "true";
  };
  ASSERT_TRUE(wait_until([&] { return exists("[data-phase=\"connected\"]"); }))
      << "the meeting never connected; console: " << (page.errors.empty() ? "" : page.errors.front().toStdString());
  EXPECT_TRUE(wait_until([&] {
    return evaluate(page, "String(document.querySelectorAll('.stage.large [data-tile-key]').length)") == "2";
  }));
  EXPECT_TRUE(wait_until([&] { return exists("[aria-label=\"Bob is muted\"]"); }));
  // Two tiles in the 400 px wide home-sized window stack in one column.
  EXPECT_TRUE(wait_until([&] {
    return evaluate(page,
                    "getComputedStyle(document.querySelector('.tiles')).getPropertyValue('--gallery-cols').trim()") ==
           "1";
  }));
  EXPECT_EQ(click(".stage.large button[aria-label=\"Unmute microphone\"]"), QStringLiteral("ok"));
  EXPECT_TRUE(wait_until([&] { return exists(".stage.large button[aria-label=\"Mute microphone\"]"); }));
  // The chat drawer opens from More on this engine, and its composer sends on Enter.
  bridge.replies[QStringLiteral("chat_publish")] = QStringLiteral(R"({"ok":null})");
  EXPECT_EQ(click(".stage.large button[aria-label=\"More meeting controls\"]"), QStringLiteral("ok"));
  ASSERT_TRUE(wait_until([&] { return exists(".stage.large .menu [role=\"menuitem\"]"); }, 5000));
  EXPECT_EQ(evaluate(page,
                     "(() => { const i = [...document.querySelectorAll('.stage.large .menu [role=\"menuitem\"]')]"
                     ".find((e) => e.textContent.trim() === 'Chat'); if (!i) return 'missing'; i.click(); return 'ok'; "
                     "})()"),
            QStringLiteral("ok"));
  ASSERT_TRUE(
      wait_until([&] { return exists("aside.chat-drawer textarea[aria-label=\"Message\"]:not([disabled])"); }, 5000))
      << "no chat drawer; console: " << (page.errors.empty() ? "" : page.errors.front().toStdString());
  EXPECT_TRUE(wait_until(
      [&] { return evaluate(page, "document.activeElement?.getAttribute('aria-label') || ''") == "Message"; }, 5000));
  key(Qt::Key_H, Qt::NoModifier, QStringLiteral("h"));
  key(Qt::Key_I, Qt::NoModifier, QStringLiteral("i"));
  key(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  EXPECT_TRUE(wait_until(
      [&] {
        return evaluate(page,
                        "document.querySelector('aside.chat-drawer li.chat-message .chat-text')?.textContent || ''") ==
               "hi";
      },
      5000))
      << evaluate(page, "document.querySelector('aside.chat-drawer')?.innerText || ''").toStdString();
  EXPECT_EQ(evaluate(page, "document.querySelector('aside.chat-drawer textarea').value"), QString());
  EXPECT_EQ(click("aside.chat-drawer button[aria-label=\"Close chat\"]"), QStringLiteral("ok"));
  EXPECT_TRUE(wait_until([&] { return !exists("aside.chat-drawer"); }, 5000));
  EXPECT_EQ(click("button[aria-label=\"Collapse to compact bar\"]"), QStringLiteral("ok"));
  EXPECT_TRUE(wait_until([&] { return exists(".stage.small[aria-hidden=\"false\"]"); }));
  EXPECT_EQ(click(".stage.small button[aria-label=\"Expand to full view\"]"), QStringLiteral("ok"));
  EXPECT_TRUE(wait_until([&] { return exists(".stage.large[aria-hidden=\"false\"]"); }));
  EXPECT_EQ(click(".stage.large button[aria-label=\"Leave meeting\"]"), QStringLiteral("ok"));
  EXPECT_TRUE(wait_until(
      [&] { return evaluate(page, "document.querySelector('[data-route]')?.dataset.route || ''") == "/main"; }));
  EXPECT_EQ(count("leave_room_command"), 1);

  // The engine cannot fetch() from the custom scheme; the pages' shim can.
  evaluate(page,
           "window.__fetched = 'pending'; fetch('/_app/version.json', { headers: { 'cache-control': 'no-cache' } "
           "}).then(r => r.text()).then(t => window.__fetched = t, e => window.__fetched = 'ERR ' + e); 1");
  ASSERT_TRUE(wait_until([&] { return evaluate(page, "window.__fetched") != "pending"; }, 5000));
  EXPECT_EQ(evaluate(page, "window.__fetched").toStdString(), R"({"version":"1794372983072"})");

  // A sandboxed frame (as plug-ins run in) must not see the channel transport.
  evaluate(page, R"js(
    window.__frameSaw = 'nothing';
    window.addEventListener('message', (e) => { window.__frameSaw = String(e.data); });
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    f.srcdoc = "<script>parent.postMessage(typeof qt === 'object' && !!qt && !!qt.webChannelTransport ? 'transport' : 'no-transport', '*')</" + "script>";
    document.body.appendChild(f);
    'ok')js");
  ASSERT_TRUE(wait_until([&] { return evaluate(page, "window.__frameSaw") != "nothing"; }, 5000));
  EXPECT_EQ(evaluate(page, "window.__frameSaw"), QStringLiteral("no-transport"));

  // A command whose reply arrives later decides the launch route.
  bridge.calls.clear();
  page.load(QUrl(QStringLiteral("tavix-app://localhost/")));
  EXPECT_TRUE(wait_until(
      [&] { return evaluate(page, "document.querySelector('[data-route]')?.dataset.route || ''") == "/relocate"; }));
  // The launch route, the relocation page and the root layout (for the update notice's wording).
  EXPECT_EQ(count("launch_location_class"), 3);
  EXPECT_TRUE(page.errors.empty()) << page.errors.front().toStdString();

  // The settings page runs on this engine too: its index follows a chip, and
  // the sections' loads reach the core.
  bridge.calls.clear();
  bridge.replies[QStringLiteral("debug_mode_settings")] = QStringLiteral(R"({"ok":{"enabled":true}})");
  page.load(QUrl(QStringLiteral("tavix-app://localhost/settings.html")));
  ASSERT_TRUE(wait_until([&] {
    return evaluate(page, "String(document.querySelectorAll('nav[aria-label=\"Settings sections\"] button').length)") ==
           "8";
  }));
  EXPECT_TRUE(wait_until(
      [&] { return evaluate(page, "String(document.querySelector('[role=switch]:checked') !== null)") == "true"; }));
  evaluate(page, "[...document.querySelectorAll('nav button')].find((b) => b.textContent === 'About').click(); 'ok'");
  EXPECT_TRUE(wait_until([&] {
    return evaluate(page, "document.querySelector('nav [aria-current=\"true\"]')?.textContent || ''") == "About";
  }));
  EXPECT_GE(count("server_settings"), 1);
  EXPECT_TRUE(page.errors.empty()) << page.errors.front().toStdString();

  // The remote window's header on this engine: the title by its owner in the
  // sharer's colour, a control request from the Control segment's native
  // menu (this engine's Linux takes the Windows branch) settled by the
  // core's status event, the page function the core calls, and the narrow
  // layout (media queries: this engine has no container queries; the flex
  // item reads as a block).
  bridge.calls.clear();
  bridge.replies[QStringLiteral("remote_control_set_active")] = QStringLiteral(R"({"ok":false})");
  bridge.replies[QStringLiteral("plugin:menu|new")] = QStringLiteral(R"({"ok":{"rid":1}})");
  bridge.replies[QStringLiteral("plugin:menu|popup")] = QStringLiteral(R"({"ok":"remote-window-control"})");
  bridge.replies[QStringLiteral("plugin:resources|close")] = QStringLiteral(R"({"ok":null})");
  view.resize(1300, 44);
  page.load(QUrl(QStringLiteral(
      "tavix-app://localhost/compositor/surface.html?windowId=7&owner=Ann&ownerIdentity=ann&ownerPaletteIndex=4"
      "&title=Report&remoteControl=1")));
  ASSERT_TRUE(wait_until([&] { return exists("header[data-identity=\"lilac\"]"); }))
      << "no header; console: " << (page.errors.empty() ? "" : page.errors.front().toStdString());
  EXPECT_EQ(evaluate(page, "document.querySelector('.title').textContent.trim()"), QStringLiteral("Report by Ann"));
  EXPECT_EQ(evaluate(page, "getComputedStyle(document.querySelector('header')).backgroundColor"),
            QStringLiteral("rgb(214, 184, 240)"));
  ASSERT_TRUE(wait_until([&] { return count("plugin:event|listen") >= 4; }));
  EXPECT_EQ(click("button[aria-label=\"Request control\"]"), QStringLiteral("ok"));
  ASSERT_TRUE(wait_until([&] { return exists("button[aria-label=\"Requesting control\"]"); }));
  EXPECT_EQ(count("plugin:menu|popup"), 1) << "the Control segment opened the control menu";
  emit bridge.event(QStringLiteral("remote-control-status"),
                    QStringLiteral(R"({"windowId":7,"ownerIdentity":"ann","status":"denied","message":"No"})"));
  EXPECT_TRUE(wait_until(
      [&] { return evaluate(page, "document.querySelector('.chip')?.textContent.trim() || ''") == "Control denied"; }));
  EXPECT_EQ(evaluate(page, "typeof window.__tavixRemoteControlMode"), QStringLiteral("function"));
  view.resize(460, 44);
  EXPECT_TRUE(wait_until(
      [&] {
        return evaluate(page,
                        "getComputedStyle(document.querySelector('.modes')).display + ' ' + "
                        "getComputedStyle(document.querySelector('.overflow')).display") == "none block";
      },
      5000))
      << evaluate(page,
                  "innerWidth + ' ' + getComputedStyle(document.querySelector('.modes')).display + ' ' + "
                  "getComputedStyle(document.querySelector('.overflow')).display")
             .toStdString();
  EXPECT_TRUE(page.errors.empty()) << page.errors.front().toStdString();

  // The assistant panel on this engine: a live session shows its status,
  // the owner's name from the present reply, and the transcript as text.
  bridge.calls.clear();
  bridge.replies[QStringLiteral("ai_chat_panel_present")] = QStringLiteral(R"({"ok":{"ownerAppName":"gedit"}})");
  bridge.replies[QStringLiteral("ai_chat_control_status")] = QStringLiteral(R"({"ok":null})");
  view.resize(340, 440);
  page.load(QUrl(QStringLiteral("tavix-app://localhost/ai-chat-panel.html")));
  ASSERT_TRUE(wait_until([&] { return count("plugin:event|listen") >= 4; }))
      << "the panel never listened; console: " << (page.errors.empty() ? "" : page.errors.front().toStdString());
  emit bridge.event(QStringLiteral("ai-chat-state"), QStringLiteral(R"({"windowId":5,"state":{"phase":"live"}})"));
  emit bridge.event(QStringLiteral("ai-chat-transcript"),
                    QStringLiteral(R"({"windowId":5,"role":"assistant","text":"<i>Hello</i>","final":true})"));
  EXPECT_TRUE(wait_until([&] {
    return evaluate(page, "document.querySelector('[data-testid=ai-status]')?.textContent || ''") ==
           QStringLiteral("Live · AI chat about gedit window");
  }));
  EXPECT_TRUE(wait_until([&] {
    return evaluate(page, "document.querySelector('.turn .said')?.textContent || ''") == QStringLiteral("<i>Hello</i>");
  }));
  EXPECT_EQ(evaluate(page, "String(document.querySelector('.turn i') === null)"), QStringLiteral("true"));
  EXPECT_EQ(count("ai_chat_panel_present"), 1);
  EXPECT_TRUE(page.errors.empty()) << page.errors.front().toStdString();

  // The share notice: the event shows it, and it asks for its height.
  bridge.calls.clear();
  view.resize(420, 120);
  page.load(QUrl(QStringLiteral("tavix-app://localhost/share-notice.html")));
  ASSERT_TRUE(
      wait_until([&] { return count("plugin:event|listen") >= 1 && exists("[data-route=\"/share-notice\"]"); }));
  wait_until([] { return false; }, 200);
  emit bridge.event(QStringLiteral("remote-share-started"),
                    QStringLiteral(R"({"ownerDisplayName":"Bo","windowId":3,"ownerIdentity":"bo"})"));
  EXPECT_TRUE(wait_until([&] { return count("share_notice_present") == 1; }))
      << "body: " << evaluate(page, "document.body.innerText").toStdString();
  EXPECT_TRUE(evaluate(page, "document.body.innerText").contains(QStringLiteral("Bo is sharing a window")));
  EXPECT_TRUE(page.errors.empty()) << page.errors.front().toStdString();
}

}  // namespace

#include "qt_page_check.moc"
