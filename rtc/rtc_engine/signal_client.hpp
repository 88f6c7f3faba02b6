#pragma once
// The LiveKit signalling connection: a WebSocket (ws:// or wss:// over
// OpenSSL) to the server carrying protobuf `SignalRequest`s up and
// `SignalResponse`s down. The two-peer-connection mode joins at /rtc with its
// settings in the query; the single-peer-connection mode joins at /rtc/v1
// with the whole join request (and the publisher's first offer) in the query,
// and falls back to /rtc when the server does not know that path.
//
// One client lives for one session. A resume replaces its WebSocket with a
// new one to the same server (`reconnect`); the stream of server messages
// that the session reads stays the same across that replacement.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/protocol/livekit.hpp"

namespace tavix::rtc_engine {

// The signalling protocol revision we speak: the one of the pinned
// @livekit/protocol message set (at /rtc in the query, at /rtc/v1 in the
// JoinRequest's client info). Servers use it to decide which messages a
// client understands, so it moves only together with the pinned package.
inline constexpr int kSignalProtocolVersion = 16;

// What we report to the server as the client SDK.
inline constexpr const char* kSdkName = "tavix-cpp";
const char* sdk_version();

struct SignalOptions {
  std::string sdk = kSdkName;
  std::string sdk_version = rtc_engine::sdk_version();
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  // Limit for reaching the server: TCP, TLS, upgrade and the first message.
  std::chrono::milliseconds connect_timeout{5000};
  // Join at /rtc/v1: one peer connection carries both directions.
  bool single_peer_connection = false;
};

struct SignalError {
  enum class Kind {
    Url,       // the server address cannot be used
    Connect,   // TCP, TLS or WebSocket failure, or an upgrade the server declined without a status
    Rejected,  // the server refused the upgrade with an HTTP status
    Timeout,   // connect_timeout passed
    Leave,     // the server answered the join or reconnect with a leave request
    Protocol,  // an undecodable or unexpected first message
    Closed,    // the client was closed
  };
  Kind kind = Kind::Connect;
  std::string message;
  int http_status = 0;                                               // Rejected
  livekit::DisconnectReason leave_reason = livekit::UNKNOWN_REASON;  // Leave
  livekit::LeaveRequest_Action leave_action = livekit::LeaveRequest_Action_DISCONNECT;

  // 401 and 403 say the credentials are wrong; retrying cannot help.
  bool is_auth_rejection() const { return kind == Kind::Rejected && (http_status == 401 || http_status == 403); }
  std::string display() const;
};

// ws/wss + host[:port][/prefix] + "/rtc" + query. http(s) URLs are accepted
// and mapped to ws(s). The token travels only in the query, never in a log.
expected<std::string, SignalError> build_rtc_url(const std::string& url, const std::string& token,
                                                 const SignalOptions& options, bool reconnect = false,
                                                 const std::string& participant_sid = {});

// ws/wss + host[:port][/prefix] + "/rtc/v1" + the access token and the
// join request: a `WrappedJoinRequest` (gzip-compressed `JoinRequest` with
// the client info, the connection settings and `publisher_offer` when given)
// in base64. With `reconnect_sid` it asks to resume that participant.
expected<std::string, SignalError> build_rtc_v1_url(const std::string& url, const std::string& token,
                                                    const SignalOptions& options,
                                                    const std::optional<livekit::SessionDescription>& publisher_offer,
                                                    const std::string& reconnect_sid = {});
// The JoinRequest inside a `join_request` query value, for tests and logs.
std::optional<livekit::JoinRequest> read_join_request(const std::string& query_value);

// The URL with the access token cut out, for log lines.
std::string redact_url(const std::string& url);

// One item of the server-message stream.
struct SignalClosed {
  std::string reason;
};
// Put by the session itself to stop its signal task.
struct SignalStop {};
using SignalStreamItem = std::variant<livekit::SignalResponse, SignalClosed, SignalStop>;
using SignalStream = UnboundedChannel<SignalStreamItem>;

class WsConnection;

class SignalClient : public std::enable_shared_from_this<SignalClient> {
 public:
  struct Joined {
    std::shared_ptr<SignalClient> client;
    livekit::JoinResponse join;
    std::shared_ptr<SignalStream> stream;
  };

  // With `options.single_peer_connection` the join goes to /rtc/v1 carrying
  // `publisher_offer`; a server that answers that path with 404 is joined at
  // /rtc instead, without the offer.
  static Task<expected<Joined, SignalError>> connect(Executor ex, std::string url, std::string token,
                                                     SignalOptions options,
                                                     std::optional<livekit::SessionDescription> publisher_offer = {});
  // Whether the join went through /rtc/v1: one peer connection for both
  // directions. Fixed once connected.
  bool single_pc_mode() const { return single_pc_mode_; }

  ~SignalClient();

  // Replaces the connection with a fresh one made with reconnect=1 and the
  // participant sid; returns the server's ReconnectResponse. The client is in
  // its reconnecting state from here until `set_reconnected`: ordinary
  // requests are held back meanwhile.
  Task<expected<livekit::ReconnectResponse, SignalError>> reconnect(std::string participant_sid);
  // Ends the reconnecting state and sends what was held back.
  void set_reconnected();

  // Queues `request`; never waits and reports nothing. A leave goes out at
  // once or not at all (warning logged when there is no connection).
  void send(const livekit::SignalRequest& request);
  // True once the request was handed to a live connection's writer.
  bool send_checked(const livekit::SignalRequest& request);
  // The same, but never held back for a reconnection: while one runs the
  // request is refused instead, since a restart would drop what was held
  // after success had been reported.
  bool send_unheld(const livekit::SignalRequest& request);

  // Stops the connection and returns once its reader and pinger have
  // ended; nothing of the client runs in the background afterwards.
  Task<void> close();

  bool is_connected() const;
  std::string url() const;
  std::string token() const;
  void set_token(std::string token);
  uint32_t next_request_id() { return request_id_.fetch_add(1) + 1; }

 private:
  SignalClient(Executor ex, std::string url, std::string token, SignalOptions options);

  // Resolves, connects and upgrades; all of it, name resolution included,
  // ends by `deadline`.
  Task<expected<std::shared_ptr<WsConnection>, SignalError>> open(const std::string& full_url,
                                                                  std::chrono::steady_clock::time_point deadline);
  void adopt(std::shared_ptr<WsConnection> conn);  // starts reader and pinger for it
  // The loops hold the client only weakly: dropping the last reference ends
  // them (the destructor shuts the connection) rather than being kept alive.
  static Task<void> read_loop(std::weak_ptr<SignalClient> weak, std::shared_ptr<WsConnection> conn);
  static Task<void> ping_loop(std::weak_ptr<SignalClient> weak, std::shared_ptr<WsConnection> conn,
                              uint64_t generation);
  static void loop_ended(std::shared_ptr<SignalClient> self);
  bool send_now(const livekit::SignalRequest& request);
  static bool queue_while_reconnecting(const livekit::SignalRequest& request);

  Executor ex_;
  SignalOptions options_;
  std::shared_ptr<SignalStream> stream_;
  std::atomic<uint32_t> request_id_{0};
  bool single_pc_mode_ = false;
  // One token per ended loop, for `close` to wait on.
  std::shared_ptr<UnboundedChannel<bool>> loop_ends_;

  mutable std::mutex mutex_;  // guards everything below; never held across an await
  std::string url_;
  std::string token_;
  std::shared_ptr<WsConnection> conn_;
  uint64_t generation_ = 0;
  bool reconnecting_ = false;
  bool closed_ = false;
  int live_loops_ = 0;  // readers and pingers started and not yet ended
  std::vector<livekit::SignalRequest> held_;
  std::chrono::seconds ping_interval_{0};
  std::chrono::seconds ping_timeout_{0};
  std::chrono::steady_clock::time_point last_message_{};
};

// The debug rendering of a JoinResponse or ReconnectResponse without the
// TURN credentials (ICE server user names and passwords are blanked).
std::string redacted_debug(const livekit::JoinResponse& join);
std::string redacted_debug(const livekit::ReconnectResponse& reconnect);
// An SDP for a log line: the ICE password and the DTLS fingerprint blanked.
std::string redacted_sdp(std::string_view sdp);
// The debug rendering of a server message safe for a log line: tokens, ICE
// credentials and the SDP's ICE password and fingerprint are never rendered.
std::string redacted_debug(const livekit::SignalResponse& response);

}  // namespace tavix::rtc_engine
