// The desktop shell over Qt 6 WebEngine: one QApplication on the main
// thread, one persistent profile for every window, a web channel per page,
// our pages on a secure custom scheme, and the built-in services.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCloseEvent>
#include <QColor>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMimeData>
#include <QMoveEvent>
#include <QPixmap>
#include <QPromise>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QRegion>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "base/error_text.hpp"
#include "base/executable.hpp"
#include "base/json.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/qt_internal.hpp"
#include "shell/qt_menus.hpp"
#include "shell/single_instance.hpp"

namespace tavix::shell {

struct DesktopShellBuilder::Config {
  ManagedState state;
  bool single_instance = false;
  SecondInstanceCallback on_second_instance;
  bool deep_link = false;
  bool clipboard = false;
  bool opener = false;
  bool updater = false;
  bool process = false;
  SetupHook setup;
  TeardownHook teardown;
  CommandHandler handler;
  RawCommandHandler raw_handler;
};

namespace qt {

namespace {

constexpr std::string_view kTarget = "desktop_lib::shell";

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string ss(const QString& s) { return s.toStdString(); }

std::string envelope(bool ok, const std::string& value_json) {
  std::string out = ok ? "{\"ok\":" : "{\"error\":";
  out += value_json;
  out += "}";
  return out;
}

QUrl page_url(const std::string& page) {
  std::string path = page;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return QUrl(qs(std::string(kAssetOrigin) + path));
}

// A bare page on the bridge: connects, keeps every event it receives, and
// offers a promise-returning call for scripts driving it from outside.
std::string_view bridge_check_page() {
  return R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; style-src 'unsafe-inline'">
<title>Tavix bridge check</title>
<script defer src="/__tavix/qwebchannel.js"></script>
<script defer src="/__tavix/bridge-check.js"></script>
</head>
<body style="font-family: sans-serif; background: #101418; color: #e8eef4"><p id="label">connecting</p></body>
</html>
)html";
}

std::string_view bridge_check_script() {
  return R"js((function () {
  'use strict';
  window.__tavixEvents = [];
  window.__tavixReady = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var tavix = channel.objects.tavix;
      tavix.event.connect(function (name, payloadJson) {
        window.__tavixEvents.push({ name: name, payload: JSON.parse(payloadJson || 'null') });
      });
      window.__tavixInvoke = function (name, args) {
        return new Promise(function (done, failed) {
          tavix.invoke(name, JSON.stringify(args || {}), function (reply) {
            var envelope = JSON.parse(reply);
            if ('error' in envelope) failed(envelope.error); else done(envelope.ok);
          });
        });
      };
      // Raw-reply calls: a GET on this window's raw-call path (or another
      // path the caller names), answered with the status and the bytes.
      window.__tavixRawPath = tavix.rawPath;
      window.__tavixRaw = function (name, path) {
        return new Promise(function (done, failed) {
          var request = new XMLHttpRequest();
          request.open('GET', (path || tavix.rawPath) + name);
          request.responseType = 'arraybuffer';
          request.onload = function () {
            done({ status: request.status, bytes: Array.from(new Uint8Array(request.response || new ArrayBuffer(0))) });
          };
          request.onerror = function () { failed('raw call failed'); };
          request.send();
        });
      };
      var shown = document.getElementById('label');
      if (shown) shown.textContent = 'window ' + tavix.label;
      resolve(tavix.label);
    });
  });
})();
)js";
}

constexpr std::size_t kReloadsPerMinute = 3;

// The notice in place of a page whose render process kept ending. Static,
// with no script, so that nothing of the page that kept ending runs in it;
// its Reload button is a form, which the page itself answers by loading the
// page it stands in for. Opaque, so that a transparent window shows it. In a
// window the size of the compact pill only the title and the button show.
std::string stopped_page(bool meeting) {
  const std::string ended = std::to_string(kReloadsPerMinute + 1);
  const std::string title = meeting ? "The meeting page stopped responding" : "This page stopped responding";
  const std::string detail =
      meeting ? "Its process ended " + ended +
                    " times in a minute, so Tavix stopped reloading it. You have not left the meeting: reload the "
                    "page to see it again."
              : "Its process ended " + ended + " times in a minute, so Tavix stopped reloading it.";
  return R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>Tavix</title>
<style>
html, body { margin: 0; height: 100%; }
body { background: #161b22; color: #e8eef4; font: 14px/1.45 system-ui, sans-serif; display: flex;
  align-items: center; justify-content: center; overflow: hidden; }
main { max-width: 320px; padding: 16px 20px; text-align: center; }
h1 { font-size: 16px; font-weight: 600; margin: 0 0 8px; }
p { margin: 0 0 16px; color: #aeb8c4; }
form { margin: 0; }
button { font: inherit; font-weight: 600; color: #ffffff; background: #3b6fd8; border: 0; border-radius: 8px;
  padding: 8px 20px; cursor: pointer; }
button:hover { background: #4a7ee6; }
button:focus-visible { outline: 2px solid #9ec1ff; outline-offset: 2px; }
@media (max-height: 160px) {
  main { display: flex; gap: 12px; align-items: center; padding: 4px 12px; text-align: left; }
  h1 { font-size: 13px; margin: 0; }
  p { display: none; }
  button { padding: 6px 14px; }
}
</style>
</head>
<body>
<main role="alert">
<h1>)html" +
         title + R"html(</h1>
<p>)html" +
         detail + R"html(</p>
<form action=")html" +
         std::string(kReloadStoppedPath) + R"html(" method="get"><button type="submit" autofocus>Reload</button></form>
</main>
</body>
</html>
)html";
}

bool is_stopped_page(const QString& path) { return path == qs(kStoppedPage) || path == qs(kMeetingStoppedPage); }

// The edges a resize drag in the page's named direction pulls.
std::optional<Qt::Edges> resize_edges(std::string_view direction) {
  static const std::pair<std::string_view, Qt::Edges> kEdges[] = {
      {"East", Qt::RightEdge},
      {"West", Qt::LeftEdge},
      {"North", Qt::TopEdge},
      {"South", Qt::BottomEdge},
      {"NorthEast", Qt::TopEdge | Qt::RightEdge},
      {"NorthWest", Qt::TopEdge | Qt::LeftEdge},
      {"SouthEast", Qt::BottomEdge | Qt::RightEdge},
      {"SouthWest", Qt::BottomEdge | Qt::LeftEdge},
  };
  for (const auto& [name, edges] : kEdges) {
    if (name == direction) return edges;
  }
  return std::nullopt;
}

json::Json physical_rect(const QRect& r, qreal scale) {
  return {{"position", {{"x", qRound(r.x() * scale)}, {"y", qRound(r.y() * scale)}}},
          {"size", {{"width", qRound(r.width() * scale)}, {"height", qRound(r.height() * scale)}}}};
}

json::Json monitor_json(const QScreen* screen) {
  if (screen == nullptr) return nullptr;
  const qreal scale = screen->devicePixelRatio();
  json::Json out = physical_rect(screen->geometry(), scale);
  out["name"] = screen->name().toStdString();
  out["scaleFactor"] = scale;
  out["workArea"] = physical_rect(screen->availableGeometry(), scale);
  return out;
}

// What the page may ask of its own window's geometry. Sizes and positions
// are physical pixels, as the page's geometry code expects.
Result<json::Json> window_fact(QWidget& w, const std::string& op) {
  const qreal scale = w.devicePixelRatioF();
  auto size = [&](QSize s) {
    return json::Json{{"width", qRound(s.width() * scale)}, {"height", qRound(s.height() * scale)}};
  };
  auto point = [&](QPoint p) { return json::Json{{"x", qRound(p.x() * scale)}, {"y", qRound(p.y() * scale)}}; };
  if (op == "inner_size") return size(w.size());
  if (op == "outer_size") return size(w.frameGeometry().size());
  if (op == "outer_position") return point(w.frameGeometry().topLeft());
  if (op == "inner_position") return point(w.mapToGlobal(QPoint(0, 0)));
  if (op == "scale_factor") return json::Json(scale);
  if (op == "title") return json::Json(w.windowTitle().toStdString());
  if (op == "is_focused") return json::Json(w.isActiveWindow());
  if (op == "is_maximized") return json::Json(w.isMaximized());
  if (op == "cursor_position") {
    const QPoint p = QCursor::pos();
    const QScreen* at = QGuiApplication::screenAt(p);
    const qreal s = at != nullptr ? at->devicePixelRatio() : scale;
    return json::Json{{"x", qRound(p.x() * s)}, {"y", qRound(p.y() * s)}};
  }
  if (op == "current_monitor") return monitor_json(w.screen());
  if (op == "primary_monitor") return monitor_json(QGuiApplication::primaryScreen());
  json::Json all = json::Json::array();
  for (const QScreen* screen : QGuiApplication::screens()) all.push_back(monitor_json(screen));
  return all;
}

// The monitor holding a point given in physical pixels, or null.
json::Json monitor_at_physical(double x, double y) {
  for (const QScreen* screen : QGuiApplication::screens()) {
    const qreal scale = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    const double left = g.x() * scale, top = g.y() * scale;
    if (x >= left && y >= top && x < left + g.width() * scale && y < top + g.height() * scale)
      return monitor_json(screen);
  }
  return nullptr;
}

// The rounded-corner radius of our frameless windows, in logical pixels.
constexpr int kCornerRadius = 8;

// A rectangle of `size` with its corners cut to quarter circles of `radius`,
// row by row (what an X shape can hold).
QRegion rounded_region(QSize size, int radius) {
  const int w = size.width(), h = size.height();
  const int r = std::min({radius, w / 2, h / 2});
  if (r <= 0) return QRegion(0, 0, w, h);
  QRegion region(0, r, w, h - 2 * r);
  for (int row = 0; row < r; ++row) {
    const double dy = r - row - 0.5;
    const int inset = static_cast<int>(std::lround(r - std::sqrt(double(r) * r - dy * dy)));
    region += QRect(inset, row, w - 2 * inset, 1);
    region += QRect(inset, h - 1 - row, w - 2 * inset, 1);
  }
  return region;
}

}  // namespace

class ShellCore final : public Shell {
 public:
  ShellCore(DesktopShellBuilder::Config& config, AppContext context, std::vector<std::string> argv)
      : config_(config),
        context_(std::move(context)),
        argv_(std::move(argv)),
        remote_debugging_(remote_debugging_on(std::getenv("QTWEBENGINE_REMOTE_DEBUGGING"), engine_switches(), argv_)),
        gui_thread_(std::this_thread::get_id()),
        menus_([this](const std::string& label) -> QWidget* { return window(label); },
               [this](const std::string& path) -> std::optional<std::string> {
                 auto asset = find_asset(path);
                 if (!asset) return std::nullopt;
                 return std::move(asset->bytes);
               }) {}

  ~ShellCore() override = default;

  static std::string_view engine_switches() {
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    return flags ? std::string_view(flags) : std::string_view();
  }

  // ---- set-up, run and tear-down (GUI thread) ----

  int run() {
    auto data_dir = resolve_app_data_dir(context_.identifier);
    profile_ = new QWebEngineProfile(QStringLiteral("tavix"), qApp);
    if (data_dir) {
      profile_->setPersistentStoragePath(qs((*data_dir / "webview").string()));
      profile_->setCachePath(qs((*data_dir / "webview-cache").string()));
    }
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    profile_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    profile_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    scheme_handler_ = new AssetSchemeHandler(this, profile_);
    profile_->installUrlSchemeHandler(QByteArray(kAssetScheme.data(), kAssetScheme.size()), scheme_handler_);

    set_default_icon();
    for (const auto& spec : context_.windows) {
      if (auto made = create_window_now(spec); !made)
        TAVIX_ERROR(kTarget, "{}", "shell: could not create window '" + spec.label + "': " + made.error());
    }
    if (config_.setup) config_.setup(*this);

    running_.store(true);
    int rc = QApplication::exec();
    running_.store(false);
    if (exit_code_) rc = *exit_code_;
    if (config_.teardown) config_.teardown(*this);

    // Pages go before the profile, or the engine complains at exit.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, window] : windows) delete window.data();
    delete profile_;
    profile_ = nullptr;
    return rc;
  }

  void set_single_instance(std::unique_ptr<SingleInstance> instance) { single_instance_ = std::move(instance); }

  // ---- Shell ----

  ManagedState& state() override { return config_.state; }
  Runtime& runtime() override { return process_runtime(); }

  bool has_window(std::string_view label) override {
    return on_gui<bool>([this, l = std::string(label)] { return window(l) != nullptr; }).value_or(false);
  }

  std::vector<std::string> window_labels() override {
    return on_gui<std::vector<std::string>>([this] {
             std::vector<std::string> out;
             for (auto& [label, w] : windows_)
               if (w) out.push_back(label);
             return out;
           })
        .value_or(std::vector<std::string>{});
  }

  Result<void> create_window(const WindowSpec& spec) override {
    auto r = on_gui<Result<void>>([this, spec] { return create_window_now(spec); });
    if (!r) return fail(r.error());
    return *r;
  }

  Result<void> show(std::string_view label) override {
    return window_op(label, [](WebWindow& w) { w.show(); });
  }
  Result<void> hide(std::string_view label) override {
    return window_op(label, [](WebWindow& w) { w.hide(); });
  }
  Result<void> close(std::string_view label) override {
    return window_op(label, [](WebWindow& w) { w.close(); });
  }
  Result<void> unminimize(std::string_view label) override {
    return window_op(label, [](WebWindow& w) {
      if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    });
  }
  Result<void> focus(std::string_view label) override {
    return window_op(label, [](WebWindow& w) {
      w.raise();
      w.activateWindow();
    });
  }
  Result<void> set_position(std::string_view label, int x, int y) override {
    return window_op(label, [x, y](WebWindow& w) { w.move(x, y); });
  }
  Result<void> set_size(std::string_view label, int width, int height) override {
    return window_op(label, [width, height](WebWindow& w) { w.resize(width, height); });
  }
  Result<void> start_dragging(std::string_view label) override {
    return window_op(label, [](WebWindow& w) {
      if (auto* handle = w.windowHandle()) handle->startSystemMove();
    });
  }
  Result<void> set_rounded_corners(std::string_view label, bool rounded) override {
    return window_op(label, [rounded](WebWindow& w) { w.set_corner_radius(rounded ? kCornerRadius : 0); });
  }
  std::optional<std::uint32_t> x_window_id(std::string_view label) override {
    auto r = window_query<std::uint32_t>(label, [](WebWindow& w) { return static_cast<std::uint32_t>(w.winId()); });
    if (!r || *r == 0) return std::nullopt;
    return *r;
  }
  Result<std::string> window_title(std::string_view label) override {
    return window_query<std::string>(label, [](WebWindow& w) { return w.windowTitle().toStdString(); });
  }
  bool on_window_destroyed(std::string_view label, std::function<void()> handler) override {
    return on_gui<bool>([this, l = std::string(label), h = std::move(handler)]() mutable {
             if (window(l) == nullptr) return false;
             destroyed_handlers_[l].push_back(std::move(h));
             return true;
           })
        .value_or(false);
  }
  void post_to_gui(std::function<void()> task) override { post(std::move(task)); }
  void post_close(std::string_view label) override {
    post([this, l = std::string(label)] {
      if (auto* w = window(l)) w->close();
    });
  }
  Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return window_op(label, [ignore](WebWindow& w) { w.set_ignore_cursor_events(ignore); });
  }
  std::optional<WindowFrame> window_frame(std::string_view label) override {
    auto r = window_query<WindowFrame>(label, [](WebWindow& w) {
      const QRect outer = w.frameGeometry();
      return WindowFrame{static_cast<double>(outer.x()),
                         static_cast<double>(outer.y()),
                         static_cast<double>(outer.width()),
                         static_cast<double>(outer.height()),
                         static_cast<double>(w.width()),
                         static_cast<double>(w.height()),
                         w.devicePixelRatioF()};
    });
    if (!r) return std::nullopt;
    return *r;
  }
  bool on_window_event(std::string_view label, std::function<void(const WindowEvent&)> handler) override {
    return on_gui<bool>([this, l = std::string(label), h = std::move(handler)]() mutable {
             if (window(l) == nullptr) return false;
             event_handlers_[l].push_back(std::move(h));
             return true;
           })
        .value_or(false);
  }
  // GUI thread: hands one window's event to the core's handlers.
  void window_event(const std::string& label, const WindowEvent& event) {
    auto it = event_handlers_.find(label);
    if (it == event_handlers_.end()) return;
    auto handlers = it->second;  // a handler may add another
    for (auto& h : handlers)
      if (h) h(event);
  }

  Result<bool> is_visible(std::string_view label) override {
    return window_query<bool>(label, [](WebWindow& w) { return w.isVisible(); });
  }
  Result<bool> is_minimized(std::string_view label) override {
    return window_query<bool>(label, [](WebWindow& w) { return w.isMinimized(); });
  }

  std::optional<Monitor> monitor_of(std::string_view label) override {
    auto r = on_gui<std::optional<Monitor>>([this, l = std::string(label)]() -> std::optional<Monitor> {
      QScreen* screen = nullptr;
      if (auto* w = window(l)) screen = w->screen();
      if (screen == nullptr) screen = QGuiApplication::primaryScreen();
      if (screen == nullptr) return std::nullopt;
      const double dpr = screen->devicePixelRatio();
      const QRect g = screen->geometry();
      const QRect a = screen->availableGeometry();
      return Monitor{static_cast<int>(g.x() * dpr),
                     static_cast<int>(g.y() * dpr),
                     static_cast<int>(g.width() * dpr),
                     static_cast<int>(g.height() * dpr),
                     dpr,
                     static_cast<int>(a.x() * dpr),
                     static_cast<int>(a.y() * dpr),
                     static_cast<int>(a.width() * dpr),
                     static_cast<int>(a.height() * dpr)};
    });
    return r ? *r : std::nullopt;
  }

  Result<ClipboardText> read_clipboard_text() override {
    return on_gui<ClipboardText>([] {
      const QClipboard* cb = QGuiApplication::clipboard();
      ClipboardText out;
      if (const QMimeData* m = cb->mimeData(QClipboard::Clipboard)) {
        out.files = m->hasFormat("text/uri-list") || m->hasFormat("x-special/gnome-copied-files");
        if (!out.files) out.text = ss(m->text());
      }
      return out;
    });
  }

  Result<void> write_clipboard_text(const std::string& text) override {
    auto r = on_gui<bool>([t = qs(text)] {
      QGuiApplication::clipboard()->setText(t, QClipboard::Clipboard);
      return true;
    });
    if (!r) return fail(r.error());
    return {};
  }

  std::vector<Monitor> monitors() override {
    auto r = on_gui<std::vector<Monitor>>([] {
      std::vector<Monitor> out;
      for (QScreen* screen : QGuiApplication::screens()) {
        const double dpr = screen->devicePixelRatio();
        const QRect g = screen->geometry();
        const QRect a = screen->availableGeometry();
        out.push_back(Monitor{static_cast<int>(g.x() * dpr), static_cast<int>(g.y() * dpr),
                              static_cast<int>(g.width() * dpr), static_cast<int>(g.height() * dpr), dpr,
                              static_cast<int>(a.x() * dpr), static_cast<int>(a.y() * dpr),
                              static_cast<int>(a.width() * dpr), static_cast<int>(a.height() * dpr)});
      }
      return out;
    });
    return r ? *r : std::vector<Monitor>{};
  }

  std::optional<std::pair<int, int>> cursor_position() override {
    auto r = on_gui<std::optional<std::pair<int, int>>>([]() -> std::optional<std::pair<int, int>> {
      const QPoint p = QCursor::pos();
      const QScreen* screen = QGuiApplication::screenAt(p);
      const double dpr = screen != nullptr ? screen->devicePixelRatio() : 1.0;
      return std::pair<int, int>{static_cast<int>(p.x() * dpr), static_cast<int>(p.y() * dpr)};
    });
    return r ? *r : std::nullopt;
  }

  Result<void> eval_script(std::string_view label, const std::string& script) override {
    return window_op(label, [s = qs(script)](WebWindow& w) { w.run_script(s); });
  }

  void page_ready(std::string_view label) override {
    post([this, l = std::string(label)] {
      if (auto* w = window(l)) w->page_ready();
    });
  }

  void emit_all(std::string_view event, const json::OrderedJson& payload) override {
    post([this, name = qs(event), body = qs(json::dump(payload))] {
      for (auto& [label, w] : windows_)
        if (w) emit w->bridge()->event(name, body);
    });
  }

  Result<void> emit_to(std::string_view label, std::string_view event, const json::OrderedJson& payload) override {
    return window_op(label, [name = qs(event), body = qs(json::dump(payload))](WebWindow& w) {
      emit w.bridge()->event(name, body);
    });
  }

  Result<std::filesystem::path> app_data_dir() override { return resolve_app_data_dir(context_.identifier); }

  void deep_link_arguments(const std::vector<std::string>& args) override {
    if (!config_.deep_link) return;
    auto links = deep_links_in(args);
    if (links.empty()) return;
    {
      std::lock_guard lock(deep_link_mutex_);
      current_links_ = links;
    }
    json::OrderedJson payload = json::OrderedJson::array();
    for (auto& l : links) payload.push_back(l);
    emit_all("deep-link://new-url", payload);
  }

  void exit(int code) override {
    post([this, code] {
      exit_code_ = code;
      QApplication::exit(code);
    });
  }

  void restart() override {
    auto done = on_gui<bool>([this] {
      // The new process must find the single-instance socket free.
      if (single_instance_) single_instance_->release();
      std::vector<char*> args;
      for (auto& a : argv_) args.push_back(a.data());
      args.push_back(nullptr);
      // The installed path, not /proc/self/exe: after an update that names
      // the old program this process still runs.
      const auto& exe = installed_executable();
      // The end of this run as the next start's previous-session analysis
      // reads it: a relaunch, not a process that vanished.
      TAVIX_INFO("desktop_lib::quit", "{}", "quit: restart -- relaunching " + exe.string());
      logging::flush();
      std::fflush(nullptr);
      // Nothing of this process may leak into the next one: the engine's
      // sockets (remote debugging among them) would still be held.
      if (!mark_descriptors_close_on_exec(3))
        TAVIX_WARN(kTarget, "shell: some descriptors could not be marked close-on-exec before the restart");
      ::execv(exe.empty() ? "/proc/self/exe" : exe.c_str(), args.data());
      TAVIX_ERROR(kTarget, "{}", std::string("shell: restart failed: ") + tavix::system_error_text(errno));
      return false;
    });
    (void)done;
  }

  // ---- page calls (GUI thread) ----

  void handle_call(const QString& label, bool own_origin, const QString& name, const QString& args_json,
                   ReplyChannel reply) {
    std::string command = ss(name);
    std::string who = ss(label);
    auto judged = context_.judge ? context_.judge(who, command, own_origin)
                                 : (own_origin ? Result<void>{}
                                               : Result<void>(fail("Command " + command + " not allowed by ACL")));
    if (!judged) {
      reply.error_text(judged.error());
      return;
    }
    auto parsed = json::parse_strict(ss(args_json));
    if (!parsed) {
      reply.error_text("invalid IPC arguments for command " + command + ": " + parsed.error());
      return;
    }
    if (command.rfind("plugin:", 0) == 0) {
      builtin_service(who, command, *parsed, reply);
      return;
    }
    if (config_.handler) {
      Invoke call{command, std::move(*parsed), who, reply};
      if (config_.handler(*this, std::move(call))) return;
    }
    reply.error_text("Command " + command + " not found");
  }

  // A fresh token for a new window's bridge object, and the raw-call path
  // that carries it. The token only names the window: the access tables
  // still judge each raw call by that window's label.
  std::string raw_path_for(const std::string& label) {
    std::random_device random;
    std::string token;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      auto word = random();
      for (int j = 0; j < 4; ++j, word >>= 8) {
        token += kHex[(word >> 4) & 0xF];
        token += kHex[word & 0xF];
      }
    }
    raw_tokens_[token] = label;
    return std::string(kRawCallPrefix) + token + "/";
  }

  // One raw-reply call: `rest` is "<token>/<command>". Only a page we served
  // may make it, with the token of a window that is still open; the answer
  // is the handler's bytes unchanged.
  void raw_call(QWebEngineUrlRequestJob* job, const std::string& rest) {
    const QUrl initiator = job->initiator();
    const bool own_origin = initiator.scheme() == qs(kAssetScheme) && initiator.host() == QStringLiteral("localhost");
    const auto slash = rest.find('/');
    const auto token = rest.substr(0, slash);
    const auto known = raw_tokens_.find(token);
    if (!own_origin || slash == std::string::npos || known == raw_tokens_.end()) {
      TAVIX_WARN(kTarget, "{}", "shell: raw call refused");
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    const std::string label = known->second;
    const std::string command = rest.substr(slash + 1);
    auto judged = context_.judge ? context_.judge(label, command, true) : Result<void>{};
    if (!judged) {
      TAVIX_WARN(kTarget, "{}",
                 "shell: raw call " + logging::neutralize(command) + " of '" + label + "': " + judged.error());
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    std::optional<Result<std::string>> answer;
    if (config_.raw_handler) answer = config_.raw_handler(*this, command, label);
    if (!answer) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    if (!*answer) {
      TAVIX_WARN(kTarget, "{}", "shell: raw call " + command + " failed: " + answer->error());
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray((*answer)->data(), static_cast<qsizetype>((*answer)->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArrayLiteral("application/octet-stream"), buffer);
  }

  std::optional<Asset> find_asset(const std::string& path) {
    if (path.rfind(kShellPathPrefix, 0) == 0) return shell_asset(path);
    if (!context_.assets) return std::nullopt;
    return context_.assets(path);
  }

  void window_closed(const std::string& label) {
    auto it = windows_.find(label);
    if (it != windows_.end()) windows_.erase(it);
    menus_.release_all_of(label);
    std::erase_if(raw_tokens_, [&](const auto& entry) { return entry.second == label; });
    if (auto events = event_handlers_.extract(label); !events.empty())
      for (auto& h : events.mapped())
        if (h) h(WindowEvent{WindowEvent::Kind::destroyed});
    auto handlers = destroyed_handlers_.extract(label);
    if (!handlers.empty())
      for (auto& h : handlers.mapped())
        if (h) h();
  }

  QWebEngineProfile* profile() const { return profile_; }

  void open_external(const QUrl& url) {
    auto text = ss(url.toString());
    if (!config_.opener || !open_url_allowed(text)) {
      TAVIX_WARN(kTarget, "{}", "shell: navigation to " + logging::neutralize(text) + " refused");
      return;
    }
    QDesktopServices::openUrl(url);
  }

  bool is_gui_thread() const { return std::this_thread::get_id() == gui_thread_; }

  Result<void> check_open_url(const std::string& url) const {
    if (context_.check_open_url) return context_.check_open_url(url);
    if (opener_allows(url)) return {};
    return fail("Not allowed to open url " + url);
  }
  bool open_url_allowed(const std::string& url) const { return check_open_url(url).has_value(); }

 private:
  std::optional<Asset> shell_asset(const std::string& path) {
    if (path == kWebChannelScriptPath) {
      QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
      if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
      auto bytes = f.readAll();
      return Asset{"text/javascript", std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))};
    }
    if (path == kBridgeCheckPage || path == kBridgeCheckScript) {
      if (!remote_debugging_) {
        TAVIX_WARN(kTarget, "{}", "shell: " + path + " is served only while remote debugging is on");
        return std::nullopt;
      }
      if (path == kBridgeCheckPage) return Asset{"text/html; charset=utf-8", std::string(bridge_check_page())};
      return Asset{"text/javascript", std::string(bridge_check_script())};
    }
    if (path == kStoppedPage || path == kMeetingStoppedPage)
      return Asset{"text/html; charset=utf-8", stopped_page(path == kMeetingStoppedPage)};
    return std::nullopt;
  }

  // The application's icon on every window, from the embedded assets.
  void set_default_icon() {
    QImage icon;
    if (context_.icon_png)
      icon = QImage::fromData(
          QByteArray::fromRawData(context_.icon_png->data(), static_cast<qsizetype>(context_.icon_png->size())));
    if (icon.isNull()) {
      TAVIX_WARN(kTarget, "{}",
                 std::string("failed to load the default window icon from the application icon resource: ") +
                     (context_.icon_png ? "the embedded icon does not decode" : "no icon is embedded"));
      return;
    }
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
  }

  WebWindow* window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.isNull()) return nullptr;
    return it->second.data();
  }

  Result<void> create_window_now(const WindowSpec& spec) {
    if (spec.label.empty()) return fail("a window needs a label");
    if (window(spec.label) != nullptr) return fail("a window with label `" + spec.label + "` already exists");
    auto* w = new WebWindow(this, spec.label);
    if (auto* page = qobject_cast<WebPage*>(w->page())) page->set_stopped_notice(spec.stopped_notice);
    w->setWindowTitle(qs(spec.title));
    w->resize(spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) w->setMinimumSize(spec.min_width, spec.min_height);
    Qt::WindowFlags flags = Qt::Window;
    if (!spec.decorations) flags |= Qt::FramelessWindowHint;
    if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (spec.click_through) flags |= Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint;
    if (spec.bypass_window_manager) flags |= Qt::X11BypassWindowManagerHint;
    if (spec.show_without_activating) {
      if (!spec.focus_on_click) flags |= Qt::WindowDoesNotAcceptFocus;
      w->setAttribute(Qt::WA_ShowWithoutActivating, true);
    }
    if (spec.skip_taskbar) flags |= Qt::Tool;
    w->setWindowFlags(flags);
    if (!spec.resizable) w->setFixedSize(spec.width, spec.height);
    if (spec.transparent) {
      w->make_transparent();
    } else if (spec.backdrop) {
      w->page()->setBackgroundColor(QColor(static_cast<QRgb>(*spec.backdrop | 0xFF000000u)));
    }
    if (spec.center) {
      if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        w->move(g.x() + std::max(0, (g.width() - spec.width) / 2), g.y() + std::max(0, (g.height() - spec.height) / 2));
      }
    }
    windows_[spec.label] = w;
    if (spec.on_page_painted) w->watch_first_paint(spec.on_page_painted);
    if (spec.on_page_loaded)
      QObject::connect(w, &QWebEngineView::loadFinished, w, [handler = spec.on_page_loaded](bool ok) { handler(ok); });
    w->load(page_url(spec.page));
    if (spec.visible) w->show();
    // A hidden window's page still runs and paints (its first paint is what
    // reveals the main window), as it would in a window shown later.
    else w->page()->setVisible(true);
    return {};
  }

  template <class F>
  Result<void> window_op(std::string_view label, F f) {
    auto r = on_gui<Result<void>>([this, l = std::string(label), f]() -> Result<void> {
      auto* w = window(l);
      if (w == nullptr) return fail("window not found: " + l);
      f(*w);
      return {};
    });
    if (!r) return fail(r.error());
    return *r;
  }

  template <class T, class F>
  Result<T> window_query(std::string_view label, F f) {
    auto r = on_gui<Result<T>>([this, l = std::string(label), f]() -> Result<T> {
      auto* w = window(l);
      if (w == nullptr) return fail("window not found: " + l);
      return f(*w);
    });
    if (!r) return fail(r.error());
    return *r;
  }

  template <class F>
  void post(F f) {
    if (is_gui_thread()) {
      f();
      return;
    }
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
  }

  // Runs `f` on the GUI thread and gives its result; from another thread
  // this waits (bounded) for the GUI thread to get to it.
  template <class T, class F>
  Result<T> on_gui(F f) {
    if (is_gui_thread()) return f();
    if (qApp == nullptr) return fail("shell is not running");
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    QMetaObject::invokeMethod(
        qApp, [promise, f]() mutable { promise->set_value(f()); }, Qt::QueuedConnection);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("shell is not running");
    return future.get();
  }

  void builtin_service(const std::string& label, const std::string& command, const json::Json& args,
                       ReplyChannel& reply) {
    auto bar = command.find('|');
    std::string service = command.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string op = bar == std::string::npos ? "" : command.substr(bar + 1);
    json::CommandArgs a(command, &args);
    auto text = [&](const char* key) { return a.required<std::string>(key); };

    if (service == "event") {
      if (op == "listen" || op == "unlisten") {
        reply.ok(json::Json(nullptr));
        return;
      }
      if (op == "emit" || op == "emit_to") {
        auto name = text("event");
        if (!name) return reply.error_text(name.error());
        // A page may not forge the core's own events.
        if (context_.page_may_emit && !context_.page_may_emit(*name))
          return reply.error_text("event " + *name + " may not be emitted by a page");
        json::OrderedJson payload = nullptr;
        if (args.is_object() && args.contains("payload"))
          payload = json::OrderedJson::parse(json::dump(args["payload"]));
        if (op == "emit") {
          emit_all(*name, payload);
        } else {
          auto target = text("target");
          if (!target) return reply.error_text(target.error());
          for (auto& [l, w] : windows_)
            if (w && l == *target) emit w->bridge()->event(qs(*name), qs(json::dump(payload)));
        }
        reply.ok(json::Json(nullptr));
        return;
      }
    } else if (service == "menu" || service == "image" || service == "resources") {
      menus_.handle(label, service, op, args, reply);
      return;
    } else if (service == "app" && op == "version") {
      reply.ok(json::Json(context_.version));
      return;
    } else if (service == "deep-link" && op == "get_current" && config_.deep_link) {
      std::lock_guard lock(deep_link_mutex_);
      if (current_links_.empty()) reply.ok(json::Json(nullptr));
      else reply.ok(json::Json(current_links_));
      return;
    } else if (service == "clipboard-manager" && config_.clipboard) {
      if (op == "write_text") {
        auto t = text("text");
        if (!t) return reply.error_text(t.error());
        QGuiApplication::clipboard()->setText(qs(*t));
        reply.ok(json::Json(nullptr));
        return;
      }
      if (op == "read_text") {
        reply.ok(json::Json(ss(QGuiApplication::clipboard()->text())));
        return;
      }
    } else if (service == "opener" && op == "open_url" && config_.opener) {
      auto url = text("url");
      if (!url) return reply.error_text(url.error());
      if (auto allowed = check_open_url(*url); !allowed) return reply.error_text(allowed.error());
      if (!QDesktopServices::openUrl(QUrl(qs(*url)))) return reply.error_text("Failed to open url " + *url);
      reply.ok(json::Json(nullptr));
      return;
    } else if (service == "process" && config_.process) {
      if (op == "restart") {
        restart();
        reply.error_text("restart failed");
        return;
      }
      if (op == "exit") {
        auto code = a.optional<std::int32_t>("code");
        if (!code) return reply.error_text(code.error());
        exit(code->value_or(0));
        reply.ok(json::Json(nullptr));
        return;
      }
    } else if (service == "window") {
      auto target = a.optional<std::string>("label");
      if (!target) return reply.error_text(target.error());
      std::string l = target->value_or(label);
      Result<void> done = fail("unknown window operation " + op);
      if (op == "show") done = show(l);
      else if (op == "hide") done = hide(l);
      else if (op == "close") done = close(l);
      else if (op == "unminimize") done = unminimize(l);
      else if (op == "minimize") done = window_op(l, [](WebWindow& w) { w.showMinimized(); });
      else if (op == "set_focus") done = focus(l);
      else if (op == "toggle_maximize")
        done = window_op(l, [](WebWindow& w) {
          if (w.isMaximized()) w.showNormal();
          else w.showMaximized();
        });
      else if (op == "set_ignore_cursor_events") {
        auto value = a.required<bool>("value");
        if (!value) return reply.error_text(value.error());
        done = window_op(l, [v = *value](WebWindow& win) { win.set_ignore_cursor_events(v); });
      } else if (op == "set_painted") {
        // A transparent window whose page draws nothing says so, and the
        // compositing manager leaves it out of the frames it composes (an
        // opacity of 0: it stays mapped and stacked and takes input as
        // before). A software compositor blends a full-size transparent
        // overlay over a changing video at the cost of the video itself. A
        // page says it only of its own window.
        if (l != label) return reply.error_text("a page says only of its own window whether it paints");
        auto value = a.required<bool>("value");
        if (!value) return reply.error_text(value.error());
        auto painted_width = a.optional<std::int32_t>("width");
        auto painted_height = a.optional<std::int32_t>("height");
        if (!painted_width) return reply.error_text(painted_width.error());
        if (!painted_height) return reply.error_text(painted_height.error());
        std::optional<QSize> at;
        if (*painted_width && *painted_height) at = QSize(**painted_width, **painted_height);
        done = window_op(l, [v = *value, at](WebWindow& win) { win.page_painted(v, at); });
      } else if (op == "monitor_from_point") {
        auto x = a.required<double>("x");
        auto y = a.required<double>("y");
        if (!x) return reply.error_text(x.error());
        if (!y) return reply.error_text(y.error());
        reply.ok(monitor_at_physical(*x, *y));
        return;
      } else if (op == "start_dragging") done = start_dragging(l);
      else if (op == "set_min_size") {
        auto wd = a.required<std::int32_t>("width");
        auto ht = a.required<std::int32_t>("height");
        if (!wd) return reply.error_text(wd.error());
        if (!ht) return reply.error_text(ht.error());
        done = window_op(l, [w = *wd, h = *ht](WebWindow& win) { win.setMinimumSize(std::max(0, w), std::max(0, h)); });
      } else if (op == "set_resizable") {
        auto value = a.required<bool>("value");
        if (!value) return reply.error_text(value.error());
        done = window_op(l, [v = *value](WebWindow& win) { win.set_resizable(v); });
      } else if (op == "set_shadow") {
        // Shadows belong to the compositor on X11; nothing to change here.
        done = window_op(l, [](WebWindow&) {});
      } else if (op == "start_resize_dragging") {
        auto direction = text("direction");
        if (!direction) return reply.error_text(direction.error());
        auto edges = resize_edges(*direction);
        if (!edges) return reply.error_text("unknown resize direction " + *direction);
        done = window_op(l, [e = *edges](WebWindow& win) {
          if (auto* handle = win.windowHandle()) handle->startSystemResize(e);
        });
      } else if (op == "set_size" || op == "set_position") {
        auto first = a.required<std::int32_t>(op == "set_size" ? "width" : "x");
        auto second = a.required<std::int32_t>(op == "set_size" ? "height" : "y");
        if (!first) return reply.error_text(first.error());
        if (!second) return reply.error_text(second.error());
        // Sizes come in logical pixels, positions in physical ones (what
        // outer_position reports).
        if (op == "set_size") {
          done = set_size(l, *first, *second);
        } else {
          done = window_op(l, [x = *first, y = *second](WebWindow& win) {
            const qreal scale = win.devicePixelRatioF();
            win.move(qRound(x / scale), qRound(y / scale));
          });
        }
      } else if (op == "inner_size" || op == "outer_size" || op == "outer_position" || op == "inner_position" ||
                 op == "scale_factor" || op == "current_monitor" || op == "primary_monitor" ||
                 op == "available_monitors" || op == "title" || op == "is_focused" || op == "is_maximized" ||
                 op == "cursor_position") {
        auto value = window_query<json::Json>(
            l, [op](WebWindow& win) -> Result<json::Json> { return window_fact(win, op); });
        if (!value) return reply.error_text(value.error());
        reply.ok(std::move(*value));
        return;
      } else if (op == "is_visible" || op == "is_minimized") {
        auto v = op == "is_visible" ? is_visible(l) : is_minimized(l);
        if (!v) return reply.error_text(v.error());
        reply.ok(json::Json(*v));
        return;
      }
      if (!done) return reply.error_text(done.error());
      reply.ok(json::Json(nullptr));
      return;
    }
    reply.error_text("Command " + command + " not found");
  }

  DesktopShellBuilder::Config& config_;
  AppContext context_;
  std::vector<std::string> argv_;
  // Read once, before any page loads: whether the bridge-check page is served.
  const bool remote_debugging_;
  std::thread::id gui_thread_;
  std::atomic<bool> running_{false};
  std::optional<int> exit_code_;
  QWebEngineProfile* profile_ = nullptr;
  AssetSchemeHandler* scheme_handler_ = nullptr;
  std::map<std::string, QPointer<WebWindow>, std::less<>> windows_;
  // Who wants to know when a window goes, by label (GUI thread only).
  std::map<std::string, std::vector<std::function<void()>>, std::less<>> destroyed_handlers_;
  std::map<std::string, std::vector<std::function<void(const WindowEvent&)>>, std::less<>> event_handlers_;
  std::unique_ptr<SingleInstance> single_instance_;
  // Raw-call tokens of the open windows' bridges, to their labels (GUI thread only).
  std::map<std::string, std::string, std::less<>> raw_tokens_;
  std::mutex deep_link_mutex_;
  std::vector<std::string> current_links_;
  MenuService menus_;
};

// ---- PageBridge ----

PageBridge::PageBridge(ShellCore* core, QString label, QString raw_path, QObject* parent)
    : QObject(parent), core_(core), label_(std::move(label)), raw_path_(std::move(raw_path)) {}

QFuture<QString> PageBridge::invoke(const QString& name, const QString& argsJson) {
  auto promise = std::make_shared<QPromise<QString>>();
  promise->start();
  auto future = promise->future();
  ReplyChannel reply(name.toStdString(), [promise](bool ok, std::string value_json) {
    promise->addResult(QString::fromStdString(envelope(ok, value_json)));
    promise->finish();
  });
  // Only a page we served may use the bridge; a page that navigated
  // elsewhere keeps its channel object but not its rights.
  bool own_origin = false;
  if (auto* channel = qobject_cast<QWebChannel*>(parent()))
    if (auto* page = qobject_cast<QWebEnginePage*>(channel->parent())) {
      const QUrl url = page->url();
      own_origin = url.scheme() == qs(kAssetScheme) && url.host() == QStringLiteral("localhost");
    }
  core_->handle_call(label_, own_origin, name, argsJson, std::move(reply));
  return future;
}

// ---- WebPage ----

WebPage::WebPage(ShellCore* core, QString label, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), core_(core), label_(std::move(label)) {
  // The camera serves the settings window's preview of the chosen camera,
  // on our own pages only; every other window, origin and feature is refused.
  connect(this, &QWebEnginePage::renderProcessTerminated, this,
          [this](RenderProcessTerminationStatus status, int exit_code) { render_process_ended(status, exit_code); });
  connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
    const bool own = origin.scheme() == qs(kAssetScheme) && origin.host() == QStringLiteral("localhost");
    const bool grant = feature == MediaVideoCapture && own && label_ == QStringLiteral("settings");
    setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
    if (!grant)
      TAVIX_INFO(kTarget, "{}",
                 "shell: permission " + std::to_string(static_cast<int>(feature)) + " for '" + ss(label_) + "' at " +
                     logging::neutralize(ss(origin.toString())) + " refused");
  });
}

void WebPage::render_process_ended(RenderProcessTerminationStatus status, int exit_code) {
  const char* how = status == NormalTerminationStatus     ? "ended"
                    : status == AbnormalTerminationStatus ? "ended abnormally"
                    : status == CrashedTerminationStatus  ? "crashed"
                                                          : "was killed";
  const auto now = std::chrono::steady_clock::now();
  // Whether `loads` already holds as many loads in the last minute as it may.
  auto spent = [now](std::deque<std::chrono::steady_clock::time_point>& loads) {
    while (!loads.empty() && now - loads.front() > std::chrono::minutes(1)) loads.pop_front();
    return loads.size() >= kReloadsPerMinute;
  };
  const std::string what = "shell: the render process of '" + ss(label_) + "' " + how + " (exit code " +
                           std::to_string(exit_code) + ")";
  // What the core sends the page from now on waits for the next document.
  if (auto* w = qobject_cast<WebWindow*>(parent())) {
    w->page_unready();
    w->view_replaced();
  }
  if (showing_notice_) {
    // The notice's own process ended: nothing of the page's is to blame,
    // and the notice is all the window has to show.
    if (spent(notice_reloads_)) {
      TAVIX_ERROR(
          kTarget, "{}",
          what + "; not showing its notice again after " + std::to_string(kReloadsPerMinute) + " times in a minute");
      return;
    }
    notice_reloads_.push_back(now);
    TAVIX_WARN(kTarget, "{}", what + "; showing its notice again");
    const QUrl stopped = stopped_;
    QTimer::singleShot(0, this, [this, stopped] { show_stopped_notice(stopped); });
    return;
  }
  QUrl at = url().isEmpty() ? requestedUrl() : url();
  if (spent(reloads_)) {
    const std::string limit = what + "; not reloading it again after " + std::to_string(kReloadsPerMinute) +
                              " reloads in a minute";
    if (!stopped_notice_) {
      TAVIX_ERROR(kTarget, "{}", limit);
      return;
    }
    TAVIX_ERROR(kTarget, "{}", limit + "; the window says it stopped and offers to reload it");
    QTimer::singleShot(0, this, [this, at] { show_stopped_notice(at); });
    return;
  }
  reloads_.push_back(now);
  TAVIX_WARN(kTarget, "{}", what + "; reloading " + logging::neutralize(ss(at.toString())));
  // Not from inside the signal: the engine is still tearing the old process down.
  QTimer::singleShot(0, this, [this, at] { load(at); });
}

void WebPage::show_stopped_notice(const QUrl& stopped) {
  stopped_ = stopped;
  const bool meeting = stopped.path().startsWith(QStringLiteral("/meeting/"));
  load(page_url(std::string(meeting ? kMeetingStoppedPage : kStoppedPage)));
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (url.scheme() == qs(kAssetScheme) && url.host() == QStringLiteral("localhost")) {
    if (url.path() == qs(kReloadStoppedPath)) {
      // The notice's Reload: the page it stands in for, where it was. Only
      // the notice itself asks this, and only of its own window.
      if (isMainFrame && showing_notice_ && stopped_.isValid()) {
        const QUrl back = stopped_;
        TAVIX_INFO(kTarget, "{}",
                   "shell: reloading the page of '" + ss(label_) +
                       "' at the user's request: " + logging::neutralize(ss(back.toString())));
        QTimer::singleShot(0, this, [this, back] { load(back); });
      }
      return false;
    }
    // A new document of the page (a jump within this one keeps it).
    const bool same_document = url.adjusted(QUrl::RemoveFragment) == this->url().adjusted(QUrl::RemoveFragment) &&
                               url.hasFragment() && type != NavigationTypeReload;
    if (isMainFrame && !same_document) {
      showing_notice_ = is_stopped_page(url.path());
      if (auto* w = qobject_cast<WebWindow*>(parent())) w->page_unready();
    }
    return true;
  }
  if (url.scheme() == QStringLiteral("about") || url.scheme() == QStringLiteral("data")) return !isMainFrame;
  if (type == NavigationTypeLinkClicked) core_->open_external(url);
  else
    TAVIX_WARN(kTarget, "{}",
               "shell: navigation of '" + ss(label_) + "' to " + logging::neutralize(ss(url.toString())) + " refused");
  return false;
}

QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
  std::string text = "webview '" + ss(label_) + "': " + logging::neutralize(ss(message)) + " (" +
                     logging::neutralize(ss(source)) + ":" + std::to_string(line) + ")";
  if (level == ErrorMessageLevel) TAVIX_WARN("desktop_lib::webview", "{}", text);
  else TAVIX_DEBUG("desktop_lib::webview", "{}", text);
}

// ---- AssetSchemeHandler ----

AssetSchemeHandler::AssetSchemeHandler(ShellCore* core, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), core_(core) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != QByteArrayLiteral("GET") || url.host() != QStringLiteral("localhost")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  std::string path = ss(url.path(QUrl::FullyEncoded));
  if (path.empty()) path = "/";
  if (path.rfind(kRawCallPrefix, 0) == 0) {
    core_->raw_call(job, path.substr(kRawCallPrefix.size()));
    return;
  }
  auto asset = core_->find_asset(path);
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(asset->bytes.data(), static_cast<qsizetype>(asset->bytes.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(asset->mime), buffer);
}

// ---- WebWindow ----

void WebWindow::set_resizable(bool resizable) {
  if (!resizable) {
    if (!fixed_) saved_min_ = minimumSize();
    fixed_ = true;
    setFixedSize(size());
    return;
  }
  if (!fixed_) return;
  fixed_ = false;
  setMinimumSize(saved_min_);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void WebWindow::set_corner_radius(int radius) {
  corner_radius_ = std::max(0, radius);
  apply_mask();
}

void WebWindow::apply_mask() {
  // A decorated window's corners are its window manager's frame: cutting
  // the client area inside that frame would only notch it.
  const bool frameless = windowFlags().testFlag(Qt::FramelessWindowHint);
  if (corner_radius_ == 0 || !frameless || isMaximized() || isFullScreen()) {
    if (!mask().isEmpty()) clearMask();
    return;
  }
  setMask(rounded_region(size(), corner_radius_));
}

void WebWindow::set_ignore_cursor_events(bool ignore) {
  Qt::WindowFlags flags = windowFlags();
  flags.setFlag(Qt::WindowTransparentForInput, ignore);
  if (flags == windowFlags()) return;
  if (QWindow* handle = windowHandle()) {
    // Straight to the native window: QWidget::setWindowFlags would
    // recreate it, hiding a shown window.
    overrideWindowFlags(flags);
    handle->setFlags(flags);
  } else {
    setWindowFlags(flags);
  }
}

void WebWindow::make_transparent() {
  transparent_ = true;
  setAttribute(Qt::WA_TranslucentBackground, true);
  page()->setBackgroundColor(Qt::transparent);
  for (QObject* child : children()) follow_view_background(child);
}

void WebWindow::follow_view_background(QObject* child) {
  // The engine's view of the page: a Qt Quick widget that the engine adds
  // when the page first loads, and anew when a page is reloaded after its
  // render process ended. Once a page has loaded, the engine takes the
  // background colour the page has at its first paint for the view's own:
  // the widget's clear colour and what the engine draws beneath the page.
  // It keeps that colour when the page turns transparent later, so what the
  // page leaves unpainted shows it, or what earlier frames left there, or
  // white after a new render process, instead of what lies beneath the
  // window. Giving the page its transparent background again puts it right.
  auto* view = qobject_cast<QQuickWidget*>(child);
  if (view == nullptr) return;
  QPointer<QQuickWidget> watched(view);
  // Queued: the change is signalled from inside the engine's own, which
  // goes on to set the same colour beneath the page.
  connect(
      view->quickWindow(), &QQuickWindow::colorChanged, this,
      [this, watched] {
        if (watched && watched->quickWindow()->color().alpha() != 0) restore_transparent_background();
      },
      Qt::QueuedConnection);
}

void WebWindow::restore_transparent_background() {
  TAVIX_DEBUG(kTarget, "{}",
              "shell: the view of '" + label_ + "' took its page's opaque background; transparent again");
  // The page passes a colour on to the engine only when it differs from the
  // one it holds: another transparent colour first.
  page()->setBackgroundColor(QColor(0, 0, 1, 0));
  page()->setBackgroundColor(Qt::transparent);
}

void WebWindow::notify(const char* event, const json::OrderedJson& payload) {
  if (bridge_) emit bridge_->event(QString::fromUtf8(event), qs(json::dump(payload)));
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  if (corner_radius_ > 0) apply_mask();
  const qreal scale = devicePixelRatioF();
  notify("window-resized",
         {{"width", qRound(event->size().width() * scale)}, {"height", qRound(event->size().height() * scale)}});
  core_->window_event(label_, WindowEvent{WindowEvent::Kind::resized, 0, 0, qRound(event->size().width() * scale),
                                          qRound(event->size().height() * scale)});
}

void WebWindow::moveEvent(QMoveEvent* event) {
  QWebEngineView::moveEvent(event);
  const qreal scale = devicePixelRatioF();
  notify("window-moved", {{"x", qRound(pos().x() * scale)}, {"y", qRound(pos().y() * scale)}});
  core_->window_event(
      label_, WindowEvent{WindowEvent::Kind::moved, qRound(pos().x() * scale), qRound(pos().y() * scale), 0, 0});
}

bool WebWindow::event(QEvent* event) {
  const bool handled = QWebEngineView::event(event);
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)
    notify("window-focus-changed", {{"focused", event->type() == QEvent::WindowActivate}});
  if (event->type() == QEvent::WindowStateChange && corner_radius_ > 0) apply_mask();
  if (event->type() == QEvent::ChildAdded && transparent_)
    follow_view_background(static_cast<QChildEvent*>(event)->child());
  if (event->type() == QEvent::ScreenChangeInternal) {
    const qreal scale = devicePixelRatioF();
    if (scale != last_scale_) {
      last_scale_ = scale;
      notify("window-scale-changed",
             {{"scaleFactor", scale},
              {"size", {{"width", qRound(width() * scale)}, {"height", qRound(height() * scale)}}}});
    }
  }
  return handled;
}

WebWindow::WebWindow(ShellCore* core, const std::string& label) : core_(core), label_(label) {
  setAttribute(Qt::WA_DeleteOnClose, true);
  // Qt shows tooltips only in the active window unless told otherwise; the
  // few a page lets through (data-allow-native-tooltip) belong also to
  // windows that never take the focus, such as the hover tab.
  setAttribute(Qt::WA_AlwaysShowToolTips, true);
  auto* page = new WebPage(core, qs(label), core->profile(), this);
  auto* channel = new QWebChannel(page);
  bridge_ = new PageBridge(core, qs(label), qs(core->raw_path_for(label)), channel);
  channel->registerObject(QStringLiteral("tavix"), bridge_);
  page->setWebChannel(channel);
  setPage(page);
  connect(this, &QWebEngineView::loadFinished, this, [this](bool) { loaded(); });
}

void WebWindow::run_script(const QString& script) {
  if (ready_) {
    page()->runJavaScript(script);
    return;
  }
  if (held_.size() >= kHeldScripts) {
    held_.pop_front();
    if (dropped_++ == 0)
      TAVIX_WARN(kTarget, "{}",
                 "shell: the page of '" + label_ + "' is not ready and holds " + std::to_string(kHeldScripts) +
                     " scripts; dropping the oldest");
  }
  held_.push_back(script);
}

void WebWindow::page_ready() {
  ready_ = true;
  // The page says so once it has painted. A document loaded again has a
  // new view of the engine's (the one for the old render process went with
  // it), and a view added to a window already on the screen was at times
  // left out of what the window showed: a remote window's header stayed its
  // window's bare background above the video while its page had painted
  // (measured: about one kill of its renderer in ten here). Repainting the
  // window and the view brings it in (none in eight runs since). Only
  // then: an ordinary document keeps the view it was loaded into.
  if (view_replaced_ && isVisible()) {
    view_replaced_ = false;
    update();
    for (QObject* child : children())
      if (auto* view = qobject_cast<QQuickWidget*>(child)) view->update();
  }
  if (!held_.empty())
    TAVIX_DEBUG(
        kTarget, "{}",
        "shell: the page of '" + label_ + "' is ready; running " + std::to_string(held_.size()) + " held script(s)");
  auto held = std::move(held_);
  held_.clear();
  for (const auto& script : held) page()->runJavaScript(script);
}

void WebWindow::page_unready() {
  ready_ = false;
  ++document_;
  dropped_ = 0;
  if (!on_painted_) return;
  // Nothing of the new document's is painted yet.
  painting_ = true;
  setWindowOpacity(0.0);
  if (std::exchange(painted_document_, false)) on_painted_(false);
}

void WebWindow::watch_first_paint(std::function<void(bool painted)> handler) {
  on_painted_ = std::move(handler);
  painted_document_ = false;
  setWindowOpacity(0.0);
}

void WebWindow::page_painted(bool painted, std::optional<QSize> at) {
  painting_ = painted;
  if (on_painted_ && !painted_document_ && at) {
    // A paint at a size the window has left since says nothing of what it
    // holds now; the page reports again once it has painted at this one.
    const qreal scale = devicePixelRatioF();
    if (std::abs(at->width() - qRound(width() * scale)) <= 1 &&
        std::abs(at->height() - qRound(height() * scale)) <= 1) {
      painted_document_ = true;
      on_painted_(true);
    }
  }
  setWindowOpacity(painting_ && (!on_painted_ || painted_document_) ? 1.0 : 0.0);
}

void WebWindow::loaded() {
  if (on_painted_ && !painted_document_) {
    QPointer<WebWindow> self(this);
    const std::uint64_t document = document_;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kPaintWait), this, [self, document] {
      if (!self || self->painted_document_ || self->document_ != document) return;
      TAVIX_WARN(kTarget, "{}", "shell: the page of '" + self->label_ + "' never said it painted; showing it");
      self->painted_document_ = true;
      self->setWindowOpacity(self->painting_ ? 1.0 : 0.0);
      self->on_painted_(true);
    });
  }
  if (ready_) return;
  // The notice that the page stopped runs nothing the core sends: what is
  // held waits for the page it stands in for.
  if (auto* p = qobject_cast<WebPage*>(page()); p && p->showing_stopped_notice()) return;
  QPointer<WebWindow> self(this);
  const std::uint64_t document = document_;
  QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait), this, [self, document] {
    if (!self || self->ready_ || self->document_ != document) return;
    TAVIX_WARN(kTarget, "{}",
               "shell: the page of '" + self->label_ + "' never said it was ready; running its " +
                   std::to_string(self->held_.size()) + " held script(s)");
    self->page_ready();
  });
}

WebWindow::~WebWindow() {
  // The page belongs to this view; make sure it goes first.
  delete page();
}

void WebWindow::closeEvent(QCloseEvent* event) {
  core_->window_closed(label_);
  event->accept();
}

}  // namespace qt

// ---- builder ----

DesktopShellBuilder::DesktopShellBuilder() : config_(std::make_unique<Config>()) {}
DesktopShellBuilder::~DesktopShellBuilder() = default;

ManagedState& DesktopShellBuilder::state() { return config_->state; }

DesktopShellBuilder& DesktopShellBuilder::single_instance(SecondInstanceCallback cb) {
  config_->single_instance = true;
  config_->on_second_instance = std::move(cb);
  return *this;
}
DesktopShellBuilder& DesktopShellBuilder::deep_link() {
  config_->deep_link = true;
  return *this;
}
DesktopShellBuilder& DesktopShellBuilder::clipboard() {
  config_->clipboard = true;
  return *this;
}
DesktopShellBuilder& DesktopShellBuilder::opener() {
  config_->opener = true;
  return *this;
}
DesktopShellBuilder& DesktopShellBuilder::updater() {
  config_->updater = true;
  return *this;
}
DesktopShellBuilder& DesktopShellBuilder::process() {
  config_->process = true;
  return *this;
}
DesktopShellBuilder& DesktopShellBuilder::setup(SetupHook hook) {
  config_->setup = std::move(hook);
  return *this;
}
DesktopShellBuilder& DesktopShellBuilder::teardown(TeardownHook hook) {
  config_->teardown = std::move(hook);
  return *this;
}
DesktopShellBuilder& DesktopShellBuilder::raw_command_handler(RawCommandHandler handler) {
  config_->raw_handler = std::move(handler);
  return *this;
}

DesktopShellBuilder& DesktopShellBuilder::command_handler(CommandHandler handler) {
  config_->handler = std::move(handler);
  return *this;
}

int DesktopShellBuilder::run(int argc, char** argv, AppContext context) {
  std::vector<std::string> args(argv, argv + argc);

  // Before the application object: the engine must know our scheme first.
  QWebEngineUrlScheme scheme(QByteArray(kAssetScheme.data(), kAssetScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  qRegisterMetaType<QFuture<QString>>();
  // One engine serves every web view, so the windows' browser arguments (one
  // string, the same for all) are the engine's switches. They turn on GPU
  // compositing, which transparent pages need: measured under Xvfb with
  // picom, the engine's software path blends each frame over the last, so
  // what a page stops painting never clears.
  // A user's switches of the same names keep their features: the engine
  // would read only the last --disable-features.
  if (!context.windows.empty() && !context.windows.front().browser_args.empty()) {
    const char* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const std::string flags = merge_engine_switches(given ? given : "", context.windows.front().browser_args);
    // Before the web engine, which reads it, exists.
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QCoreApplication::setOrganizationName(QStringLiteral("Tavix"));
  QCoreApplication::setApplicationName(QStringLiteral("tavix"));

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  const std::string core_identifier = context.identifier;
  qt::ShellCore core(*config_, std::move(context), args);

  if (config_->single_instance) {
    std::vector<std::string> handed(args.begin(), args.end());
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec).string();
    auto instance = SingleInstance::acquire(core_identifier, handed, cwd);
    if (!instance) {
      TAVIX_ERROR("desktop_lib::shell", "{}", "shell: single instance: " + instance.error());
    } else if (!*instance) {
      TAVIX_INFO("desktop_lib::shell", "shell: handed the launch to the running instance");
      return 0;
    } else {
      auto cb = config_->on_second_instance;
      (*instance)->on_message([&core, cb](const std::vector<std::string>& a, const std::string& dir) {
        if (cb) cb(core, a, dir);
      });
      core.set_single_instance(std::move(*instance));
    }
  }
  if (config_->deep_link) core.deep_link_arguments(args);
  return core.run();
}

}  // namespace tavix::shell
