#pragma once
// Remote procedure calls between participants: the call server (methods
// registered by name, each call acknowledged at once, then answered with
// the handler's payload or an error) and the call client (calls with
// acknowledgement and response time limits, completed by the acks,
// responses and response streams addressed to the local participant).
//
// Two wire versions. Version 1: request, ack and response are one data
// packet each (`RpcRequest`, `RpcAck`, `RpcResponse`), reliable, to one
// destination. Version 2: the request and a successful response travel as
// text streams on "lk.rpc_request" / "lk.rpc_response" with the call's
// fields as stream attributes; acks and errors stay version-1 packets.
// Calls issued here go out as version 1, which every peer understands.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/room/streams/data_stream.hpp"

namespace tavix::room {

inline constexpr std::size_t kRpcMaxMessageBytes = 256;
inline constexpr std::size_t kRpcMaxDataBytes = 15360;
inline constexpr std::size_t kRpcMaxPayloadBytes = 15360;  // of a version-1 request or response
inline constexpr std::chrono::milliseconds kRpcDefaultResponseTimeout{15000};
// How long a call waits for the callee's acknowledgement.
inline constexpr std::chrono::milliseconds kRpcAckTimeout{7000};

inline constexpr const char* kRpcRequestIdAttribute = "lk.rpc_request_id";
inline constexpr const char* kRpcRequestMethodAttribute = "lk.rpc_request_method";
inline constexpr const char* kRpcRequestTimeoutAttribute = "lk.rpc_request_response_timeout_ms";
inline constexpr const char* kRpcRequestVersionAttribute = "lk.rpc_request_version";

enum class RpcErrorCode : uint32_t {
  UnsupportedMethod = 1400,
  RecipientNotFound = 1401,
  RequestPayloadTooLarge = 1402,
  UnsupportedServer = 1403,
  UnsupportedVersion = 1404,
  ApplicationError = 1500,
  ConnectionTimeout = 1501,
  ResponseTimeout = 1502,
  RecipientDisconnected = 1503,
  ResponsePayloadTooLarge = 1504,
  SendFailed = 1505,
};

struct RpcError {
  uint32_t code = 0;
  std::string message;              // at most 256 bytes
  std::optional<std::string> data;  // at most 15360 bytes

  // Cuts the message and the data to their limits at character boundaries.
  static RpcError make(uint32_t code, std::string_view message, std::optional<std::string_view> data = std::nullopt);
  // A built-in code with its fixed message.
  static RpcError built_in(RpcErrorCode code, std::optional<std::string_view> data = std::nullopt);
  static RpcError from_wire(const livekit::RpcError& wire);
  // Absent data travels as the empty text.
  livekit::RpcError to_wire() const;
  bool operator==(const RpcError&) const = default;
};

// The fixed message of a built-in code; empty for any other code.
std::string_view rpc_error_message(RpcErrorCode code);

struct RpcCallInfo {
  std::string request_id;
  std::string caller_identity;
  std::string payload;
  std::chrono::milliseconds response_timeout{0};
};

using RpcResult = tavix::expected<std::string, RpcError>;
// A handler that throws counts as failed: the caller gets 1500.
using RpcMethodHandler = std::function<Task<RpcResult>(RpcCallInfo)>;

// The parsed number of an RPC attribute: unsigned decimal with an optional
// leading "+"; nothing for anything else or a value past `max`.
std::optional<uint64_t> parse_rpc_number(std::string_view text, uint64_t max);

struct PerformRpcParams {
  std::string destination_identity;
  std::string method;
  std::string payload;
  std::chrono::milliseconds response_timeout = kRpcDefaultResponseTimeout;
};

// One per room. Every method may be called from any thread; the handle
// functions return at once and run what may wait in tasks of their own.
class Rpc : public std::enable_shared_from_this<Rpc> {
 public:
  // `publish` sends one version-1 packet reliably; `streams` carries the
  // version-2 response streams.
  static std::shared_ptr<Rpc> create(Executor ex, PacketPublisher publish,
                                     std::shared_ptr<OutgoingStreamQueue> streams);

  // Names match byte for byte; registering again replaces the handler.
  void register_method(const std::string& method, RpcMethodHandler handler);
  void unregister_method(const std::string& method);

  // ---- the server side: what the room hands in ----
  // A version-1 request whose packet the server stamped with `caller_identity`.
  void handle_request(std::string caller_identity, livekit::RpcRequest request);
  // A text stream on "lk.rpc_request" from `caller_identity`.
  void handle_request_stream(TextStreamReader reader, std::string caller_identity);

  // ---- the client side ----
  void handle_ack(const std::string& request_id);
  void handle_response(const livekit::RpcResponse& response);
  // A text stream on "lk.rpc_response".
  void handle_response_stream(TextStreamReader reader);
  // Fails the calls waiting on `identity` with 1503.
  void participant_disconnected(const std::string& identity);

  // Calls `method` on one participant: 1402 for a payload over 15360 bytes,
  // 1505 when the request cannot be sent, 1501 without an ack in time, 1502
  // without a response within the response time, 1503 when the callee left,
  // else the callee's payload or error.
  Task<RpcResult> perform_rpc(PerformRpcParams params);

  // Pure steps, public for their callers' tests.
  Task<RpcResult> invoke_handler(const std::string& method, std::string request_id, std::string caller_identity,
                                 std::string payload, std::chrono::milliseconds response_timeout);
  std::size_t pending_calls() const;

 private:
  Rpc(Executor ex, PacketPublisher publish, std::shared_ptr<OutgoingStreamQueue> streams)
      : ex_(ex), publish_(std::move(publish)), streams_(std::move(streams)) {}

  Task<void> serve_request(std::string caller, livekit::RpcRequest request);
  Task<void> serve_request_stream(TextStreamReader reader, std::string caller);
  Task<void> serve_response_stream(TextStreamReader reader);
  Task<PublishResult> publish_ack(const std::string& caller, const std::string& request_id);
  Task<PublishResult> publish_response(const std::string& caller, const std::string& request_id, RpcResult outcome);
  // Removes and completes the waiting entry; false when none waited.
  bool complete(const std::string& request_id, RpcResult outcome);
  void spawn(const char* what, Task<void> task);

  struct PendingResponse {
    std::shared_ptr<BoundedChannel<RpcResult>> slot;
    std::string destination;
  };

  Executor ex_;
  PacketPublisher publish_;
  std::shared_ptr<OutgoingStreamQueue> streams_;
  std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<RpcMethodHandler>> registry_;  // guarded by registry_mutex_
  mutable std::mutex ack_mutex_;
  std::map<std::string, std::shared_ptr<BoundedChannel<bool>>> awaiting_ack_;  // guarded by ack_mutex_
  mutable std::mutex response_mutex_;
  std::map<std::string, PendingResponse> awaiting_response_;  // guarded by response_mutex_
};

}  // namespace tavix::room
