#pragma once
// How one remote-control message leaves as a data packet of the room and how
// an incoming one is bound to its real sender.
//
// Pointer moves and wheel steps may travel as the 27-byte binary pointer
// frame when the host announced that it reads them; every other message is
// its JSON text. Hover moves (no button held) go on the lossy lane, where a
// late move is worth less than a new one; everything else is reliable.
//
// Frame layout (little-endian, no padding):
//   0 magic 0x50 ('P') | 1 version 1 | 2 kind code (4 pointer, 5 wheel)
//   3 action code (1 move, 0 none) | 4 seq, low 32 bits | 8 windowId
//   12 x, 14 y (u16: clamped to 0..1, times 65535, rounded half away from 0)
//   16 buttons (saturated at 255) | 17 modifiers (bit 0 alt, 1 ctrl, 2 meta,
//   3 shift) | 18 deltaX, 20 deltaY (i16, rounded then clamped)
//   22 deltaMode | 23 FNV-1a-32 of the grant token's UTF-8 bytes
// The grant fingerprint proves that the sender holds the host's grant for the
// window without putting the token itself on the wire again.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote_control/protocol/message.hpp"
#include "rtc/rtc_engine/data_packet_kind.hpp"

namespace tavix::remote_control::protocol {

inline constexpr std::string_view kRemoteControlTopic = "tavix.remote-control";
inline constexpr std::size_t kBinaryFrameSize = 27;
inline constexpr std::uint8_t kBinaryFrameMagic = 0x50;
inline constexpr std::uint8_t kBinaryFrameVersion = 1;

// The engine's lane, so a packet goes to the room as it was encoded.
using rtc_engine::DataPacketKind;

struct DataPacket {
  std::string payload;
  std::string topic;
  DataPacketKind lane = DataPacketKind::Reliable;
  // Empty: every participant of the room.
  std::vector<std::string> destination_identities;
  bool operator==(const DataPacket&) const = default;
};

// A set of (window id, identity) pairs behind its own lock; each operation
// takes it once and copies nothing out that refers into it.
class WindowIdentitySet {
 public:
  // True when the pair was not there yet.
  bool insert(std::uint32_t window_id, std::string identity);
  void remove(std::uint32_t window_id, const std::string& identity);
  bool contains(std::uint32_t window_id, const std::string& identity) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::uint32_t, std::string>, std::less<>> pairs_;
};

// The tables of the process-wide remote-control state that the packet
// encoding reads and the sender binding writes.
struct PacketTables {
  // Controller side: (window, host) pairs whose host reads binary frames.
  WindowIdentitySet binary_hot_path_peers;
  // (window, sender) pairs already warned about a mismatching controllerId.
  WindowIdentitySet sender_mismatch_warnings;
};

// FNV-1a-32 of the token's bytes; the offset basis for an empty token.
std::uint32_t grant_fingerprint(std::string_view grant_token);

// Whether `message` goes as a binary frame when its host reads them: a
// pointer move or an action-less wheel with a position and a grant, carrying
// nothing the frame has no place for (no version-2 identity, no share
// stamp, no capabilities).
bool fits_binary_frame(const RemoteControlMessage& message);

// The 27 bytes of a message that fits the frame.
std::array<std::uint8_t, kBinaryFrameSize> encode_binary_frame(const RemoteControlMessage& message);

// `RemoteControlCore::encode_packet`: never fails.
DataPacket encode_packet(const PacketTables& tables, const RemoteControlMessage& message);

// The grant token the host holds for (window, controller), if any.
using GrantTokenLookup = std::function<std::optional<std::string>(std::uint32_t window_id, std::string_view sender)>;

// `remote_control::sessions::binary_frame_to_message`: none when the bytes are not a
// frame, no grant of the sender covers the window, or the fingerprint does
// not match (logged at DEBUG).
std::optional<RemoteControlMessage> binary_frame_to_message(std::string_view bytes, std::string_view local_identity,
                                                            std::string_view sender_identity,
                                                            const GrantTokenLookup& grant_token);

}  // namespace tavix::remote_control::protocol
