// Our cryptor against the browser SDK's own end-to-end encryption worker
// (run in Node by interop/lk_worker_peer.mjs): frames and data packets that
// one side seals, the other opens, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "hex.hpp"
#include "rtc/e2ee/data_packet_cryptor.hpp"
#include "rtc/e2ee/frame_crypto.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/temp_dir.hpp"

namespace e2ee = tavix::e2ee;
using e2ee::Bytes;
using nlohmann::json;

namespace {

using e2ee::test::from_hex;
using e2ee::test::to_hex;

// Sixty-four hex digits, so 32 bytes. The worker gets the text itself and our provider gets the
// same bytes through from_hex, so both sides start from one key.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct Frame {
  const char* name;
  e2ee::FrameInfo info;
  Bytes data;
  Bytes opened;  // what the receiver gets back; empty: `data`
};

// Writes `head` unchanged, then `body` bytes stepping by 7 from `seed`, cut to eight bits. With
// seed 3 the body runs 3, 10, 17, and at i = 37 the sum 262 wraps to 6. The result is the same on
// each run, so a mismatch can be reproduced.
Bytes repeat(std::initializer_list<uint8_t> head, std::size_t body, uint8_t seed) {
  Bytes out(head);
  for (std::size_t i = 0; i < body; ++i) out.push_back(static_cast<uint8_t>(seed + i * 7));
  return out;
}

// SSRC 1 puts 00 00 00 01 into the IV, which the H.264 tail must escape.
std::vector<Frame> frames() {
  using C = e2ee::VideoCodec;
  const e2ee::MediaKind V = e2ee::MediaKind::Video;
  Bytes h264 = {0, 0, 0, 1,    0x67, 0x42, 0xc0, 0x1f, 0x8c, 0x8d, 0x40, 0,
                0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1,    0x65};
  const Bytes idr_body = repeat({0x88, 0x84, 0x21}, 300, 3);
  h264.insert(h264.end(), idr_body.begin(), idr_body.end());
  // This frame opens with a three-byte start code, yet the receiver gets a four-byte one back. The
  // 126 bytes built here therefore open as 127.
  Bytes h264_short = {0, 0, 1, 0x41, 0x9a};
  const Bytes p_body = repeat({0x22}, 120, 5);
  h264_short.insert(h264_short.end(), p_body.begin(), p_body.end());
  Bytes h264_short_opened = {0, 0, 0, 1};
  // Has to come after p_body is appended, since it copies the finished frame from just behind its
  // three-byte start code.
  h264_short_opened.insert(h264_short_opened.end(), h264_short.begin() + 3, h264_short.end());
  return {
      {"vp8 key",
       {V, C::Vp8, true, 0x01020304, 90'000},
       repeat({0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xb4, 0x00}, 500, 1),
       {}},
      {"vp8 delta", {V, C::Vp8, false, 0x01020304, 93'000}, repeat({0x31, 0x02, 0x00}, 200, 2), {}},
      {"h264 key", {V, C::H264, true, 1, 96'000}, h264, {}},
      {"h264 delta, 3-byte start code", {V, C::H264, false, 1, 99'000}, h264_short, h264_short_opened},
      {"opus", {e2ee::MediaKind::Audio, C::Unknown, false, 7, 960}, repeat({0xfc}, 60, 4), {}},
  };
}

// `data` is passed apart from `f` because the same frame description goes out twice, once with the
// plain bytes and once with our sealed ones.
json frame_json(const Frame& f, const Bytes& data) {
  const bool video = f.info.kind == e2ee::MediaKind::Video;
  // Audio carries VideoCodec::Unknown, so the kind decides between "vp8" and "opus". A further
  // video codec added to frames() would be labelled "vp8" until it gets its own case here.
  const char* codec = f.info.codec == e2ee::VideoCodec::H264 ? "h264" : video ? "vp8" : "opus";
  return {{"kind", video ? "video" : "audio"},
          {"codec", codec},
          {"type", f.info.key_frame ? "key" : "delta"},
          {"ssrc", f.info.ssrc},
          {"timestamp", f.info.timestamp},
          {"data", to_hex(data)}};
}

class E2eeInterop : public tavix::test::TempDirTest {
 protected:
  json run_peer(const json& input) {
    const auto in = dir() / "in.json";
    const auto out = dir() / "out.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child process opens the file.
    std::ofstream(in) << input.dump();
    const auto ran = tavix::test::run_program(
        {TAVIX_NODE, TAVIX_E2EE_PEER, TAVIX_LK_WORKER, in.string(), out.string()});
    // An ASSERT cannot be used in a function that returns a value. If the peer leaves no output,
    // json::parse throws on the empty text and the test fails there.
    EXPECT_TRUE(ran.ok()) << TAVIX_E2EE_PEER << " " << in.string() << "\n" << ran.output;
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
  }

  // Each call builds a fresh provider, so a sender and a receiver share the key bytes but no key
  // state.
  std::shared_ptr<e2ee::KeyProvider> keys() {
    auto provider = std::make_shared<e2ee::KeyProvider>();
    provider->set_shared_key(0, e2ee::KeyMaterial::raw(from_hex(kKey)));
    return provider;
  }
};

}  // namespace

TEST_F(E2eeInterop, FramesOpenOnTheOtherSide) {
  const auto cases = frames();
  e2ee::FrameCrypto sender(e2ee::TransformDirection::Send, "alice", e2ee::EncryptionAlgorithm::AesGcm, keys());
  sender.set_enabled(true);
  json input = {{"key", kKey}, {"participant", "alice"}, {"encrypt", json::array()}, {"decrypt", json::array()}};
  // Both arrays are filled in the order of `cases`, which lets the loop further down match result
  // i to cases[i].
  for (const auto& f : cases) {
    input["encrypt"].push_back(frame_json(f, f.data));
    auto sealed = sender.transform(f.data, f.info);
    ASSERT_EQ(sealed.action, e2ee::FrameOutcome::Action::Replace) << f.name;
    input["decrypt"].push_back(frame_json(f, sealed.data));
  }
  const json output = run_peer(input);

  e2ee::FrameCrypto receiver(e2ee::TransformDirection::Receive, "alice", e2ee::EncryptionAlgorithm::AesGcm, keys());
  receiver.set_enabled(true);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& f = cases[i];
    // The same expectation serves both directions: whichever side seals the short start code, the
    // opened frame has the long one.
    const Bytes& want = f.opened.empty() ? f.data : f.opened;
    // Ours sealed, theirs opened.
    ASSERT_TRUE(output["decrypted"][i].is_string()) << f.name << ": the worker could not open our frame";
    EXPECT_EQ(output["decrypted"][i].get<std::string>(), to_hex(want)) << f.name;
    // Theirs sealed, ours opens.
    ASSERT_TRUE(output["encrypted"][i].is_string()) << f.name;
    // The receiver is given the same codec, SSRC and timestamp that went to the worker with this
    // frame.
    auto opened = receiver.transform(from_hex(output["encrypted"][i].get<std::string>()), f.info);
    ASSERT_EQ(opened.action, e2ee::FrameOutcome::Action::Replace) << f.name << ": we could not open the worker's frame";
    EXPECT_EQ(to_hex(opened.data), to_hex(want)) << f.name;
  }
  EXPECT_EQ(receiver.last_state(), e2ee::FrameCryptionState::Ok);
}

TEST_F(E2eeInterop, DataPacketsOpenOnTheOtherSide) {
  auto provider = keys();
  e2ee::DataPacketCryptor cryptor(e2ee::EncryptionAlgorithm::AesGcm, provider);
  // The zero byte in the middle would expose any step that treats the payload as a C string.
  const Bytes payload = {'h', 'e', 'l', 'l', 'o', 0, 1, 2};
  auto ours = cryptor.encrypt("alice", 0, payload);
  ASSERT_TRUE(ours) << ours.error();
  // The inner braces make one-element arrays, which is why the results are read at [0].
  const json input = {{"key", kKey},
                      {"participant", "alice"},
                      {"dataEncrypt", {to_hex(payload)}},
                      {"dataDecrypt", {{{"data", to_hex(ours->data)}, {"iv", to_hex(ours->iv)}, {"keyIndex", 0}}}}};
  const json output = run_peer(input);
  ASSERT_TRUE(output["dataDecrypted"][0].is_string()) << "the worker could not open our packet";
  EXPECT_EQ(output["dataDecrypted"][0].get<std::string>(), to_hex(payload));

  const json& theirs = output["dataEncrypted"][0];
  ASSERT_TRUE(theirs.is_object());
  // The key index comes from the worker's packet, and the provider holds a key at index 0.
  auto opened = cryptor.decrypt("alice",
                                {from_hex(theirs["data"].get<std::string>()), from_hex(theirs["iv"].get<std::string>()),
                                 theirs["keyIndex"].get<uint8_t>()});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, payload);
}
