#pragma once
// A small Chrome DevTools Protocol client for driving the shell's pages
// over Qt WebEngine's remote debugging port: lists the targets and
// evaluates expressions in a page (awaiting promises, values by JSON).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::test {

struct CdpTarget {
  std::string id;
  std::string type;
  std::string url;
  std::string ws_url;
};

// GET /json/list on 127.0.0.1:port; an error while nothing listens yet.
Result<std::vector<CdpTarget>> list_targets(int port);
// The browser's own endpoint (GET /json/version), for browser-wide domains.
Result<std::string> browser_ws_url(int port);

class CdpPage {
 public:
  static Result<std::unique_ptr<CdpPage>> connect(int port, const std::string& ws_url);
  ~CdpPage();

  // Evaluates `expression` (awaiting a returned promise). The value comes
  // back as JSON; a thrown exception or rejected promise is the error, with
  // its description.
  Result<json::Json> evaluate(const std::string& expression, int timeout_ms = 15000);

  // Sends one protocol command and returns its `result`.
  Result<json::Json> call(const std::string& method, const json::Json& params, int timeout_ms = 15000);

  // Input as a user gives it, through the browser's input pipeline rather than
  // a script: a left click at the middle of the first element `selector`
  // matches (scrolled into view; an error when none does or it has no size),
  // and text typed into whatever has the focus.
  Result<void> click(const std::string& selector, int timeout_ms = 15000);
  Result<void> type_text(const std::string& text, int timeout_ms = 15000);
  // The same text as key presses, one character after another (a key down
  // carrying the character, then its key up), as a keyboard types it: the
  // page sees each key's events as well as the text they enter.
  Result<void> type_keys(const std::string& text, int timeout_ms = 15000);

 private:
  struct Impl;
  explicit CdpPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A port that was free a moment ago on 127.0.0.1.
int free_loopback_port();

// Whether `url` under `origin` is one the main window shows: its shell file,
// the launch and onboarding routes, a meeting, or the shell's bridge check
// page the tests move it to. The app holds other windows from start-up (the
// control-consent panel, hidden), so the first page listed need not be it.
bool is_main_window_address(std::string_view url, std::string_view origin);

// Connects to the main window's page (by its address), trying until `limit`
// has passed; null when none could be had by then.
std::unique_ptr<CdpPage> connect_main_page(int port, std::string_view origin, std::chrono::milliseconds limit);

// The same as connect_main_page: callers used this name before the app held
// more than one window at start-up.
std::unique_ptr<CdpPage> connect_first_page(int port, std::string_view origin, std::chrono::milliseconds limit);

// Connects to the first page under `origin` (any, when empty) whose address
// holds `part`, trying until `limit` has passed; null when none could be had.
std::unique_ptr<CdpPage> connect_page_at(int port, std::string_view origin, std::string_view part,
                                         std::chrono::milliseconds limit);

}  // namespace tavix::test
