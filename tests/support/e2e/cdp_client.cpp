/*
 * Drives a page of a running browser through its remote debugging port on 127.0.0.1. Plain HTTP
 * requests find the targets and their WebSocket addresses, and a connected page then sends JSON
 * commands over its own socket. Evaluating, clicking and typing all go through one blocking call,
 * which matches the answer to the command by its id and passes over events. Exceptions from the
 * network or from parsing become failed results there, while the connect helpers at the end poll
 * until a fitting page answers or their time is up.
 */
#include "cdp_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <thread>

namespace tavix::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Port 0 has the kernel pick an unused port, which getsockname then reads back. The socket is
// closed before returning so that the program given the number can bind it.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

namespace {
// Blocks until the whole response is in. A refused connection or a body that is not JSON throws,
// and both callers turn that into a failed result.
json::Json get_json(int port, const char* path) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return json::Json::parse(res.body());
}
}  // namespace

Result<std::string> browser_ws_url(int port) {
  try {
    auto url = get_json(port, "/json/version").value("webSocketDebuggerUrl", "");
    if (url.empty()) return fail("no webSocketDebuggerUrl in /json/version");
    return url;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::vector<CdpTarget>> list_targets(int port) {
  try {
    auto parsed = get_json(port, "/json/list");
    std::vector<CdpTarget> out;
    // A missing field becomes an empty string, so a target without a WebSocket address is still
    // listed.
    for (const auto& t : parsed)
      out.push_back({t.value("id", ""), t.value("type", ""), t.value("url", ""), t.value("webSocketDebuggerUrl", "")});
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// `ws` runs on `io`, so `io` must be declared first: members are destroyed in reverse order, and
// the stream has to go before its context.
struct CdpPage::Impl {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  int next_id = 1;
};

CdpPage::CdpPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CdpPage::~CdpPage() {
  // Closing throws when the connection is already gone, for example after a timed-out call, and an
  // exception must not leave a destructor.
  try {
    impl_->ws.close(websocket::close_code::normal);
  } catch (...) {
  }
}

Result<std::unique_ptr<CdpPage>> CdpPage::connect(int port, const std::string& ws_url) {
  try {
    auto impl = std::make_unique<Impl>();
    beast::get_lowest_layer(impl->ws).connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    auto path_start = ws_url.find('/', std::string("ws://").size());
    // Beast's default limit is 16 MiB; a longer message would fail the read.
    impl->ws.read_message_max(64 * 1024 * 1024);
    impl->ws.handshake("127.0.0.1:" + std::to_string(port), ws_url.substr(path_start));
    return std::unique_ptr<CdpPage>(new CdpPage(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Only one command is under way at a time. After a timeout the connection is closed, so later
// calls on the same page fail as well.
Result<json::Json> CdpPage::call(const std::string& method, const json::Json& params, int timeout_ms) {
  try {
    int id = impl_->next_id++;
    json::Json msg;
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params;
    impl_->ws.write(boost::asio::buffer(msg.dump()));
    // Two seconds more than the caller's limit: evaluate hands the same limit to the browser,
    // whose own timeout error can then still arrive. With 5000 ms, waiting here ends after 7000.
    // Events passed over on the way do not extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms + 2000);
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      bool done = false;
      impl_->ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      // A context that ran out of work stays stopped, and run_for would return at once without
      // reading.
      impl_->io.restart();
      while (!done && std::chrono::steady_clock::now() < deadline) impl_->io.run_for(std::chrono::milliseconds(50));
      if (!done) {
        // Abandon the connection: a late answer must not be read as the next one's.
        beast::get_lowest_layer(impl_->ws).close();
        // Closing makes the pending read complete with an error. Its handler refers to `buffer`,
        // `ec` and `done`, so it must run before they go out of scope.
        impl_->io.restart();
        impl_->io.run_for(std::chrono::milliseconds(100));
        return fail("cdp: no answer within " + std::to_string(timeout_ms) + " ms");
      }
      if (ec) return fail("cdp: " + ec.message());
      auto reply = json::Json::parse(beast::buffers_to_string(buffer.data()));
      if (!reply.contains("id") || reply["id"] != id) continue;  // an event
      if (reply.contains("error")) return fail("cdp error: " + reply["error"].dump());
      return reply["result"];
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Waits for a promise to settle and returns its value as JSON rather than as a handle to an object
// in the page.
Result<json::Json> CdpPage::evaluate(const std::string& expression, int timeout_ms) {
  auto result = call(
      "Runtime.evaluate",
      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}, {"timeout", timeout_ms}},
      timeout_ms);
  if (!result) return fail(result.error());
  // What the page threw is a failure here. A thrown plain value is reported as JSON, so `throw
  // "no"` gives "no" with its quotes; an Error gives its description, and anything else the whole
  // details.
  if (result->contains("exceptionDetails")) {
    const auto& ex = (*result)["exceptionDetails"];
    if (ex.contains("exception") && ex["exception"].contains("value")) return fail(ex["exception"]["value"].dump());
    if (ex.contains("exception") && ex["exception"].contains("description"))
      return fail(ex["exception"]["description"].get<std::string>());
    return fail(ex.dump());
  }
  // `undefined` comes without a value and is returned as null, so callers can't tell the two
  // apart.
  if ((*result)["result"].contains("value")) return (*result)["result"]["value"];
  return json::Json(nullptr);
}

Result<void> CdpPage::click(const std::string& selector, int timeout_ms) {
  // The JSON form is also a valid JavaScript string literal, so quotes inside a selector such as
  // `a[href="x"]` don't end the string early.
  const std::string quoted = json::Json(selector).dump();
  // Scrolling comes before measuring because mouse events take viewport coordinates. A box at x
  // 100 with width 40 is clicked at x 120.
  auto box = evaluate("(() => { const e = document.querySelector(" + quoted +
                          "); if (!e) return null; e.scrollIntoView({block: 'center', inline: 'center'});"
                          " const r = e.getBoundingClientRect(); return {x: r.x + r.width / 2, y: r.y + r.height / 2,"
                          " w: r.width, h: r.height}; })()",
                      timeout_ms);
  if (!box) return fail(box.error());
  if (box->is_null()) return fail("cdp: nothing matches " + selector);
  // An element without an area, such as one with `display: none`, can't be hit; the events would
  // go to whatever lies at that point.
  if ((*box)["w"].get<double>() <= 0 || (*box)["h"].get<double>() <= 0)
    return fail("cdp: " + selector + " has no size");
  const double x = (*box)["x"].get<double>();
  const double y = (*box)["y"].get<double>();
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json::Json event = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
    // No button is held while the pointer moves to the element.
    if (std::string_view(type) == "mouseMoved") event["button"] = "none";
    auto sent = call("Input.dispatchMouseEvent", event, timeout_ms);
    if (!sent) return fail(sent.error());
  }
  return {};
}

// Inserts the whole text at the focus without key events; type_keys is for pages that listen to
// keys.
Result<void> CdpPage::type_text(const std::string& text, int timeout_ms) {
  auto sent = call("Input.insertText", {{"text", text}}, timeout_ms);
  if (!sent) return fail(sent.error());
  return {};
}

Result<void> CdpPage::type_keys(const std::string& text, int timeout_ms) {
  for (std::size_t at = 0; at < text.size();) {
    // One character: its UTF-8 sequence.
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte tells the length: "é" begins with 0xC3 and takes 2 bytes, "€" with 0xE2 and
    // takes 3.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::string character = text.substr(at, length);
    at += length;
    json::Json down = {{"type", "keyDown"}, {"key", character}, {"text", character}, {"unmodifiedText", character}};
    // A letter, a digit or the space bar names its key as a keyboard does.
    if (length == 1 && std::isalnum(lead)) {
      // Key codes use the capital: "a" gives KeyA and 65, "A" the same with shift. A digit is
      // unchanged by toupper, so "7" gives Digit7 and 55.
      const char upper = static_cast<char>(std::toupper(lead));
      down["code"] = std::isdigit(lead) ? "Digit" + character : std::string("Key") + upper;
      down["windowsVirtualKeyCode"] = static_cast<int>(upper);
      if (std::isupper(lead)) down["modifiers"] = 8;  // shift
    } else if (character == " ") {
      down["code"] = "Space";
      down["windowsVirtualKeyCode"] = 32;
    }
    // The release repeats the key, code and modifiers of the press but carries no text, since the
    // press already entered it.
    json::Json up = down;
    up["type"] = "keyUp";
    up.erase("text");
    up.erase("unmodifiedText");
    for (const json::Json* event : {&down, &up})
      if (auto sent = call("Input.dispatchKeyEvent", *event, timeout_ms); !sent) return fail(sent.error());
  }
  return {};
}

bool is_main_window_address(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return false;
  std::string_view path = url.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with('/')) {
    // An origin given with its ending slash leaves the path without one.
    if (!origin.ends_with('/')) return false;
  } else {
    path.remove_prefix(1);
  }
  for (std::string_view exact :
       {"", "index.html", "main.html", "main", "onboarding", "onboarding.html", "meeting", "__tavix/bridge-check.html"})
    if (path == exact) return true;
  // The slash keeps out paths that merely begin with the word, such as "meetings".
  return path.starts_with("meeting/");
}

std::unique_ptr<CdpPage> connect_main_page(int port, std::string_view origin, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed listing is no error yet, as the browser may still be starting; the next round asks
    // again.
    if (auto targets = list_targets(port)) {
      for (const auto& t : *targets) {
        if (t.type != "page" || !is_main_window_address(t.url, origin)) continue;
        if (auto page = CdpPage::connect(port, t.ws_url)) return std::move(*page);
        // If the main page refuses the connection, a fresh list is fetched before another try, as
        // its address may have changed.
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

std::unique_ptr<CdpPage> connect_first_page(int port, std::string_view origin, std::chrono::milliseconds limit) {
  return connect_main_page(port, origin, limit);
}

// `part` may stand anywhere in the address, the query included. Unlike connect_main_page, a match
// that refuses the connection does not end the round: the next match is tried.
std::unique_ptr<CdpPage> connect_page_at(int port, std::string_view origin, std::string_view part,
                                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto targets = list_targets(port)) {
      for (const auto& t : *targets) {
        if (t.type != "page" || !t.url.starts_with(origin) || t.url.find(part) == std::string::npos) continue;
        if (auto page = CdpPage::connect(port, t.ws_url)) return std::move(*page);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

}  // namespace tavix::test
