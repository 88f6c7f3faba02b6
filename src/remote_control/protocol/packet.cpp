#include "remote_control/protocol/packet.hpp"

#include <algorithm>
#include <cmath>

#include "base/hash.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::remote_control::protocol {

namespace {

constexpr const char* kDispatchTarget = "desktop_lib::remote_control";

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
std::uint32_t get_u32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// A position across the target as 0..65535; a NaN position is the top-left
// edge rather than undefined behaviour.
std::uint16_t scale_unit(double v) {
  if (std::isnan(v)) return 0;
  double scaled = std::round(std::clamp(v, 0.0, 1.0) * 65535.0);
  return static_cast<std::uint16_t>(std::clamp(scaled, 0.0, 65535.0));
}

std::int16_t round_delta(const std::optional<double>& v) {
  if (!v || std::isnan(*v)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::round(*v), -32768.0, 32767.0));
}

bool is_pointer_move(const RemoteControlMessage& m) {
  return m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::move;
}

}  // namespace

bool WindowIdentitySet::insert(std::uint32_t window_id, std::string identity) {
  std::lock_guard lock(mutex_);
  return pairs_.emplace(window_id, std::move(identity)).second;
}

void WindowIdentitySet::remove(std::uint32_t window_id, const std::string& identity) {
  std::lock_guard lock(mutex_);
  pairs_.erase(std::pair{window_id, identity});
}

bool WindowIdentitySet::contains(std::uint32_t window_id, const std::string& identity) const {
  std::lock_guard lock(mutex_);
  return pairs_.count(std::pair{window_id, identity}) > 0;
}

void WindowIdentitySet::clear() {
  std::lock_guard lock(mutex_);
  pairs_.clear();
}

std::uint32_t grant_fingerprint(std::string_view grant_token) { return fnv1a_32(grant_token); }

bool fits_binary_frame(const RemoteControlMessage& m) {
  bool kind_fits = (m.kind == RemoteControlType::wheel && !m.action) || is_pointer_move(m);
  return kind_fits && !m.control_session_id && !m.input_id && !m.input_seq && !m.operation_fingerprint_version &&
         !m.operation_fingerprint && !m.target_kind && !m.share_instance_id && m.controller_capabilities.empty() &&
         m.host_capabilities.empty() && m.x && m.y && m.grant_token;
}

std::array<std::uint8_t, kBinaryFrameSize> encode_binary_frame(const RemoteControlMessage& m) {
  std::array<std::uint8_t, kBinaryFrameSize> f{};
  f[0] = kBinaryFrameMagic;
  f[1] = kBinaryFrameVersion;
  f[2] = static_cast<std::uint8_t>(static_cast<int>(m.kind) + 1);
  f[3] = m.action ? static_cast<std::uint8_t>(static_cast<int>(*m.action) + 1) : 0;
  put_u32(&f[4], static_cast<std::uint32_t>(m.seq));
  put_u32(&f[8], m.window_id);
  put_u16(&f[12], scale_unit(m.x.value_or(0.0)));
  put_u16(&f[14], scale_unit(m.y.value_or(0.0)));
  f[16] = static_cast<std::uint8_t>(std::min<std::uint16_t>(m.buttons.value_or(0), 255));
  f[17] = static_cast<std::uint8_t>((m.modifiers.alt ? 1 : 0) | (m.modifiers.ctrl ? 2 : 0) |
                                    (m.modifiers.meta ? 4 : 0) | (m.modifiers.shift ? 8 : 0));
  put_u16(&f[18], static_cast<std::uint16_t>(round_delta(m.delta_x)));
  put_u16(&f[20], static_cast<std::uint16_t>(round_delta(m.delta_y)));
  f[22] = m.delta_mode.value_or(0);
  put_u32(&f[23], grant_fingerprint(m.grant_token.value_or("")));
  return f;
}

DataPacket encode_packet(const PacketTables& tables, const RemoteControlMessage& m) {
  DataPacket packet;
  packet.topic = std::string(kRemoteControlTopic);
  if (!m.target_user_id.empty()) packet.destination_identities.push_back(m.target_user_id);
  bool binary = fits_binary_frame(m) && tables.binary_hot_path_peers.contains(m.window_id, m.target_user_id);
  if (binary) {
    auto frame = encode_binary_frame(m);
    packet.payload.assign(reinterpret_cast<const char*>(frame.data()), frame.size());
  } else {
    packet.payload.reserve(128);
    m.serialize_to(packet.payload);
  }
  bool hover_move = is_pointer_move(m) && m.buttons.value_or(0) == 0;
  packet.lane = hover_move ? DataPacketKind::Lossy : DataPacketKind::Reliable;
  return packet;
}

std::optional<RemoteControlMessage> binary_frame_to_message(std::string_view bytes, std::string_view local_identity,
                                                            std::string_view sender_identity,
                                                            const GrantTokenLookup& grant_token) {
  if (bytes.size() != kBinaryFrameSize) return std::nullopt;
  const auto* f = reinterpret_cast<const unsigned char*>(bytes.data());
  if (f[0] != kBinaryFrameMagic || f[1] != kBinaryFrameVersion) return std::nullopt;
  std::uint32_t window_id = get_u32(f + 8);
  auto token = grant_token ? grant_token(window_id, sender_identity) : std::nullopt;
  if (!token) return std::nullopt;
  if (grant_fingerprint(*token) != get_u32(f + 23)) {
    TAVIX_DEBUG(kDispatchTarget,
                "remote-control: dropping binary hot-path frame from '{}' for window {} -- grant token fingerprint "
                "mismatch",
                logging::neutralize(sender_identity), window_id);
    return std::nullopt;
  }
  RemoteControlMessage m;
  m.v = 1;
  m.kind = f[2] == 4 ? RemoteControlType::pointer : f[2] == 5 ? RemoteControlType::wheel : RemoteControlType::unknown;
  if (f[3] == 1) {
    m.action = RemoteControlAction::move;
  } else if (f[3] != 0) {
    m.action = RemoteControlAction::unknown;
  }
  m.target_user_id = std::string(local_identity);
  m.controller_id = std::string(sender_identity);
  m.seq = get_u32(f + 4);
  m.window_id = window_id;
  m.x = get_u16(f + 12) / 65535.0;
  m.y = get_u16(f + 14) / 65535.0;
  m.buttons = f[16];
  m.modifiers = {(f[17] & 1) != 0, (f[17] & 2) != 0, (f[17] & 4) != 0, (f[17] & 8) != 0};
  m.delta_x = static_cast<std::int16_t>(get_u16(f + 18));
  m.delta_y = static_cast<std::int16_t>(get_u16(f + 20));
  m.delta_mode = f[22];
  m.grant_token = std::move(*token);
  return m;
}

}  // namespace tavix::remote_control::protocol
