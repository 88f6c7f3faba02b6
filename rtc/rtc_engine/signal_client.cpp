/*
 * Builds the WebSocket URLs of a signalling session, opens the connection, and turns what arrives
 * into a stream of decoded responses. `connect` and `reconnect` both build a URL, open the socket
 * on a strand of its own under one deadline, check the first server message and hand the
 * connection to `adopt`. From there three coroutines share it: a writer draining its outbox, a
 * reader feeding the stream, and a pinger watching for silence. The client's connection pointer,
 * generation, held requests and loop count are shared under `mutex_`, while the loops keep just a
 * weak reference to the client. `close` shuts the connection and then waits for the loops counted
 * in `live_loops_`.
 */
#include "rtc/rtc_engine/signal_client.hpp"

#include <openssl/ssl.h>
#include <zlib.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/base64.hpp"
#include "logging/log.hpp"

#ifndef TAVIX_SDK_VERSION
// Used when the build defines no version; the text ends up in the handshake's user agent through
// `sdk_version`.
#define TAVIX_SDK_VERSION "0.0.0"
#endif

namespace tavix::rtc_engine {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::signal_client";

// Percent-encodes each byte outside letters, digits and "-_.~", so a token or base64 text cannot
// end its query parameter early. '/' is 0x2F, so it becomes '%', hex[2], hex[15], that is "%2F".
std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be an invalid argument to isalnum and would index
  // `hex` out of range.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

struct ParsedUrl {
  bool tls = false;
  // Held without IPv6 brackets, the form the resolver takes; the URL builders put the brackets
  // back.
  std::string host;
  std::string port;
  std::string target;  // path and query
};

expected<ParsedUrl, SignalError> parse_ws_url(const std::string& url) {
  ParsedUrl out;
  std::string_view rest = url;
  // Strips the prefix from `rest` only on a match, so the alternatives below can be tried in turn
  // on the same text.
  auto take = [&](std::string_view prefix) {
    if (rest.substr(0, prefix.size()) != prefix) return false;
    rest.remove_prefix(prefix.size());
    return true;
  };
  if (take("wss://") || take("https://")) out.tls = true;
  else if (!(take("ws://") || take("http://")))
    return unexpected(SignalError{SignalError::Kind::Url, "unsupported URL scheme"});
  auto slash = rest.find_first_of("/?");
  // With no slash or question mark `slash` is npos, and substr then takes all that is left.
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return unexpected(SignalError{SignalError::Kind::Url, "URL names no usable host"});
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:7880" gives host "::1" and port "7880".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(SignalError{SignalError::Kind::Url, "bad IPv6 host"});
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() == ':') out.port = std::string(authority.substr(1));
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  for (char c : out.port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return unexpected(SignalError{SignalError::Kind::Url, "bad port"});
  return out;
}

// Overwrites only the fields that are set, so a log still shows whether the server sent a username
// or credential.
void blank_ice_credentials(google::protobuf::RepeatedPtrField<livekit::ICEServer>* servers) {
  for (auto& s : *servers) {
    if (!s.username().empty()) s.set_username("<redacted>");
    if (!s.credential().empty()) s.set_credential("<redacted>");
  }
}
}  // namespace

const char* sdk_version() { return TAVIX_SDK_VERSION; }

// The text for logs and callers. A rejected handshake with status 404 and body "not found" reads
// "client error: 404 - not found".
std::string SignalError::display() const {
  switch (kind) {
    case Kind::Url: return "invalid url: " + message;
    case Kind::Connect: return "ws failure: " + message;
    case Kind::Rejected: return "client error: " + std::to_string(http_status) + " - " + message;
    case Kind::Timeout: return "timeout: " + message;
    case Kind::Leave: return "server sent leave: " + livekit::DisconnectReason_Name(leave_reason);
    case Kind::Protocol: return "protocol error: " + message;
    case Kind::Closed: return "signal client closed";
  }
  // Reached only for a value outside the enumerators above.
  return message;
}

expected<std::string, SignalError> build_rtc_url(const std::string& url, const std::string& token,
                                                 const SignalOptions& options, bool reconnect,
                                                 const std::string& participant_sid) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return unexpected(parsed.error());
  std::string path = parsed->target;
  // The builder starts a query of its own below, so a second one in the address would garble the
  // parameters.
  if (path.find('?') != std::string::npos)
    return unexpected(SignalError{SignalError::Kind::Url, "URL carries a query"});
  while (!path.empty() && path.back() == '/') path.pop_back();
  // A server address that already ends in /rtc keeps it once.
  if (path.size() < 4 || path.compare(path.size() - 4, 4, "/rtc") != 0) path += "/rtc";
  std::string out = std::string(parsed->tls ? "wss://" : "ws://");
  // Without the brackets the colons of an IPv6 address would run into the one before the port.
  out += parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  out += ":" + parsed->port + path;
  out += "?access_token=" + url_encode(token);
  out += std::string("&auto_subscribe=") + (options.auto_subscribe ? "1" : "0");
  out += std::string("&adaptive_stream=") + (options.adaptive_stream ? "1" : "0");
  out += "&sdk=" + url_encode(options.sdk);
  out += "&version=" + url_encode(options.sdk_version);
  out += "&protocol=" + std::to_string(kSignalProtocolVersion);
  if (reconnect) {
    out += "&reconnect=1";
    out += "&sid=" + url_encode(participant_sid);
  }
  return out;
}

namespace {
// gzip of `bytes` (a gzip header and trailer around deflate), as the join
// request travels.
std::optional<std::string> gzip(const std::string& bytes) {
  // Zeroed, so zlib sees null allocator hooks and uses its default ones.
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper in place of its own zlib header.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // `deflateBound` has to come after the init, as it depends on the stream's settings. A buffer of
  // that size lets a single Z_FINISH call take the whole input, so no output loop is needed.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Cuts the oversized buffer to what was written; `total_out` is read before `deflateEnd` tears
  // the stream down.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Undoes `gzip`. Returns nullopt for input that is empty, damaged or cut short, and for output
// past the size limit.
std::optional<std::string> gunzip(const std::string& bytes) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // `avail_out` is what remains unused, so the difference is what this round produced: 16384 -
    // 6384 = 10000 bytes.
    out.append(chunk, sizeof chunk - z.avail_out);
    // 1 << 22 is 4 MiB. The check follows each chunk, so a small input that expands enormously is
    // stopped at most one chunk past the limit.
    if (out.size() > (1u << 22)) rc = Z_DATA_ERROR;  // a join request is a few kB
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Only the end-of-stream code proves that the gzip trailer was reached and its checksum matched;
  // truncated input stops with another code.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}
}  // namespace

// Builds the URL for the single-connection path, where the options travel inside a serialized join
// request instead of as query parameters. The layers are protobuf, gzip, a wrapper message, base64
// and percent-encoding; `read_join_request` peels them off in reverse.
expected<std::string, SignalError> build_rtc_v1_url(const std::string& url, const std::string& token,
                                                    const SignalOptions& options,
                                                    const std::optional<livekit::SessionDescription>& publisher_offer,
                                                    const std::string& reconnect_sid) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return unexpected(parsed.error());
  std::string path = parsed->target;
  if (path.find('?') != std::string::npos)
    return unexpected(SignalError{SignalError::Kind::Url, "URL carries a query"});
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Drops an existing "/rtc" so that it is not doubled: both "/x" and "/x/rtc" end up as
  // "/x/rtc/v1".
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, "/rtc") == 0) path.resize(path.size() - 4);
  path += "/rtc/v1";

  livekit::JoinRequest join;
  auto* info = join.mutable_client_info();
  info->set_sdk(livekit::ClientInfo_SDK_CPP);
  info->set_version(options.sdk_version);
  info->set_protocol(kSignalProtocolVersion);
  info->set_os("linux");
  join.mutable_connection_settings()->set_auto_subscribe(options.auto_subscribe);
  join.mutable_connection_settings()->set_adaptive_stream(options.adaptive_stream);
  if (publisher_offer) *join.mutable_publisher_offer() = *publisher_offer;
  // An empty sid means a fresh join; a sid marks the request as the resume of that participant's
  // session.
  if (!reconnect_sid.empty()) {
    join.set_reconnect(true);
    join.set_participant_sid(reconnect_sid);
  }
  livekit::WrappedJoinRequest wrapped;
  // Compressed: an offer with its media sections is several kB, more than a
  // server takes in one request line otherwise.
  if (auto packed = gzip(join.SerializeAsString())) {
    wrapped.set_compression(livekit::WrappedJoinRequest_Compression_GZIP);
    wrapped.set_join_request(std::move(*packed));
  } else {
    // If compression fails, the plain bytes go out with the compression field left at its default,
    // so a reader does not try to unzip them.
    wrapped.set_join_request(join.SerializeAsString());
  }

  std::string out = std::string(parsed->tls ? "wss://" : "ws://");
  out += parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  out += ":" + parsed->port + path;
  out += "?access_token=" + url_encode(token);
  out += "&join_request=" + url_encode(base64_encode(wrapped.SerializeAsString()));
  return out;
}

// Takes the value of the join_request parameter alone, not a whole URL. Any layer that fails to
// decode gives nullopt.
std::optional<livekit::JoinRequest> read_join_request(const std::string& query_value) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string text;
  for (std::size_t i = 0; i < query_value.size(); ++i) {
    if (query_value[i] != '%') {
      text.push_back(query_value[i]);
      continue;
    }
    // An escape needs two hex digits after the '%'. In "%2F", i is 0 and i + 2 is the last index,
    // 2, which passes; "%2" is refused before its missing digit is read.
    if (i + 2 >= query_value.size() || hex(query_value[i + 1]) < 0 || hex(query_value[i + 2]) < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the code of '/'.
    text.push_back(static_cast<char>(hex(query_value[i + 1]) * 16 + hex(query_value[i + 2])));
    i += 2;
  }
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  livekit::WrappedJoinRequest wrapped;
  if (!wrapped.ParseFromString(*bytes)) return std::nullopt;
  std::optional<std::string> raw = wrapped.join_request();
  if (wrapped.compression() == livekit::WrappedJoinRequest_Compression_GZIP) raw = gunzip(wrapped.join_request());
  livekit::JoinRequest join;
  if (!raw || !join.ParseFromString(*raw)) return std::nullopt;
  return join;
}

// Replaces the token's value up to the next '&', or to the end if it is the last parameter:
// "?access_token=abc&sdk=x" becomes "?access_token=<redacted>&sdk=x". Other parameters stay
// readable, which is why `connect` cuts off the join request before logging.
std::string redact_url(const std::string& url) {
  auto at = url.find("access_token=");
  if (at == std::string::npos) return url;
  auto end = url.find('&', at);
  return url.substr(0, at) + "access_token=<redacted>" + (end == std::string::npos ? "" : url.substr(end));
}

std::string redacted_debug(const livekit::JoinResponse& join) {
  // Works on a copy, since the caller still needs the real ICE credentials to connect.
  livekit::JoinResponse copy = join;
  blank_ice_credentials(copy.mutable_ice_servers());
  return copy.ShortDebugString();
}

std::string redacted_debug(const livekit::ReconnectResponse& reconnect) {
  livekit::ReconnectResponse copy = reconnect;
  blank_ice_credentials(copy.mutable_ice_servers());
  return copy.ShortDebugString();
}

// Blanks the ICE password and fingerprint line by line and keeps the rest byte for byte.
// "a=ice-pwd:abc\r\n" becomes "a=ice-pwd:<redacted>\r\n".
std::string redacted_sdp(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    auto end = sdp.find('\n');
    // The line keeps its newline, so consuming its length always advances; a last line without one
    // is taken whole.
    std::string_view line = sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    sdp.remove_prefix(line.size());
    bool secret = false;
    for (std::string_view key : {"a=ice-pwd:", "a=fingerprint:"})
      if (line.substr(0, key.size()) == key) {
        out += key;
        out += "<redacted>";
        secret = true;
      }
    if (!secret) {
      out += line;
      continue;
    }
    // Restores the ending that was dropped with the secret value, so the lines after it do not run
    // together.
    if (line.ends_with("\r\n")) out += "\r\n";
    else if (line.ends_with('\n')) out += '\n';
  }
  return out;
}

// The printable form of any server message. The default case prints every field, so a response
// type that carries a secret needs a case of its own here.
std::string redacted_debug(const livekit::SignalResponse& response) {
  switch (response.message_case()) {
    case livekit::SignalResponse::kJoin: return "join { " + redacted_debug(response.join()) + " }";
    case livekit::SignalResponse::kReconnect: return "reconnect { " + redacted_debug(response.reconnect()) + " }";
    case livekit::SignalResponse::kRefreshToken: return "refresh_token: <redacted>";
    case livekit::SignalResponse::kAnswer:
    case livekit::SignalResponse::kOffer: {
      livekit::SignalResponse copy = response;
      // Offer and answer share a oneof, where asking for the mutable form of the unset one would
      // clear the other, hence the test first.
      auto* d = copy.has_answer() ? copy.mutable_answer() : copy.mutable_offer();
      d->set_sdp(redacted_sdp(d->sdp()));
      return copy.ShortDebugString();
    }
    default: return response.ShortDebugString();
  }
}

// ---- one WebSocket ---------------------------------------------------------

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  // Timer and outbox are bound to the same strand as the socket, so their completions do not run
  // in parallel with its reads and writes.
  explicit WsConnection(Executor strand) : strand_(strand), outbox_(strand), ping_timer_(strand) {}
  virtual ~WsConnection() = default;

  // The next binary message, or the text of the failure that ended the
  // connection.
  virtual Task<expected<std::string, std::string>> read() = 0;
  // Queues a binary message for the writer; false once shut down.
  bool write(std::string bytes) { return open_.load() && outbox_.send(std::move(bytes)); }
  // The writer sends what is queued, then a close frame; a pinger waiting in
  // `pause` wakes at once.
  void shutdown() {
    outbox_.close();
    // Repeated calls stop here, so the timer's cancel is posted once. The flag is set before the
    // post, so a pinger woken by it finds the flag already true.
    if (stopping_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] { self->ping_timer_.cancel(); });
  }
  // Waits `d` on the strand; false once the connection is shut down. The
  // flag is read on the strand before and after the wait, so a shutdown
  // never slips between them.
  Task<bool> pause(std::chrono::steady_clock::duration d) {
    if (stopping_.load()) co_return false;
    ping_timer_.expires_after(d);
    (void)co_await ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !stopping_.load();
  }
  bool is_open() const { return open_.load(); }
  Executor strand() const { return strand_; }
  virtual Task<void> write_loop() = 0;
  // Ends the connect time limit; from then on the pings watch the link.
  virtual void clear_timeout() = 0;

 protected:
  Executor strand_;
  UnboundedChannel<std::string> outbox_;
  std::atomic<bool> open_{true};
  std::atomic<bool> stopping_{false};
  asio::steady_timer ping_timer_;  // touched only on the strand
};

namespace {
// The writer owns its connection until the close frame is out, whoever else
// lets go of it meanwhile.
Task<void> run_writer(std::shared_ptr<WsConnection> conn) { co_await conn->write_loop(); }

// To be called once per connection, as Beast allows a single outstanding write on a stream.
// `adopt` does it for a connection put to use, `discard` for one that is not.
void start_writer(const std::shared_ptr<WsConnection>& conn) {
  asio::co_spawn(conn->strand(), run_writer(conn), asio::detached);
}

// A fresh connection that will not be used: it says goodbye and goes.
void discard(const std::shared_ptr<WsConnection>& conn) {
  // The outbox is closed first, so the writer finds nothing to wait for and goes straight to the
  // close frame. Without a writer no close frame would be sent at all.
  conn->shutdown();
  start_writer(conn);
}
}  // namespace

namespace {

// The one implementation for both stream types. The extra constructor arguments go to the stream:
// the strand alone for plain TCP, the strand and the TLS context for TLS.
template <class Ws>
class WsConnectionImpl final : public WsConnection {
 public:
  template <class... Args>
  explicit WsConnectionImpl(Executor strand, Args&&... args) : WsConnection(strand), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }
  void clear_timeout() override { beast::get_lowest_layer(ws_).expires_never(); }

  // Reads one whole message into a fresh buffer. An error marks the connection as not open, so
  // later writes are refused at once.
  Task<expected<std::string, std::string>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      open_ = false;
      co_return unexpected(ec.message());
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  // Sends queued messages one at a time, each kept alive by `message` until its write completes.
  // The loop ends when the outbox is closed and drained or when a write fails, and both ways lead
  // into the closing steps below.
  Task<void> write_loop() override {
    ws_.binary(true);
    while (auto message = co_await outbox_.receive()) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*message), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        open_ = false;
        break;
      }
    }
    open_ = false;
    // The stream's own limit covers only the close frame's write: the
    // answer is awaited by the reader's read, which has none, and a stalled
    // server never answers. The socket goes after two seconds all the same.
    asio::steady_timer limit(strand_, std::chrono::seconds(2));
    // Holds the connection through `self`, so the socket still exists if the timer fires. A
    // cancelled wait arrives with an error code and leaves the socket alone.
    limit.async_wait([self = shared_from_this(), this](boost::system::error_code ec) {
      if (!ec) beast::get_lowest_layer(ws_).close();
    });
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
    co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  Ws ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Built on first use and shared by the TLS connections. It checks certificates against the
// system's trusted roots; the host name is checked per connection in `open_on_strand`.
asio::ssl::context& tls_context() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

SignalError connect_error(const boost::system::error_code& ec, std::string_view what) {
  // Separates a deadline that ran out from other network failures, so the caller gets Timeout
  // rather than Connect.
  if (ec == beast::error::timeout) return SignalError{SignalError::Kind::Timeout, std::string(what) + " timed out"};
  return SignalError{SignalError::Kind::Connect, std::string(what) + ": " + ec.message()};
}

template <class Ws>
Task<expected<void, SignalError>> ws_handshake(Ws& ws, const ParsedUrl& url) {
  websocket::response_type response;
  // Set before the handshake, because the decorator edits the upgrade request as it is built.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, std::string(kSdkName) + "/" + sdk_version());
  }));
  auto [ec] = co_await ws.async_handshake(response, url.host + ":" + url.port, url.target,
                                          asio::as_tuple(asio::use_awaitable));
  // The server answered with HTTP but did not upgrade. The status is kept because `connect` treats
  // 404 specially, and the body is cut to 512 bytes to keep the message short.
  if (ec == websocket::error::upgrade_declined) {
    std::string body = response.body();
    if (body.size() > 512) body.resize(512);
    co_return unexpected(SignalError{SignalError::Kind::Rejected, body, static_cast<int>(response.result_int())});
  }
  if (ec) co_return unexpected(connect_error(ec, "websocket handshake"));
  co_return expected<void, SignalError>{};
}

}  // namespace

// ---- the client -------------------------------------------------------------

SignalClient::SignalClient(Executor ex, std::string url, std::string token, SignalOptions options)
    : ex_(ex),
      options_(std::move(options)),
      stream_(std::make_shared<SignalStream>(ex)),
      loop_ends_(std::make_shared<UnboundedChannel<bool>>(ex)),
      url_(std::move(url)),
      token_(std::move(token)) {}

// Can run while the loops are still waiting, since they hold the client weakly. Shutting the
// connection wakes them, and they find the client gone.
SignalClient::~SignalClient() {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mutex_);
    conn = std::move(conn_);
  }
  if (conn) conn->shutdown();
}

namespace {
// Runs on the new stream's strand. Beast's stream runs each operation's
// steps and its timeout handler on the awaiting coroutine's executor: off
// the strand, a timeout could close the socket on one thread while the
// aborted read finished on another, leaving the stream's timeout flag set
// for the next deadline to trip over (Beast's `! state.timeout` assertion).
Task<expected<std::shared_ptr<WsConnection>, SignalError>> open_on_strand(
    Executor strand, std::string full_url, std::chrono::steady_clock::time_point deadline) {
  auto parsed = parse_ws_url(full_url);
  if (!parsed) co_return unexpected(parsed.error());
  auto left = [&] {
    // At least 1 ms, so a deadline already passed gives a prompt timeout instead of a zero or
    // negative limit: 50 ms late yields -50, raised to 1.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  };
  // The system resolver cannot be interrupted, so a stalled lookup is left
  // to finish on its own; the connect gives up on it at the deadline.
  using Resolved = std::pair<boost::system::error_code, tcp::resolver::results_type>;
  // Channel and resolver are shared with the handler, which may run after this coroutine has given
  // up on the lookup. One slot is enough for its single result.
  auto resolved = std::make_shared<BoundedChannel<Resolved>>(strand, 1);
  auto resolver = std::make_shared<tcp::resolver>(strand);
  resolver->async_resolve(parsed->host, parsed->port,
                          [resolver, resolved](boost::system::error_code ec, tcp::resolver::results_type r) {
                            resolved->try_send(Resolved{ec, std::move(r)});
                          });
  auto got = co_await with_timeout(resolved->receive(), left());
  // The outer layer is empty when the time limit struck, the inner one when the channel gave no
  // value.
  if (!got || !*got) co_return unexpected(SignalError{SignalError::Kind::Timeout, "resolve timed out"});
  auto [rec, endpoints] = std::move(**got);
  if (rec) co_return unexpected(connect_error(rec, "resolve"));

  if (parsed->tls) {
    auto conn = std::make_shared<WsConnectionImpl<TlsWs>>(strand, strand, tls_context());
    auto& ws = conn->ws();
    auto& tcp_layer = beast::get_lowest_layer(ws);
    // Set once and not renewed, so this one limit covers the TCP connect, the TLS handshake and
    // the WebSocket handshake together. It stays armed until `read_loop` clears it.
    tcp_layer.expires_after(left());
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return unexpected(connect_error(cec, "connect"));
    // Names the host in the TLS hello, so a server with several certificates can pick the right
    // one. It must precede the handshake.
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), parsed->host.c_str());
    // Chain verification alone would accept a valid certificate issued for some other host; this
    // ties it to the one asked for.
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(parsed->host));
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
    if (hec) co_return unexpected(connect_error(hec, "tls handshake"));
    auto done = co_await ws_handshake(ws, *parsed);
    if (!done) co_return unexpected(done.error());
    co_return std::shared_ptr<WsConnection>(conn);
  }
  auto conn = std::make_shared<WsConnectionImpl<PlainWs>>(strand, strand);
  auto& ws = conn->ws();
  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp_layer.expires_after(left());
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return unexpected(connect_error(cec, "connect"));
  auto done = co_await ws_handshake(ws, *parsed);
  if (!done) co_return unexpected(done.error());
  co_return std::shared_ptr<WsConnection>(conn);
}
}  // namespace

Task<expected<std::shared_ptr<WsConnection>, SignalError>> SignalClient::open(
    const std::string& full_url, std::chrono::steady_clock::time_point deadline) {
  // A new strand for each connection, so an old one that is winding down does not share its
  // executor with its replacement.
  Executor strand = asio::make_strand(ex_);
  co_return co_await asio::co_spawn(strand, open_on_strand(strand, full_url, deadline), asio::use_awaitable);
}

namespace {
// Reads the first server message of a fresh connection within the limit.
Task<expected<livekit::SignalResponse, SignalError>> first_message(std::shared_ptr<WsConnection> conn,
                                                                   std::chrono::milliseconds limit) {
  auto got = co_await with_timeout(conn->read(), limit);
  if (!got) co_return unexpected(SignalError{SignalError::Kind::Timeout, "no answer from the server"});
  if (!*got) co_return unexpected(SignalError{SignalError::Kind::Connect, got->error()});
  livekit::SignalResponse response;
  if (!response.ParseFromString(**got))
    co_return unexpected(SignalError{SignalError::Kind::Protocol, "undecodable signal response"});
  // A leave in place of the expected answer is the server's refusal. It becomes an error that
  // carries the reason and the action, so the caller can decide what to do next.
  if (response.has_leave()) {
    SignalError e{SignalError::Kind::Leave, "leave"};
    e.leave_reason = response.leave().reason();
    e.leave_action = response.leave().action();
    co_return unexpected(e);
  }
  co_return response;
}
}  // namespace

// Tries the single-connection path first if asked to, falls back on 404, then expects a join
// response as the first message. The client's loops start only once that response is in hand;
// earlier failures return with none running.
Task<expected<SignalClient::Joined, SignalError>> SignalClient::connect(
    Executor ex, std::string url, std::string token, SignalOptions options,
    std::optional<livekit::SessionDescription> publisher_offer) {
  auto full = build_rtc_url(url, token, options);
  if (!full) co_return unexpected(full.error());
  auto client = std::shared_ptr<SignalClient>(new SignalClient(ex, url, token, options));
  // One limit for the whole join, a fallback to two connections included.
  auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  // Starts out as an error, so `conn` tests false until some attempt has succeeded.
  expected<std::shared_ptr<WsConnection>, SignalError> conn = unexpected(SignalError{});
  bool tried_v1 = false;
  if (options.single_peer_connection) {
    auto v1 = build_rtc_v1_url(url, token, options, publisher_offer);
    if (!v1) co_return unexpected(v1.error());
    // Cut before the join request, which is long and holds the encoded offer; the token is blanked
    // by `redact_url`.
    TAVIX_DEBUG(kTarget, "connecting to {}", redact_url(v1->substr(0, v1->find("&join_request="))));
    conn = co_await client->open(*v1, deadline);
    tried_v1 = true;
    // A server without the single-connection path says so with 404; it is
    // joined the two-connection way. Anything else is the join's failure.
    if (!conn && !(conn.error().kind == SignalError::Kind::Rejected && conn.error().http_status == 404))
      co_return unexpected(conn.error());
    // Remembered for the client's lifetime, so that `reconnect` resumes on the same path.
    if (conn) client->single_pc_mode_ = true;
    else TAVIX_INFO(kTarget, "the server has no single peer connection path; joining with two connections");
  }
  if (!tried_v1 || !conn) {
    TAVIX_DEBUG(kTarget, "connecting to {}", redact_url(*full));
    conn = co_await client->open(*full, deadline);
  }
  if (!conn) co_return unexpected(conn.error());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto first = co_await asio::co_spawn(
      (*conn)->strand(), first_message(*conn, std::max(left, std::chrono::milliseconds(1))), asio::use_awaitable);
  if (!first) {
    discard(*conn);
    co_return unexpected(first.error());
  }
  if (!first->has_join()) {
    discard(*conn);
    co_return unexpected(SignalError{SignalError::Kind::Protocol, "first message is not a join response"});
  }
  {
    std::lock_guard lock(client->mutex_);
    // Stored before `adopt`, because the ping loop reads both values once as it starts. They are
    // in seconds.
    client->ping_interval_ = std::chrono::seconds(first->join().ping_interval());
    client->ping_timeout_ = std::chrono::seconds(first->join().ping_timeout());
  }
  client->adopt(*conn);
  co_return Joined{client, first->join(), client->stream_};
}

// Makes `conn` the current connection, retires the previous one and starts the writer, reader and
// pinger.
void SignalClient::adopt(std::shared_ptr<WsConnection> conn) {
  uint64_t generation = 0;
  bool closed;
  std::shared_ptr<WsConnection> old;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
    // The closed check, the swap and the loop count share one lock. `close` therefore either finds
    // this connection with its two loops counted, or has set `closed_` before and the connection
    // is discarded.
    if (!closed) {
      old = std::move(conn_);
      conn_ = conn;
      // Lets a ping loop recognise that it is outdated: the join gets 1, the first resume 2, and
      // the loop started with 1 then stops.
      generation = ++generation_;
      // Starts the silence clock afresh; otherwise the gap before a resume would count against the
      // new connection.
      last_message_ = std::chrono::steady_clock::now();
      live_loops_ += 2;
    }
  }
  if (closed) {  // closed while a resume was connecting: nobody would ever stop it
    discard(conn);
    return;
  }
  if (old) old->shutdown();
  start_writer(conn);
  asio::co_spawn(conn->strand(), read_loop(weak_from_this(), conn), asio::detached);
  asio::co_spawn(conn->strand(), ping_loop(weak_from_this(), conn, generation), asio::detached);
}

void SignalClient::loop_ended(std::shared_ptr<SignalClient> self) {
  // The loop's reference goes before its token: `close` returns on the last
  // token, and by then no loop may hold the client any more.
  auto ends = self->loop_ends_;
  {
    std::lock_guard lock(self->mutex_);
    --self->live_loops_;
  }
  self.reset();
  ends->send(true);
}

// Decodes messages into the client's stream until the connection fails, is replaced or loses its
// client. It locks the weak reference only after a message arrives, so an idle reader does not
// keep the client alive.
Task<void> SignalClient::read_loop(std::weak_ptr<SignalClient> weak, std::shared_ptr<WsConnection> conn) {
  std::string reason;
  // The connect deadline is still armed on the socket and would otherwise abort a healthy
  // session's reads.
  conn->clear_timeout();
  for (;;) {
    auto message = co_await conn->read();
    if (!message) {
      reason = message.error();
      break;
    }
    livekit::SignalResponse response;
    if (!response.ParseFromString(*message)) {
      TAVIX_WARN(kTarget, "dropping an undecodable signal response ({} bytes)", message->size());
      // One bad message does not end the session, but it does not count as a sign of life either,
      // since `last_message_` is updated further down.
      continue;
    }
    auto self = weak.lock();
    if (!self) break;  // dropped: its destructor has shut the connection
    bool current;
    {
      std::lock_guard lock(self->mutex_);
      current = self->conn_ == conn;  // else superseded by a reconnect, or closed
      if (current) self->last_message_ = std::chrono::steady_clock::now();
    }
    // The message is dropped and no SignalClosed is sent: the session goes on over the newer
    // connection, or was closed on purpose.
    if (!current) {
      conn->shutdown();
      loop_ended(std::move(self));
      co_return;
    }
    self->stream_->send(std::move(response));
  }
  // Stops the writer and the pinger, which do not notice a failed read by themselves.
  conn->shutdown();
  auto self = weak.lock();
  if (!self) co_return;
  bool report = false;
  {
    std::lock_guard lock(self->mutex_);
    // A pointer that no longer matches means that a resume or `close` has taken over. Only a
    // connection lost while current is cleared and reported, which keeps an intended shutdown out
    // of the stream.
    if (self->conn_ == conn) {
      self->conn_.reset();
      report = !self->closed_;
    }
  }
  if (report) self->stream_->send(SignalClosed{reason});
  loop_ended(std::move(self));
}

// Sends a ping per interval and shuts the connection when the server has been silent too long. A
// zero interval skips the loop entirely; a zero timeout still pings but never gives up.
Task<void> SignalClient::ping_loop(std::weak_ptr<SignalClient> weak, std::shared_ptr<WsConnection> conn,
                                   uint64_t generation) {
  std::chrono::seconds interval{0}, timeout{0};
  if (auto self = weak.lock()) {
    std::lock_guard lock(self->mutex_);
    interval = self->ping_interval_;
    timeout = self->ping_timeout_;
  }
  // Ends on shutdown of the connection (close, a resume's replacement, the
  // client's destructor) without waiting out the interval.
  while (interval.count() > 0 && co_await conn->pause(interval)) {
    auto self = weak.lock();
    if (!self) break;
    std::chrono::steady_clock::time_point last;
    bool current;
    {
      std::lock_guard lock(self->mutex_);
      current = self->generation_ == generation && !self->closed_ && conn->is_open();
      last = self->last_message_;
    }
    if (!current) break;
    // Silence is measured only at each wake. With an interval of 10 s and a timeout of 15 s, a
    // server silent from the start passes at 10 s and is given up at about 20 s.
    if (timeout.count() > 0 && std::chrono::steady_clock::now() - last > timeout) {
      TAVIX_WARN(kTarget, "no message from the server for {} s; closing the signal connection", timeout.count());
      // Only the shutdown happens here; the reader's failing read then clears `conn_` and reports
      // the loss.
      conn->shutdown();
      break;
    }
    livekit::SignalRequest ping;
    // Wall-clock milliseconds since the epoch go into the ping, while the silence above is
    // measured on the steady clock, which clock adjustments do not move.
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    ping.mutable_ping_req()->set_timestamp(now_ms);
    conn->write(ping.SerializeAsString());
  }
  if (auto self = weak.lock()) loop_ended(std::move(self));
}

// Opens a second connection and swaps it in only after the server's reconnect response has
// arrived. The caller is expected to finish with `set_reconnected`, which releases the requests
// held in the meantime.
Task<expected<livekit::ReconnectResponse, SignalError>> SignalClient::reconnect(std::string participant_sid) {
  auto self = shared_from_this();  // alive across the connect
  std::string url, token;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return unexpected(SignalError{SignalError::Kind::Closed, "closed"});
    // Stays set if the attempt fails, so requests go on being held through further attempts until
    // `set_reconnected`.
    reconnecting_ = true;
    url = url_;
    // Copied under the lock, so a token given to `set_token` earlier is the one used for this
    // attempt.
    token = token_;
  }
  // A session joined at /rtc/v1 resumes there, its sid in the join request.
  auto full = single_pc_mode_ ? build_rtc_v1_url(url, token, options_, std::nullopt, participant_sid)
                              : build_rtc_url(url, token, options_, true, participant_sid);
  if (!full) co_return unexpected(full.error());
  auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
  auto conn = co_await open(*full, deadline);
  if (!conn) co_return unexpected(conn.error());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto first = co_await asio::co_spawn(
      (*conn)->strand(), first_message(*conn, std::max(left, std::chrono::milliseconds(1))), asio::use_awaitable);
  if (!first || !first->has_reconnect()) {
    discard(*conn);
    if (!first) co_return unexpected(first.error());
    co_return unexpected(SignalError{SignalError::Kind::Protocol, "first message is not a reconnect response"});
  }
  adopt(*conn);
  co_return first->reconnect();
}

// Ends the holding and sends the held requests in the order they came in.
void SignalClient::set_reconnected() {
  std::vector<livekit::SignalRequest> held;
  {
    std::lock_guard lock(mutex_);
    reconnecting_ = false;
    // Taken out under the lock but sent after it is released, because `send_now` locks the same
    // mutex.
    held.swap(held_);
  }
  for (auto& r : held) send_now(r);
}

// True for requests that must wait for the resume to finish. A request type not listed is held by
// default.
bool SignalClient::queue_while_reconnecting(const livekit::SignalRequest& request) {
  switch (request.message_case()) {
    // What a resume itself needs goes out on the new connection at once.
    case livekit::SignalRequest::kSyncState:
    case livekit::SignalRequest::kTrickle:
    case livekit::SignalRequest::kOffer:
    case livekit::SignalRequest::kAnswer:
    case livekit::SignalRequest::kSimulate:
    case livekit::SignalRequest::kLeave:
    case livekit::SignalRequest::kPing:
    case livekit::SignalRequest::kPingReq: return false;
    default: return true;
  }
}

// Hands the request to the current connection's outbox. False when there is no connection or it
// refuses the write.
bool SignalClient::send_now(const livekit::SignalRequest& request) {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mutex_);
    conn = conn_;
  }
  if (!conn || !conn->write(request.SerializeAsString())) return false;
  return true;
}

void SignalClient::send(const livekit::SignalRequest& request) { (void)send_checked(request); }

// For requests that lose their meaning if delayed: during a reconnection one that would be held is
// refused, and the caller learns it from false.
bool SignalClient::send_unheld(const livekit::SignalRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (reconnecting_ && queue_while_reconnecting(request)) {
      TAVIX_WARN(kTarget, "not sending a signal request during a reconnection");
      return false;
    }
  }
  if (send_now(request)) return true;
  TAVIX_WARN(kTarget, "dropping a signal request: no signal connection");
  return false;
}

// True means queued on the connection or held for after the resume; it does not mean that the
// server received it.
bool SignalClient::send_checked(const livekit::SignalRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (reconnecting_ && queue_while_reconnecting(request)) {
      held_.push_back(request);
      return true;
    }
  }
  if (send_now(request)) return true;
  if (request.has_leave()) TAVIX_WARN(kTarget, "could not send leave: no signal connection");
  else TAVIX_WARN(kTarget, "dropping a signal request: no signal connection");
  return false;
}

// Ends the client for good: later sends and reconnects are refused, and held requests are dropped.
// It returns after the reader and pinger loops have been counted out.
Task<void> SignalClient::close() {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    conn = std::move(conn_);
    held_.clear();
  }
  if (conn) conn->shutdown();
  conn.reset();
  // The shutdown wakes the pinger at once and ends the reader after the close
  // handshake (at most the writer's close limit). Every ended loop leaves a
  // token, so a count above zero always has a token still to come.
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The count is checked again after each token, because loops of earlier, replaced
      // connections leave tokens too, and these may already be queued.
      if (live_loops_ == 0) break;
    }
    if (!co_await loop_ends_->receive()) break;
  }
}

// Needs the connection's own flag as well, since a failed read or write clears it before the
// reader has removed `conn_`.
bool SignalClient::is_connected() const {
  std::lock_guard lock(mutex_);
  return conn_ && conn_->is_open() && !closed_;
}

std::string SignalClient::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::string SignalClient::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

// Takes effect at the next `reconnect`; the connection in use keeps the token it was opened with.
void SignalClient::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

}  // namespace tavix::rtc_engine
