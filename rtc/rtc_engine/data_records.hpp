#pragma once
// Small records the room model builds on the engine's side of the protocol:
// the error value of remote procedure calls between participants, and the
// packet-trailer features a track-publish request asks for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/protocol/livekit.hpp"

namespace tavix::rtc_engine {

struct RpcError {
  static constexpr std::size_t kMaxMessageBytes = 256;
  static constexpr std::size_t kMaxDataBytes = 15360;

  // The codes whose message is fixed by the code.
  enum BuiltIn : uint32_t {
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

  uint32_t code = 0;
  std::string message;              // at most kMaxMessageBytes
  std::optional<std::string> data;  // at most kMaxDataBytes

  RpcError() = default;
  // The message and the data are cut to their limits at a character boundary.
  RpcError(uint32_t code, std::string_view message, std::optional<std::string_view> data = std::nullopt);
  static RpcError built_in(BuiltIn code, std::optional<std::string_view> data = std::nullopt);
  // The fixed message of a built-in code; empty for any other code.
  static std::string_view built_in_message(uint32_t code);

  static RpcError from_proto(const livekit::RpcError& proto);
  livekit::RpcError to_proto() const;

  bool operator==(const RpcError&) const = default;
};

// The longest prefix of `text` made of whole UTF-8 characters that fits in
// `max_bytes`.
std::string truncate_utf8_bytes(std::string_view text, std::size_t max_bytes);

// The trailer features of a track-publish request from the track's two
// packet-trailer options: user timestamps first, then frame ids.
std::vector<livekit::PacketTrailerFeature> packet_trailer_features_from_options(bool user_timestamp, bool frame_id);

}  // namespace tavix::rtc_engine
