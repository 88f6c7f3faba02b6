#pragma once
// Join and gallery tokens from the backend, and the room credential.
//
// The client never mints tokens: it asks POST /api/token (the join) and
// POST /api/gallery-token (the pages' hidden, subscribe-only camera gallery).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "services/rooms/room_record.hpp"
#include "services/transport/backend_http.hpp"

namespace tavix::transport::token {

struct TokenRequest {
  std::string room;  // canonical room id
  std::string identity;
  std::optional<std::string> display_name;
  std::optional<std::string> access_code;  // as stored; absent, never null
  bool can_publish = true;
  bool can_subscribe = true;
  bool can_publish_data = true;
  bool hidden = false;
  json::OrderedJson to_json() const;
};

struct GalleryTokenRequest {
  std::string room;
  std::string base_identity;
  std::optional<std::string> display_name;
  json::OrderedJson to_json() const;
};

struct BackendTokenResponse {
  std::string url;
  std::string room;
  std::string token;  // secret: never logged
  std::optional<std::string> display_name;
  // Strict: a duplicate key or text after the object is an error; unknown
  // keys are skipped.
  static Result<BackendTokenResponse> from_json(std::string_view bytes);
};

struct BackendTokenError {
  enum class Kind { not_configured, timed_out, connect_failed, transport_failed, http_status, invalid_response };
  Kind kind = Kind::transport_failed;
  long status = 0;  // for http_status
  std::string display() const;
};

template <class T>
using TokenResult = expected<T, BackendTokenError>;

// Requests the join token for `record` and, on success, keeps it as the room
// credential.
Task<TokenResult<BackendTokenResponse>> fetch_join_token(transport::backend_http::Backend& backend,
                                                         const rooms::RoomRecord& record, std::string identity,
                                                         std::string display_name);

struct GalleryToken {
  BackendTokenResponse response;
  std::string gallery_identity;  // identity + "-gallery"
};

// Never touches the room credential.
Task<TokenResult<GalleryToken>> fetch_gallery_token(transport::backend_http::Backend& backend, std::string room_name,
                                                    std::string identity);

// The reply of the command gallery_bridge_config.
struct GalleryBridgeConfig {
  std::string url;
  std::string token;
  std::string livekit_room;
  std::string identity;
  json::OrderedJson to_json() const;
  static GalleryBridgeConfig from(const GalleryToken& t);
};

}  // namespace tavix::transport::token
