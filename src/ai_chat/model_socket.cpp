/*
 * Runs one TLS WebSocket whose stream is worked on a single strand. Connector::connect parses the
 * URL, resolves, connects and does the TLS and WebSocket handshakes, then starts pump, which reads
 * messages into a mutex-guarded queue until a read fails. next polls that queue, while send_text
 * and close run on the strand and share the closing flag. The pump and the posted tasks hold Impl
 * by shared_ptr, so it can outlive the ModelSocket that a caller lets go.
 */
#include "ai_chat/model_socket.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tavix::ai_chat {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// One budget for the TCP connect and both handshakes together; it starts once the name is
// resolved.
constexpr auto kConnectLimit = std::chrono::seconds(15);
constexpr auto kPollStep = std::chrono::milliseconds(5);

// Built on first use and shared by every socket. Verification is set before the context is handed
// out because a TLS stream takes its settings from the context when it is created.
asio::ssl::context& tls_context() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

struct ParsedUrl {
  std::string host;
  std::string port = "443";
  std::string target;
};

std::optional<ParsedUrl> parse_wss(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  const auto authority = url.substr(0, slash);
  ParsedUrl out;
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
    if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Single codes are tested before whole categories, and the order matters: bad_frame_payload would
// otherwise come out as "protocol", and header_limit as "http-format". What matches nothing, such
// as a refused connection, is "io".
std::string_view socket_error_label(const boost::system::error_code& ec) {
  using ws_error = websocket::error;
  if (ec == ws_error::closed) return "connection-closed";
  if (ec == ws_error::upgrade_declined) return "http";
  if (ec == ws_error::buffer_overflow || ec == ws_error::message_too_big || ec == beast::http::error::buffer_overflow ||
      ec == beast::http::error::header_limit || ec == beast::http::error::body_limit)
    return "capacity";
  if (ec == ws_error::bad_frame_payload) return "utf8";
  // end_of_stream serves here only to get at the HTTP category, so that any other code in it
  // matches too.
  if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category()) return "http-format";
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated ||
      ec.category() == asio::ssl::error::make_error_code(asio::ssl::error::stream_truncated).category())
    return "tls";
  if (ec.category() == websocket::make_error_code(ws_error::closed).category()) {
    // The handshake's own faults are in the same category as the framing's.
    switch (static_cast<ws_error>(ec.value())) {
      case ws_error::bad_http_version:
      case ws_error::bad_method:
      case ws_error::no_host:
      case ws_error::no_connection:
      case ws_error::no_connection_upgrade:
      case ws_error::no_upgrade:
      case ws_error::no_upgrade_websocket:
      case ws_error::no_sec_key:
      case ws_error::bad_sec_key:
      case ws_error::no_sec_version:
      case ws_error::bad_sec_version:
      case ws_error::no_sec_accept:
      case ws_error::bad_sec_accept: return "http-format";
      default: return "protocol";
    }
  }
  return "io";
}

struct ModelSocket::Impl {
  // The stream is built on the strand, so its completions run there; `strand` must stay declared
  // before `ws` to be initialised first.
  explicit Impl(Executor ex) : strand(asio::make_strand(ex)), ws(strand, tls_context()) {}

  asio::strand<Executor> strand;
  TlsWs ws;
  std::mutex mutex;  // guards `incoming`
  std::deque<Incoming> incoming;
  bool closing = false;  // on the strand

  // Filled from the strand but emptied by next on the caller's executor, hence the lock.
  void push(Incoming in) {
    std::lock_guard lock(mutex);
    incoming.push_back(std::move(in));
  }
};

// Shared by the Connector and a running connect. Nothing clears `aborted`, so after an abort every
// later connect on the same Connector fails with "io".
struct ModelSocket::Connector::State {
  Executor executor;
  std::mutex mutex;
  std::shared_ptr<ModelSocket::Impl> impl;  // while connecting
  bool aborted = false;
};

namespace {

// Ends at the first failed read, after queueing exactly one close, end or error entry, so that
// entry is the last a reader gets.
Task<void> pump(std::shared_ptr<ModelSocket::Impl> impl) {
  for (;;) {
    // A fresh buffer for each message, since a read appends to what the buffer already holds.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await impl->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) {
      impl->push({impl->ws.got_text() ? Incoming::Kind::text : Incoming::Kind::binary,
                  beast::buffers_to_string(buffer.data())});
      continue;
    }
    // A close frame gives `close` with the peer's reason; a connection dropped without one gives
    // `end`, so stream_truncated is not reported as a "tls" error here.
    if (ec == websocket::error::closed) {
      impl->push({Incoming::Kind::close, std::string(impl->ws.reason().reason.c_str())});
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      impl->push({Incoming::Kind::end, {}});
    } else {
      impl->push({Incoming::Kind::error, std::string(socket_error_label(ec))});
    }
    co_return;
  }
}

}  // namespace

ModelSocket::Connector::Connector(Executor ex) : state_(std::make_shared<State>()) { state_->executor = ex; }

// The flag covers an attempt that has not registered its Impl yet; closing the socket makes a
// pending operation on it fail. Once connect has finished, `impl` is null and an open socket is
// left alone. The close is posted because the stream may be touched only on its strand.
void ModelSocket::Connector::abort() {
  std::shared_ptr<ModelSocket::Impl> impl;
  {
    std::lock_guard lock(state_->mutex);
    state_->aborted = true;
    impl = state_->impl;
  }
  if (impl) asio::post(impl->strand, [impl] { beast::get_lowest_layer(impl->ws).close(); });
}

Task<expected<std::shared_ptr<ModelSocket>, std::string>> ModelSocket::Connector::connect(std::string url) {
  auto parsed = parse_wss(url);
  if (!parsed) co_return unexpected(std::string("url"));
  auto impl = std::make_shared<ModelSocket::Impl>(state_->executor);
  {
    std::lock_guard lock(state_->mutex);
    // Checked and registered under one lock, so an abort either is seen here or finds the Impl to
    // close.
    if (state_->aborted) co_return unexpected(std::string("io"));
    state_->impl = impl;
  }
  // Used after the wait in place of the member, so the Connector itself may be gone by then.
  auto state = state_;
  // Kept as a named local because a coroutine lambda reads its captures from the closure object,
  // which must live until the attempt ends.
  auto attempt = [impl, parsed = *parsed]() -> Task<boost::system::error_code> {
    tcp::resolver resolver(impl->strand);
    auto [rec, endpoints] = co_await resolver.async_resolve(parsed.host, parsed.port,
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto& tcp_layer = beast::get_lowest_layer(impl->ws);
    tcp_layer.expires_after(kConnectLimit);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return cec;
    // The server name goes out in the first TLS message, so it must be set before the handshake.
    // The callback then matches the certificate to the same host; chain verification alone would
    // accept a valid certificate for another name.
    SSL_set_tlsext_host_name(impl->ws.next_layer().native_handle(), parsed.host.c_str());
    impl->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(parsed.host));
    auto [hec] = co_await impl->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                asio::as_tuple(asio::use_awaitable));
    if (hec) co_return hec;
    // The Host header leaves out the default port: "host" for 443, "host:8443" otherwise.
    const std::string host = parsed.port == "443" ? parsed.host : parsed.host + ":" + parsed.port;
    auto [wec] = co_await impl->ws.async_handshake(host, parsed.target, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec;
    // The connect deadline would otherwise stay armed and cut the open connection; from here the
    // WebSocket stream keeps its own timeouts.
    tcp_layer.expires_never();
    impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    co_return boost::system::error_code{};
  };
  const auto ec = co_await asio::co_spawn(impl->strand, attempt(), asio::use_awaitable);
  {
    std::lock_guard lock(state->mutex);
    state->impl.reset();
    // Looked at before `ec`, so an attempt that succeeded just as it was aborted still fails.
    if (state->aborted) co_return unexpected(std::string("io"));
  }
  if (ec) co_return unexpected(std::string(ec == beast::error::timeout ? "io" : socket_error_label(ec)));
  asio::co_spawn(impl->strand, pump(impl), asio::detached);
  co_return std::make_shared<ModelSocket>(impl);
}

ModelSocket::ModelSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the socket on the strand without a close frame. The pump's pending read then fails, and
// the pump ends and drops its hold on Impl.
ModelSocket::~ModelSocket() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl->ws).socket().close(ignored);
  });
}

Task<std::optional<Incoming>> ModelSocket::next(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      // The queue is looked at before the deadline, so a zero wait still returns a waiting entry.
      // The lock is released before the sleep. With a wait of 12 ms the looks come at roughly 0,
      // 5, 10 and 15 ms, so the call can overrun by about one step.
      std::lock_guard lock(impl_->mutex);
      if (!impl_->incoming.empty()) {
        Incoming in = std::move(impl_->incoming.front());
        impl_->incoming.pop_front();
        co_return in;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    co_await sleep_for(kPollStep);
  }
}

// Beast allows one write in flight per stream, so a send must finish before the next begins. After
// close it fails with "connection-closed".
Task<expected<void, std::string>> ModelSocket::send_text(std::string text) {
  auto impl = impl_;
  auto write = [impl, text = std::move(text)]() -> Task<boost::system::error_code> {
    if (impl->closing) co_return websocket::error::closed;
    impl->ws.text(true);
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  };
  const auto ec = co_await asio::co_spawn(impl->strand, write(), asio::use_awaitable);
  if (ec) co_return unexpected(std::string(socket_error_label(ec)));
  co_return expected<void, std::string>{};
}

Task<void> ModelSocket::close() {
  auto impl = impl_;
  auto shut = [impl]() -> Task<void> {
    if (impl->closing) co_return;
    // Set before the first suspension, so a second close or a later send_text on the strand
    // already sees it.
    impl->closing = true;
    beast::get_lowest_layer(impl->ws).expires_after(std::chrono::seconds(2));
    // The outcome is dropped: the socket is finished either way, and as_tuple keeps an error from
    // being thrown.
    co_await impl->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  };
  co_await asio::co_spawn(impl->strand, shut(), asio::use_awaitable);
}

}  // namespace tavix::ai_chat
