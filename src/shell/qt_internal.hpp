#pragma once
// Qt objects of the shell. Only src/shell includes this.

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace tavix::shell::qt {

class ShellCore;

// The one object a page's channel carries, registered as `tavix`. It knows
// the window it belongs to; the page cannot tell it otherwise.
class PageBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)
  Q_PROPERTY(QString rawPath READ raw_path CONSTANT)

 public:
  PageBridge(ShellCore* core, QString label, QString raw_path, QObject* parent);
  QString label() const { return label_; }
  // Where this window's page fetches raw-reply commands: the path prefix
  // with this window's token, to which the page appends the command name.
  QString raw_path() const { return raw_path_; }

  // A page call: the command name and its arguments as JSON text. The
  // future resolves once with the reply envelope {"ok": v} or {"error": v}.
  Q_INVOKABLE QFuture<QString> invoke(const QString& name, const QString& argsJson);

 signals:
  // Native-to-page events: the event name and its payload as JSON text.
  void event(const QString& name, const QString& payloadJson);

 private:
  ShellCore* core_;
  QString label_;
  QString raw_path_;
};

// Keeps navigation on our own origin; other links go to the URL opener.
class WebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  WebPage(ShellCore* core, QString label, QWebEngineProfile* profile, QObject* parent);

  // Whether a page that keeps ending past the reload limit gives way to the
  // shell's notice that it stopped, with a Reload button (see
  // `render_process_ended`); otherwise it is left blank.
  void set_stopped_notice(bool on) { stopped_notice_ = on; }
  // Whether the current document is that notice.
  bool showing_stopped_notice() const { return showing_notice_; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  // A page whose render process ended (killed for memory, crashed) is blank
  // until loaded again: it is reloaded where it was, and restores itself
  // from the core. A page that keeps ending is not reloaded again after a
  // few reloads in a minute, so a renderer that dies at once cannot loop.
  // Blank is no answer for a window the user works in: the main window is
  // transparent, so a blank page takes it off the screen while the user is
  // still in the meeting. Such a window shows the shell's own notice in its
  // place, a static page that runs no script of the app's, with a Reload
  // button: the page that kept ending is loaded again only when the user
  // asks, so the storm stays bounded by the user's own clicks.
  void render_process_ended(RenderProcessTerminationStatus status, int exit_code);
  // The notice that the page at `stopped` stopped, in its place.
  void show_stopped_notice(const QUrl& stopped);

  ShellCore* core_;
  QString label_;
  std::deque<std::chrono::steady_clock::time_point> reloads_;
  // Loads of the notice itself after its own render process ended: bounded
  // the same way.
  std::deque<std::chrono::steady_clock::time_point> notice_reloads_;
  bool stopped_notice_ = false;
  bool showing_notice_ = false;
  QUrl stopped_;  // the page the notice stands in for
};

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(ShellCore* core, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  ShellCore* core_;
};

// A top-level window holding one web view. Closing it destroys it.
class WebWindow : public QWebEngineView {
  Q_OBJECT
 public:
  WebWindow(ShellCore* core, const std::string& label);
  ~WebWindow() override;
  PageBridge* bridge() const { return bridge_; }
  const std::string& label() const { return label_; }
  // Fixed at its current size, or free again with the minimum it had.
  void set_resizable(bool resizable);
  // Corners cut by a window mask of this radius in logical pixels, kept
  // across resizes and lifted while maximised or full screen; 0: no mask.
  void set_corner_radius(int radius);
  // Pointer input passes through the window to what lies beneath it (on
  // X11 an empty input shape); the window still shows.
  void set_ignore_cursor_events(bool ignore);
  // What the page leaves unpainted shows what lies beneath the window, for
  // as long as the window lives, whatever the page painted before. Called
  // before the native window exists: this is what picks an ARGB visual.
  void make_transparent();

  // The core's scripts for the page: run at once while its document is
  // ready, held until it is otherwise (at most kHeldScripts, the oldest
  // going first). A new document (a navigation, a reload after the renderer
  // died) is not ready until it says so; one that never says so within
  // kReadyWait of its load gets what was held all the same.
  void run_script(const QString& script);
  void page_ready();
  void page_unready();
  // The page's render process ended: the engine gives the next document a
  // view of its own, which the window brings in once that document paints.
  void view_replaced() { view_replaced_ = true; }
  static constexpr std::size_t kHeldScripts = 512;
  static constexpr std::chrono::seconds kReadyWait{10};

  // The page's report that it has painted (`set_painted`): whether it draws
  // anything at all (the window's opacity: a compositing manager leaves a
  // window at 0 out of what it composes) and, when it says, the size in
  // physical pixels it painted at.
  void page_painted(bool painted, std::optional<QSize> at);
  // Tells `handler` of the page's first paint at the window's size in each
  // document, and of a new document replacing a painted one (see
  // WindowSpec::on_page_painted). The window is at opacity 0 until then.
  void watch_first_paint(std::function<void(bool painted)> handler);
  static constexpr std::chrono::seconds kPaintWait{10};

 protected:
  void closeEvent(QCloseEvent* event) override;
  // The page hears of its own window's size, position and scale changes
  // ("window-resized", "window-moved", "window-scale-changed"), in physical
  // pixels, and of gaining and losing focus ("window-focus-changed").
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void notify(const char* event, const json::OrderedJson& payload);
  void apply_mask();
  // A transparent window's page gets its transparent background back each
  // time the engine's view takes the page's opaque one for its own.
  void follow_view_background(QObject* child);
  void restore_transparent_background();

  void loaded();

  ShellCore* core_;
  std::string label_;
  PageBridge* bridge_ = nullptr;
  bool ready_ = false;
  bool view_replaced_ = false;
  std::function<void(bool painted)> on_painted_;
  bool painted_document_ = false;  // the page painted this document at the window's size
  bool painting_ = true;           // the page's last word on whether it draws anything
  std::uint64_t document_ = 0;     // counts the documents the page was given
  std::deque<QString> held_;
  std::size_t dropped_ = 0;  // of the held scripts, for this document
  bool fixed_ = false;
  QSize saved_min_;
  qreal last_scale_ = 1.0;
  int corner_radius_ = 0;
  bool transparent_ = false;
};

}  // namespace tavix::shell::qt
