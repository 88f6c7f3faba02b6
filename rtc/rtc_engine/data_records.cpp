#include "rtc/rtc_engine/data_records.hpp"

#include <array>

namespace tavix::rtc_engine {

namespace {
// Indexed by code - 1400; the codes between 1405 and 1499 have no text.
struct Message {
  const char* text;
  std::size_t size;
};
template <std::size_t N>
constexpr Message msg(const char (&text)[N]) {
  return {text, N - 1};
}
constexpr std::array<Message, 106> kMessages = [] {
  std::array<Message, 106> table{};
  table[0] = msg("Method not supported at destination");
  table[1] = msg("Recipient not found");
  table[2] = msg("Request payload too large");
  table[3] = msg("RPC not supported by server");
  table[4] = msg("Unsupported RPC version");
  table[100] = msg("Application error in method handler");
  table[101] = msg("Connection timeout");
  table[102] = msg("Response timeout");
  table[103] = msg("Recipient disconnected");
  table[104] = msg("Response payload too large");
  table[105] = msg("Failed to send");
  return table;
}();

// Bytes of the UTF-8 sequence led by `lead`; 1 for a byte that leads none,
// so a malformed text is still cut, byte by byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}
}  // namespace

std::string truncate_utf8_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end + sequence_length(static_cast<unsigned char>(text[end]));
    if (next > max_bytes) break;
    end = next;
  }
  return std::string(text.substr(0, end));
}

RpcError::RpcError(uint32_t code, std::string_view message, std::optional<std::string_view> data)
    : code(code), message(truncate_utf8_bytes(message, kMaxMessageBytes)) {
  if (data) this->data = truncate_utf8_bytes(*data, kMaxDataBytes);
}

std::string_view RpcError::built_in_message(uint32_t code) {
  if (code < 1400 || code - 1400 >= kMessages.size()) return {};
  const auto& m = kMessages[code - 1400];
  return m.text ? std::string_view(m.text, m.size) : std::string_view();
}

RpcError RpcError::built_in(BuiltIn code, std::optional<std::string_view> data) {
  return RpcError(code, built_in_message(code), data);
}

RpcError RpcError::from_proto(const livekit::RpcError& proto) {
  return RpcError(proto.code(), proto.message(),
                  proto.data().empty() ? std::nullopt : std::optional<std::string_view>(proto.data()));
}

livekit::RpcError RpcError::to_proto() const {
  livekit::RpcError out;
  out.set_code(code);
  out.set_message(message);
  if (data) out.set_data(*data);
  return out;
}

std::vector<livekit::PacketTrailerFeature> packet_trailer_features_from_options(bool user_timestamp, bool frame_id) {
  std::vector<livekit::PacketTrailerFeature> out;
  if (user_timestamp) out.push_back(livekit::PTF_USER_TIMESTAMP);
  if (frame_id) out.push_back(livekit::PTF_FRAME_ID);
  return out;
}

}  // namespace tavix::rtc_engine
