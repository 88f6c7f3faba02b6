/*
 * Runs both sides of remote procedure calls over data packets and text streams. As server, it
 * acknowledges a request packet (version 1) or request stream (version 2), runs the registered
 * handler and answers. As client, perform_rpc enters an ack slot and a response slot under a fresh
 * id, publishes, then waits on each in turn, while the handle_ methods fill the slots from what
 * arrives. The registry, the ack table and the response table each have their own mutex; no two
 * are held at once, and none across a wait.
 */
#include "rtc/room/streams/rpc.hpp"

#include "base/random.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "rtc/room/streams/utils.hpp"
#include "rtc/rtc_engine/data_records.hpp"

namespace tavix::room {

namespace {
constexpr const char* kServer = "livekit::room::rpc::server";
constexpr const char* kClient = "livekit::room::rpc::client";

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string attribute(const StreamAttributes& attributes, const char* key) {
  auto it = attributes.find(key);
  return it == attributes.end() ? std::string() : it->second;
}
}  // namespace

// The fixed texts are the engine's, one table for both sides.
std::string_view rpc_error_message(RpcErrorCode code) {
  return rtc_engine::RpcError::built_in_message(static_cast<uint32_t>(code));
}

// Local and received errors both pass through these byte limits, so a long message is shortened,
// not refused. Absent data stays distinct from empty data.
RpcError RpcError::make(uint32_t code, std::string_view message, std::optional<std::string_view> data) {
  RpcError e;
  e.code = code;
  e.message = truncate_utf8(message, kRpcMaxMessageBytes);
  if (data) e.data = truncate_utf8(*data, kRpcMaxDataBytes);
  return e;
}

RpcError RpcError::built_in(RpcErrorCode code, std::optional<std::string_view> data) {
  return make(static_cast<uint32_t>(code), rpc_error_message(code), data);
}

// An empty data field is read as no data, the reverse of to_wire, which writes absent data as an
// empty string; data that was present but empty comes back absent.
RpcError RpcError::from_wire(const livekit::RpcError& wire) {
  std::optional<std::string_view> data;
  if (!wire.data().empty()) data = wire.data();
  return make(wire.code(), wire.message(), data);
}

livekit::RpcError RpcError::to_wire() const {
  livekit::RpcError wire;
  wire.set_code(code);
  wire.set_message(message);
  wire.set_data(data.value_or(""));
  return wire;
}

// Reads decimal digits with an optional leading plus. Empty text, a lone plus, a minus sign,
// spaces and values above max give none.
std::optional<uint64_t> parse_rpc_number(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so value never wraps. With max 4294967295 and value 429496729,
    // the digit 5 passes, as (max - 5) / 10 is 429496729; the digit 6 gives 429496728 and is
    // refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The object has to live in a shared_ptr, because spawn and perform_rpc take shared_from_this.
std::shared_ptr<Rpc> Rpc::create(Executor ex, PacketPublisher publish, std::shared_ptr<OutgoingStreamQueue> streams) {
  return std::shared_ptr<Rpc>(new Rpc(ex, std::move(publish), std::move(streams)));
}

void Rpc::register_method(const std::string& method, RpcMethodHandler handler) {
  std::lock_guard lock(registry_mutex_);
  // A second registration replaces the first. Handlers sit behind a shared_ptr, so a call already
  // running keeps its own after a replacement or unregister_method.
  registry_[method] = std::make_shared<RpcMethodHandler>(std::move(handler));
}

void Rpc::unregister_method(const std::string& method) {
  std::lock_guard lock(registry_mutex_);
  registry_.erase(method);
}

namespace {
// The task starts later, on the executor: it holds its owner from now on.
Task<void> holding(std::shared_ptr<Rpc> owner, Task<void> task) {
  (void)owner;
  co_await std::move(task);
}
}  // namespace

void Rpc::spawn(const char* what, Task<void> task) {
  // Detached: a call in progress runs to its end even when the room closes;
  // the task holds this object until then.
  asio::co_spawn(ex_, holding(shared_from_this(), std::move(task)), [what](std::exception_ptr e) {
    if (e) report_task_failure(what, e);
  });
}

// ---- the server ---------------------------------------------------------------

Task<PublishResult> Rpc::publish_ack(const std::string& caller, const std::string& request_id) {
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket_Kind_RELIABLE);
  packet.add_destination_identities(caller);
  packet.mutable_rpc_ack()->set_request_id(request_id);
  co_return co_await publish_(std::move(packet));
}

Task<PublishResult> Rpc::publish_response(const std::string& caller, const std::string& request_id, RpcResult outcome) {
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket_Kind_RELIABLE);
  packet.add_destination_identities(caller);
  auto* response = packet.mutable_rpc_response();
  response->set_request_id(request_id);
  if (outcome) response->set_payload(std::move(*outcome));
  else *response->mutable_error() = outcome.error().to_wire();
  co_return co_await publish_(std::move(packet));
}

Task<RpcResult> Rpc::invoke_handler(const std::string& method, std::string request_id, std::string caller_identity,
                                    std::string payload, std::chrono::milliseconds response_timeout) {
  std::shared_ptr<RpcMethodHandler> handler;
  {
    // Only the pointer is taken under the lock; the handler itself runs without it, so it may
    // register or unregister methods.
    std::lock_guard lock(registry_mutex_);
    if (auto it = registry_.find(method); it != registry_.end()) handler = it->second;
  }
  if (!handler) co_return tavix::unexpected(RpcError::built_in(RpcErrorCode::UnsupportedMethod));
  RpcCallInfo info{std::move(request_id), std::move(caller_identity), std::move(payload), response_timeout};
  try {
    // The handler runs as a task of its own; a throw ends that task only.
    auto run = [handler, info = std::move(info)]() mutable -> Task<RpcResult> {
      co_return co_await (*handler)(std::move(info));
    };
    // Passing the callable and not a started coroutine lets co_spawn keep its captures alive while
    // the handler runs. With use_awaitable the handler's exception is rethrown here and lands in
    // the catch below.
    co_return co_await asio::co_spawn(ex_, std::move(run), asio::use_awaitable);
  } catch (...) {
    // The exception text stays in the local log; the caller gets ApplicationError without data. An
    // RpcError the handler returns goes through unchanged.
    TAVIX_ERROR(kServer, "RPC method handler returned an error: {}",
                logging::neutralize(describe_exception(std::current_exception())));
  }
  co_return tavix::unexpected(RpcError::built_in(RpcErrorCode::ApplicationError));
}

void Rpc::handle_request(std::string caller_identity, livekit::RpcRequest request) {
  spawn("rpc_request_task", serve_request(std::move(caller_identity), std::move(request)));
}

Task<void> Rpc::serve_request(std::string caller, livekit::RpcRequest request) {
  // The ack goes out before the handler starts, since the caller waits only a limited time for it,
  // however long the handler takes. A failed ack is logged and the call still runs.
  if (auto ack = co_await publish_ack(caller, request.id()); !ack)
    TAVIX_ERROR(kServer, "Failed to publish RPC ACK: {}", logging::neutralize(ack.error()));
  RpcResult outcome = tavix::unexpected(RpcError::built_in(RpcErrorCode::UnsupportedVersion));
  if (request.version() == 1)
    outcome = co_await invoke_handler(request.method(), request.id(), caller, request.payload(),
                                      std::chrono::milliseconds(request.response_timeout_ms()));
  // The limit is inclusive: a payload of exactly kRpcMaxPayloadBytes is sent, and one byte more
  // turns the success into an error.
  if (outcome && outcome->size() > kRpcMaxPayloadBytes)
    outcome = tavix::unexpected(RpcError::built_in(RpcErrorCode::ResponsePayloadTooLarge));
  if (auto sent = co_await publish_response(caller, request.id(), std::move(outcome)); !sent)
    TAVIX_ERROR(kServer, "Failed to publish RPC response: {}", logging::neutralize(sent.error()));
}

void Rpc::handle_request_stream(TextStreamReader reader, std::string caller_identity) {
  spawn("rpc_request_stream_task", serve_request_stream(std::move(reader), std::move(caller_identity)));
}

// Serves a request whose id, method, timeout and version arrive as stream attributes and whose
// text is the payload. A success is answered with a text stream, without the size check of
// serve_request; errors are answered with a response packet.
Task<void> Rpc::serve_request_stream(TextStreamReader reader, std::string caller) {
  const auto& attributes = reader.info().attributes;
  const std::string request_id = attribute(attributes, kRpcRequestIdAttribute);
  const std::string method = attribute(attributes, kRpcRequestMethodAttribute);
  const auto timeout = std::chrono::milliseconds(
      parse_rpc_number(attribute(attributes, kRpcRequestTimeoutAttribute), UINT64_MAX)
          .value_or(static_cast<uint64_t>(kRpcDefaultResponseTimeout.count())));
  // A missing, malformed or too large version reads as 0 and is refused below like any other that
  // is not 2; a timeout that does not parse falls back to the default instead.
  const auto version = parse_rpc_number(attribute(attributes, kRpcRequestVersionAttribute), UINT32_MAX).value_or(0);

  if (auto ack = co_await publish_ack(caller, request_id); !ack)
    TAVIX_ERROR(kServer, "Failed to publish RPC ACK: {}", logging::neutralize(ack.error()));

  RpcError error = RpcError::built_in(RpcErrorCode::UnsupportedVersion);
  if (version == 2) {
    auto text = co_await reader.read_all();
    if (!text) {
      TAVIX_ERROR(kServer, "Failed to read RPC v2 request stream: {}", text.error().debug());
      error = RpcError::built_in(RpcErrorCode::ApplicationError,
                                 "Failed to read request stream: " + text.error().display());
    } else {
      auto outcome = co_await invoke_handler(method, request_id, caller, std::move(*text), timeout);
      if (!outcome) {
        if (auto sent = co_await publish_response(caller, request_id, tavix::unexpected(outcome.error())); !sent)
          TAVIX_ERROR(kServer, "Failed to publish RPC error response: {}", logging::neutralize(sent.error()));
        co_return;
      }
      TextStreamOptions options;
      options.topic = std::string(kRpcResponseTopic);
      options.mime_type = "text/plain";
      // serve_response_stream finds the waiting call by this attribute alone.
      options.attributes = {{kRpcRequestIdAttribute, request_id}};
      options.destination_identities = {caller};
      auto sent = co_await send_text(streams_, std::move(*outcome), std::move(options));
      if (sent) co_return;
      TAVIX_ERROR(kServer, "Failed to send RPC v2 response stream: {}", sent.error().debug());
      error = RpcError::built_in(RpcErrorCode::SendFailed, sent.error().display());
    }
  } else {
    // Refused before it is read: the request's text is never looked at.
    TextStreamReader dropped = std::move(reader);
  }
  // An error after a refused version, an unreadable request or a failed
  // response stream; its own failure is not reported.
  (void)co_await publish_response(caller, request_id, tavix::unexpected(std::move(error)));
}

// ---- the client -----------------------------------------------------------------

void Rpc::handle_ack(const std::string& request_id) {
  std::shared_ptr<BoundedChannel<bool>> slot;
  {
    std::lock_guard lock(ack_mutex_);
    if (auto it = awaiting_ack_.find(request_id); it != awaiting_ack_.end()) {
      slot = std::move(it->second);
      awaiting_ack_.erase(it);
      // The value tells an ack apart from a departed callee, for which participant_disconnected
      // closes the slot with nothing in it. The table entry is already gone, so a repeated ack is
      // logged as unexpected.
      slot->try_send(true);
      slot->close();
    }
  }
  if (!slot) TAVIX_ERROR(kClient, "Ack received for unexpected RPC request: {}", logging::neutralize(request_id));
}

// Settles a call once: lookup, send and erase happen under one lock, so when a response packet and
// a response stream compete for an id, the first wins and the later one gets false.
bool Rpc::complete(const std::string& request_id, RpcResult outcome) {
  std::lock_guard lock(response_mutex_);
  auto it = awaiting_response_.find(request_id);
  if (it == awaiting_response_.end()) return false;
  it->second.slot->try_send(std::move(outcome));  // a gone waiter drops it
  it->second.slot->close();
  awaiting_response_.erase(it);
  return true;
}

void Rpc::handle_response(const livekit::RpcResponse& response) {
  RpcResult outcome = response.has_error() ? RpcResult(tavix::unexpected(RpcError::from_wire(response.error())))
                                           : RpcResult(response.payload());
  if (!complete(response.request_id(), std::move(outcome)))
    TAVIX_ERROR(kClient, "Response received for unexpected RPC request: {}",
                logging::neutralize(response.request_id()));
}

void Rpc::handle_response_stream(TextStreamReader reader) {
  spawn("rpc_response_stream_task", serve_response_stream(std::move(reader)));
}

Task<void> Rpc::serve_response_stream(TextStreamReader reader) {
  const std::string request_id = attribute(reader.info().attributes, kRpcRequestIdAttribute);
  if (request_id.empty()) {
    TAVIX_ERROR(kClient, "RPC v2 response stream missing request_id attribute");
    co_return;
  }
  // The call stays pending while the text is read, so its timeout or a disconnect can settle it
  // first; complete then returns false.
  auto text = co_await reader.read_all();
  if (!text) {
    TAVIX_ERROR(kClient, "Failed to read RPC v2 response stream: {}", text.error().debug());
    complete(request_id,
             tavix::unexpected(RpcError::built_in(RpcErrorCode::ApplicationError,
                                                  "Failed to read response stream: " + text.error().display())));
    co_return;
  }
  if (!complete(request_id, std::move(*text)))
    TAVIX_ERROR(kClient, "Response stream received for unexpected RPC request: {}", logging::neutralize(request_id));
}

// Fails each call that waits on the departed participant. Response slots are filled before ack
// slots are closed, so a perform_rpc woken by its closed ack slot already finds
// RecipientDisconnected.
void Rpc::participant_disconnected(const std::string& identity) {
  std::vector<std::string> gone;
  {
    std::lock_guard lock(response_mutex_);
    for (auto it = awaiting_response_.begin(); it != awaiting_response_.end();) {
      if (it->second.destination != identity) {
        ++it;
        continue;
      }
      it->second.slot->try_send(tavix::unexpected(RpcError::built_in(RpcErrorCode::RecipientDisconnected)));
      it->second.slot->close();
      gone.push_back(it->first);
      it = awaiting_response_.erase(it);
    }
  }
  std::lock_guard lock(ack_mutex_);
  for (const auto& id : gone) {
    if (auto it = awaiting_ack_.find(id); it != awaiting_ack_.end()) {
      it->second->close();
      awaiting_ack_.erase(it);
    }
  }
}

std::size_t Rpc::pending_calls() const {
  std::lock_guard lock(response_mutex_);
  return awaiting_response_.size();
}

Task<RpcResult> Rpc::perform_rpc(PerformRpcParams params) {
  // Keeps this object alive across the waits below, as the tables and forget() are used after
  // them.
  auto self = shared_from_this();
  if (params.payload.size() > kRpcMaxPayloadBytes)
    co_return tavix::unexpected(RpcError::built_in(RpcErrorCode::RequestPayloadTooLarge));
  const std::string id = random_uuid_v4();
  // One place is enough: whoever fills a slot also takes its entry out of the table, so no second
  // value follows.
  auto ack = std::make_shared<BoundedChannel<bool>>(ex_, 1);
  auto response = std::make_shared<BoundedChannel<RpcResult>>(ex_, 1);
  {
    // Both entries are made before publishing, since the ack or the response can arrive before the
    // publish call resumes.
    std::lock_guard lock(ack_mutex_);
    awaiting_ack_[id] = ack;
  }
  {
    std::lock_guard lock(response_mutex_);
    awaiting_response_[id] = PendingResponse{response, params.destination_identity};
  }
  auto forget = [this, &id] {
    {
      std::lock_guard lock(ack_mutex_);
      awaiting_ack_.erase(id);
    }
    std::lock_guard lock(response_mutex_);
    awaiting_response_.erase(id);
  };

  // Taken before publishing, so the time spent on sending and on the ack comes out of the caller's
  // response timeout.
  const auto started = std::chrono::steady_clock::now();
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket_Kind_RELIABLE);
  packet.add_destination_identities(params.destination_identity);
  auto* request = packet.mutable_rpc_request();
  request->set_id(id);
  request->set_method(params.method);
  request->set_payload(std::move(params.payload));
  // Capped to what the 32-bit field holds: 5000000000 ms goes out as 4294967295, where a plain
  // cast would wrap to 705032704.
  request->set_response_timeout_ms(
      static_cast<uint32_t>(std::min<int64_t>(params.response_timeout.count(), std::numeric_limits<uint32_t>::max())));
  request->set_version(1);
  if (auto sent = co_await publish_(std::move(packet)); !sent) {
    forget();
    co_return tavix::unexpected(RpcError::built_in(RpcErrorCode::SendFailed, sent.error()));
  }

  // The outer optional is empty on timeout, the inner one when the slot was closed without a
  // value. A response timeout shorter than kRpcAckTimeout also shortens this wait.
  auto acked = co_await with_timeout(ack->receive(), std::min(kRpcAckTimeout, params.response_timeout));
  if (!acked || !*acked) {
    // A response that overtook its ack counts as one.
    if (auto early = response->try_receive()) co_return std::move(*early);
    const bool disconnected = acked.has_value();  // the slot closed: the callee left
    forget();
    if (disconnected) {
      // Looked at again because an outcome may have landed between the first look and forget();
      // after forget() none can.
      if (auto late = response->try_receive()) co_return std::move(*late);
      co_return tavix::unexpected(RpcError::built_in(RpcErrorCode::RecipientDisconnected));
    }
    co_return tavix::unexpected(RpcError::built_in(RpcErrorCode::ConnectionTimeout));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             started);
  // With a 10000 ms timeout and an ack after 3000 ms, 7000 ms are left; the max keeps a late ack
  // from giving a negative wait.
  const auto remaining = std::max(std::chrono::milliseconds(0), params.response_timeout - elapsed);
  auto outcome = co_await with_timeout(response->receive(), remaining);
  if (!outcome) {
    forget();
    co_return tavix::unexpected(RpcError::built_in(RpcErrorCode::ResponseTimeout));
  }
  // No forget() is needed from here on: the ack and the outcome each took their table entry out
  // when they were delivered.
  if (!*outcome) co_return tavix::unexpected(RpcError::built_in(RpcErrorCode::RecipientDisconnected));
  co_return std::move(**outcome);
}

}  // namespace tavix::room
