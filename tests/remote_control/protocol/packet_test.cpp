// Packet encoding: lanes, when a message goes as the 27-byte binary pointer
// frame, the frame's bytes, its decoding against the host's grant, and the
// binding of a message to its authenticated sender.

#include "remote_control/protocol/packet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavix_test/log_capture.hpp"

namespace tavix::remote_control::protocol {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

RemoteControlMessage move(double x, double y) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::pointer;
  m.action = RemoteControlAction::move;
  m.target_user_id = "host";
  m.controller_id = "ctl";
  m.window_id = 7;
  m.seq = 1;
  m.x = x;
  m.y = y;
  m.grant_token = kToken;
  return m;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

GrantTokenLookup grant_of(std::string token) {
  return [token](std::uint32_t window, std::string_view sender) -> std::optional<std::string> {
    if (window == 7 && sender == "ctl") return token;
    return std::nullopt;
  };
}

TEST(BinaryFrame, GoldenEncodings) {
  // FNV-1a-32 as published: "a" hashes to 0xe40c292c; "" to the offset basis.
  EXPECT_EQ(grant_fingerprint("a"), 0xe40c292cu);
  EXPECT_EQ(grant_fingerprint(""), 0x811c9dc5u);

  auto hover = move(0.5, 1.2);
  hover.seq = (1ull << 32) + 5;
  hover.window_id = 0x01020304;
  hover.buttons = 300;
  hover.modifiers = {false, true, false, true};
  hover.grant_token = "a";
  auto frame = encode_binary_frame(hover);
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())),
            "50"        // magic
            "01"        // version
            "04"        // pointer
            "01"        // move
            "05000000"  // seq, low 32 bits
            "04030201"  // windowId
            "0080"      // x 0.5 -> 32768 (32767.5 rounds up)
            "ffff"      // y 1.2 clamps to 65535
            "ff"        // buttons 300 saturate
            "0a"        // ctrl | shift
            "0000"
            "0000"
            "00"
            "2c290ce4");  // FNV-1a-32 of "a"

  RemoteControlMessage wheel = move(-0.1, 0.0);
  wheel.kind = RemoteControlType::wheel;
  wheel.action.reset();
  wheel.delta_x = 40000;
  wheel.delta_y = -2.5;
  wheel.delta_mode = 1;
  wheel.grant_token = kToken;
  frame = encode_binary_frame(wheel);
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())),
            "5001050001000000070000000000000000"
            "00"
            "ff7f"  // 40000 clamps to 32767
            "fdff"  // -2.5 rounds away from zero to -3
            "01"
            "b54dd086");

  struct Delta {
    double in;
    std::int16_t out;
  };
  for (auto [in, out] : {Delta{2.5, 3}, Delta{-2.5, -3}, Delta{40000, 32767}, Delta{-40000, -32768}, Delta{0.4, 0}}) {
    wheel.delta_x = in;
    frame = encode_binary_frame(wheel);
    EXPECT_EQ(static_cast<std::int16_t>(frame[18] | (frame[19] << 8)), out) << in;
  }
}

TEST(EncodePacket, LaneAndFormTable) {
  PacketTables tables;
  tables.binary_hot_path_peers.insert(7, "host");
  auto with = [](auto change) {
    auto m = move(0.5, 0.5);
    change(m);
    return m;
  };
  struct Case {
    const char* name;
    RemoteControlMessage message;
    DataPacketKind lane;
    bool binary;
  } cases[] = {
      {"hover_move", move(0.5, 0.5), DataPacketKind::Lossy, true},
      {"move_buttons_0", with([](auto& m) { m.buttons = 0; }), DataPacketKind::Lossy, true},
      {"drag", with([](auto& m) { m.buttons = 1; }), DataPacketKind::Reliable, true},
      {"down", with([](auto& m) { m.action = RemoteControlAction::down; }), DataPacketKind::Reliable, false},
      {"up", with([](auto& m) { m.action = RemoteControlAction::up; }), DataPacketKind::Reliable, false},
      {"click", with([](auto& m) { m.action = RemoteControlAction::click; }), DataPacketKind::Reliable, false},
      {"wheel", with([](auto& m) { m.kind = RemoteControlType::wheel, m.action.reset(); }), DataPacketKind::Reliable,
       true},
      {"wheel_with_action", with([](auto& m) { m.kind = RemoteControlType::wheel; }), DataPacketKind::Reliable, false},
      {"version_2_input", with([](auto& m) { m.input_id = kToken; }), DataPacketKind::Lossy, false},
      {"share_stamped", with([](auto& m) { m.share_instance_id = "s"; }), DataPacketKind::Lossy, false},
      {"capabilities", with([](auto& m) { m.controller_capabilities = {RemoteControlCapability::legacyControl}; }),
       DataPacketKind::Lossy, false},
      {"no_grant", with([](auto& m) { m.grant_token.reset(); }), DataPacketKind::Lossy, false},
      {"no_y", with([](auto& m) { m.y.reset(); }), DataPacketKind::Lossy, false},
      {"host_not_binary", with([](auto& m) { m.window_id = 8; }), DataPacketKind::Lossy, false},
  };
  for (const auto& c : cases) {
    auto packet = encode_packet(tables, c.message);
    EXPECT_EQ(packet.lane, c.lane) << c.name;
    EXPECT_EQ(packet.payload.size() == kBinaryFrameSize && packet.payload[0] == 0x50, c.binary) << c.name;
    if (!c.binary) {
      EXPECT_EQ(packet.payload, c.message.serialize()) << c.name;
    }
    EXPECT_EQ(packet.topic, "tavix.remote-control");
    EXPECT_EQ(packet.destination_identities, std::vector<std::string>{"host"}) << c.name;
  }
  auto broadcast = move(0.5, 0.5);
  broadcast.target_user_id.clear();
  EXPECT_TRUE(encode_packet(tables, broadcast).destination_identities.empty());
  // A JSON message never begins with the frame's magic byte.
  EXPECT_EQ(move(0.5, 0.5).serialize()[0], '{');
}

TEST(BinaryFrame, DecodesWhatTheControllerEncoded) {
  PacketTables tables;
  tables.binary_hot_path_peers.insert(7, "host");
  auto sent = move(0.0, 1.0);
  sent.seq = (1ull << 32) + 5;
  sent.modifiers = {true, false, true, false};
  auto packet = encode_packet(tables, sent);
  ASSERT_EQ(packet.payload.size(), kBinaryFrameSize);

  auto got = binary_frame_to_message(packet.payload, "host", "ctl", grant_of(kToken));
  ASSERT_TRUE(got);
  RemoteControlMessage expected = sent;
  expected.seq = 5;
  expected.buttons = 0;
  expected.delta_x = 0;
  expected.delta_y = 0;
  expected.delta_mode = 0;
  EXPECT_EQ(*got, expected);
}

TEST(BinaryFrame, RefusesWhatIsNotAFrameOrDoesNotProveTheGrant) {
  auto frame_bytes = encode_binary_frame(move(0.25, 0.75));
  std::string frame(reinterpret_cast<const char*>(frame_bytes.data()), frame_bytes.size());
  EXPECT_FALSE(binary_frame_to_message(frame.substr(0, 26), "host", "ctl", grant_of(kToken)));
  EXPECT_FALSE(binary_frame_to_message(frame + "x", "host", "ctl", grant_of(kToken)));
  std::string v2 = frame;
  v2[1] = 2;
  EXPECT_FALSE(binary_frame_to_message(v2, "host", "ctl", grant_of(kToken)));
  // No grant for this sender and window: dropped without a line here.
  {
    test::LogCapture logs;
    EXPECT_FALSE(binary_frame_to_message(frame, "host", "someone", grant_of(kToken)));
    EXPECT_TRUE(logs.lines().empty());
  }
  // A fingerprint over another token.
  test::LogCapture logs;
  EXPECT_FALSE(binary_frame_to_message(frame, "host", "ctl", grant_of("ffffffffffffffffffffffffffffffff")));
  EXPECT_EQ(logs.messages(logging::Level::debug),
            std::vector<std::string>{"remote-control: dropping binary hot-path frame from 'ctl' for window 7 -- grant "
                                     "token fingerprint mismatch"});

  std::string odd = frame;
  odd[2] = 6;
  odd[3] = 7;
  auto got = binary_frame_to_message(odd, "host", "ctl", grant_of(kToken));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, RemoteControlType::unknown);
  EXPECT_EQ(got->action, RemoteControlAction::unknown);
  odd[3] = 0;
  EXPECT_FALSE(binary_frame_to_message(odd, "host", "ctl", grant_of(kToken))->action);
}

}  // namespace
}  // namespace tavix::remote_control::protocol
