// The cipher, key derivation, frame layout and per-frame cryptor logic,
// without the engine. Derived keys and sealed frames are checked against
// vectors computed with WebCrypto (the browser SDK's cipher).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "rtc/e2ee/crypto.hpp"
#include "rtc/e2ee/data_packet_cryptor.hpp"
#include "rtc/e2ee/frame_crypto.hpp"
#include "rtc/e2ee/frame_layout.hpp"
#include "rtc/e2ee/key_provider.hpp"

namespace e2ee = tavix::e2ee;
using e2ee::Bytes;
using e2ee::FrameCryptionState;

namespace {

using e2ee::test::from_hex;
using e2ee::test::to_hex;

// Returns the 32 bytes 0 to 31. The expected hex values for raw keys in these tests come from this
// key, so changing it invalidates them.
Bytes counting_key() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A sender and a receiver cryptor, each with its own key provider.
struct Pair {
  // The providers are declared before the cryptors because members are initialized in declaration
  // order and each cryptor takes its provider. Two separate providers let a test change or ratchet
  // the key on one side only, and look at what the other side then holds.
  std::shared_ptr<e2ee::KeyProvider> send_keys = std::make_shared<e2ee::KeyProvider>();
  std::shared_ptr<e2ee::KeyProvider> recv_keys = std::make_shared<e2ee::KeyProvider>();
  e2ee::FrameCrypto sender{e2ee::TransformDirection::Send, "alice", e2ee::EncryptionAlgorithm::AesGcm, send_keys};
  e2ee::FrameCrypto receiver{e2ee::TransformDirection::Receive, "alice", e2ee::EncryptionAlgorithm::AesGcm, recv_keys};
  std::vector<FrameCryptionState> sender_states, receiver_states;

  // Puts the same key at index 0 on both sides and switches both cryptors on. The callbacks
  // capture this, so a Pair must stay at one address after it is built.
  explicit Pair(const Bytes& key = counting_key()) {
    send_keys->set_shared_key(0, e2ee::KeyMaterial::raw(key));
    recv_keys->set_shared_key(0, e2ee::KeyMaterial::raw(key));
    sender.set_enabled(true);
    receiver.set_enabled(true);
    sender.set_state_callback([this](const std::string& who, FrameCryptionState s) {
      EXPECT_EQ(who, "alice");
      sender_states.push_back(s);
    });
    receiver.set_state_callback([this](const std::string&, FrameCryptionState s) { receiver_states.push_back(s); });
  }

  // Uses EXPECT and not ASSERT, because a failing ASSERT returns without a value and so cannot
  // stand in a function that returns Bytes.
  Bytes seal(const Bytes& frame, const e2ee::FrameInfo& info) {
    auto out = sender.transform(frame, info);
    EXPECT_EQ(out.action, e2ee::FrameOutcome::Action::Replace);
    return out.data;
  }
};

// Fixes the SSRC at 0x01020304 and the timestamp at 90000, so only codec and key frame flag vary
// between tests.
e2ee::FrameInfo video(e2ee::VideoCodec codec, bool key_frame) {
  return {e2ee::MediaKind::Video, codec, key_frame, 0x01020304, 90'000};
}

// 17 bytes: a 10-byte VP8 key frame header (3-byte frame tag, start code 9d 01 2a, 4 bytes of
// dimensions) that stays readable, then a 7-byte body that is encrypted.
const Bytes kVp8Key = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xb4,
                       0x00, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22};
// SPS, PPS and an IDR slice whose body holds bytes that read as start codes.
const Bytes kH264Key = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0,    0,    0,    1,    0x68, 0xce, 0x3c, 0x80,
                        0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x7f};

}  // namespace

TEST(E2eeCrypto, DerivationsMatchWebCrypto) {
  e2ee::KeyProviderOptions options;
  // Raw material goes through HKDF. With default options the key is 128 bits, so the hex text has
  // 32 digits.
  auto hkdf = e2ee::derive_key_set(e2ee::KeyMaterial::raw(counting_key()), options);
  ASSERT_TRUE(hkdf);
  EXPECT_EQ(to_hex(hkdf->encryption_key), "6d0dd7b3d6f4efde47ab9a9e15abde76");

  // A longer HKDF output extends the shorter one: the first 16 bytes equal the 128-bit key above.
  options.key_size_bits = 256;
  EXPECT_EQ(to_hex(e2ee::derive_key_set(e2ee::KeyMaterial::raw(counting_key()), options)->encryption_key),
            "6d0dd7b3d6f4efde47ab9a9e15abde7635c45a13bddf5da15eed01f40178d328");
  // Put back because the derivations below use the same options and expect 128-bit keys.
  options.key_size_bits = 128;

  // Ratcheting yields 32 bytes of new material even though the key size is 128 bits. That material
  // is not the cipher key: it goes through derive_key_set again, which gives a different 16-byte
  // key.
  auto ratcheted = e2ee::ratchet_material(e2ee::KeyMaterial::raw(counting_key()), options);
  ASSERT_TRUE(ratcheted);
  EXPECT_EQ(to_hex(ratcheted->bytes), "6d0dd7b3d6f4efde47ab9a9e15abde7635c45a13bddf5da15eed01f40178d328");
  EXPECT_EQ(to_hex(e2ee::derive_key_set(*ratcheted, options)->encryption_key), "bd83f159cff92bfaf55d2d2409c21221");

  // A pass phrase takes the PBKDF2 path, so the kind of the key material, and not the options,
  // chooses the derivation.
  auto pbkdf2 = e2ee::derive_key_set(e2ee::KeyMaterial::pass_phrase("correct horse"), options);
  ASSERT_TRUE(pbkdf2);
  EXPECT_EQ(to_hex(pbkdf2->encryption_key), "834e90983b671b2fa23af805580e4b43");
}

TEST(E2eeCrypto, GcmRefusesTamperingAndBadKeys) {
  // Parentheses give 16 bytes of value 7 and 12 bytes of value 1; braces would make two-element
  // vectors.
  const Bytes key(16, 7), iv(12, 1), aad = {1, 2, 3}, plain = {9, 8, 7, 6};
  auto sealed = e2ee::aes_gcm_seal(key, iv, aad, plain);
  ASSERT_TRUE(sealed);
  // GCM keeps the plaintext length and appends a 16-byte tag: 4 bytes become 20.
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  EXPECT_EQ(e2ee::aes_gcm_open(key, iv, aad, *sealed), plain);
  Bytes flipped = *sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(e2ee::aes_gcm_open(key, iv, aad, flipped));
  // The additional data is not part of the sealed bytes, but the tag covers it. Changing its last
  // byte from 3 to 4 makes the open fail.
  EXPECT_FALSE(e2ee::aes_gcm_open(key, iv, Bytes{1, 2, 4}, *sealed));
  // 15 bytes cannot even hold the tag, so the input is refused for its length.
  EXPECT_FALSE(e2ee::aes_gcm_open(key, iv, aad, e2ee::ByteView(*sealed).first(15)));
  // 15 bytes is no AES key size; the seal reports failure by an empty result.
  EXPECT_FALSE(e2ee::aes_gcm_seal(Bytes(15, 0), iv, aad, plain));
  // Empty plaintext still carries a tag.
  auto empty = e2ee::aes_gcm_seal(key, iv, {}, {});
  ASSERT_TRUE(empty);
  // Success with no bytes differs from failure: the result holds an empty vector, where a refused
  // open holds nothing.
  EXPECT_EQ(e2ee::aes_gcm_open(key, iv, {}, *empty), Bytes{});
}

// Pins how many leading bytes stay unencrypted. For H.264 and H.265 that is everything up to the
// first slice's NAL unit plus 2 bytes: in kH264Key the slice starts at offset 20, which gives 22,
// and in the H.265 frame at 18, which gives 20.
TEST(E2eeLayout, ClearBytesPerCodec) {
  const Bytes vp9 = {0x82, 0x49, 0x83, 0x42, 0x00, 0x11};
  const Bytes h264_delta = {0, 0, 0, 1, 0x41, 0x9a, 0x10, 0x20};
  // The first unit, type 9, is not a slice and is skipped. The slice header 0x65 sits at offset 8
  // behind a 3-byte start code, so 10 bytes stay clear.
  const Bytes h264_short_codes = {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0xb8, 0x40, 0x21};
  // H.265: VPS (32), SPS (33), IDR_W_RADL (19).
  const Bytes h265 = {0,    0,    0, 1, 0x40, 0x01, 0x0c, 0,    0,    0,    1,   0x42,
                      0x01, 0x01, 0, 0, 0,    1,    0x26, 0x01, 0xaf, 0x12, 0x34};
  // Only SPS and PPS. With no slice to anchor the count, the VP8 key frame rule applies and leaves
  // 10 of the 12 bytes clear.
  const Bytes no_slice = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
  struct Case {
    const char* name;
    e2ee::MediaKind kind;
    e2ee::VideoCodec codec;
    bool key_frame;
    Bytes frame;
    std::size_t bytes;
    bool nalu;
  };
  using C = e2ee::VideoCodec;
  const Case cases[] = {
      {"opus", e2ee::MediaKind::Audio, C::Unknown, false, {0xfc, 1, 2}, 1, false},
      {"vp8 key", e2ee::MediaKind::Video, C::Vp8, true, kVp8Key, 10, false},
      {"vp8 delta", e2ee::MediaKind::Video, C::Vp8, false, {0x31, 0x02, 0x00, 0x55}, 3, false},
      {"vp9", e2ee::MediaKind::Video, C::Vp9, true, vp9, 0, false},
      {"h264 key", e2ee::MediaKind::Video, C::H264, true, kH264Key, 22, true},
      {"h264 delta", e2ee::MediaKind::Video, C::H264, false, h264_delta, 6, true},
      {"h264 3-byte start codes", e2ee::MediaKind::Video, C::H264, true, h264_short_codes, 10, true},
      {"h264 found by its bytes", e2ee::MediaKind::Video, C::Unknown, true, kH264Key, 22, true},
      {"h265 found by its bytes", e2ee::MediaKind::Video, C::Unknown, true, h265, 20, true},
      {"unknown bytes take vp8 rules", e2ee::MediaKind::Video, C::Unknown, false, {0x31, 0x02, 0x00, 0x55}, 3, false},
      {"nalus without a slice take vp8 rules", e2ee::MediaKind::Video, C::H264, true, no_slice, 10, false},
  };
  for (const auto& c : cases) {
    auto part = e2ee::clear_part(c.kind, c.codec, c.key_frame, c.frame);
    ASSERT_TRUE(part) << c.name;
    EXPECT_EQ(part->bytes, c.bytes) << c.name;
    EXPECT_EQ(part->nalu, c.nalu) << c.name;
  }
  // AV1 has no clear part at all, which differs from VP9's valid count of 0. Callers must check
  // the result before using it.
  EXPECT_FALSE(e2ee::clear_part(e2ee::MediaKind::Video, C::Av1, true, vp9));
  EXPECT_EQ(e2ee::video_codec_from_name("VP9"), C::Vp9);
  EXPECT_EQ(e2ee::video_codec_from_name("H264"), C::H264);
  // A name that is no supported video codec gives Unknown, for which clear_part looks at the bytes
  // instead.
  EXPECT_EQ(e2ee::video_codec_from_name("rtx"), C::Unknown);
}

TEST(E2eeLayout, EscapingAndStartCodes) {
  // Every byte up to 3 after two zeros gets an emulation prevention byte.
  const Bytes raw = {0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 4, 0, 0};
  // The zero count starts again after each inserted 3. The five leading zeros and the 1 become 0 0
  // 3 0 0 3 0 1, then 0 0 2 becomes 0 0 3 2, while 0 0 4 and the two zeros at the end stay as they
  // are. 14 bytes grow to 17.
  const Bytes escaped = e2ee::write_rbsp(raw);
  EXPECT_EQ(escaped, (Bytes{0, 0, 3, 0, 0, 3, 0, 1, 0, 0, 3, 2, 0, 0, 4, 0, 0}));
  EXPECT_EQ(e2ee::parse_rbsp(escaped), raw);
  EXPECT_TRUE(e2ee::needs_rbsp_unescaping(escaped));
  // The raw bytes contain no 0 0 3 sequence, so there is nothing to remove.
  EXPECT_FALSE(e2ee::needs_rbsp_unescaping(raw));

  // Both 3-byte codes gain a leading zero and the 4-byte code is left alone, so 13 bytes become
  // 15.
  EXPECT_EQ(e2ee::normalize_annexb_start_codes(Bytes{0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 1, 0x65}),
            (Bytes{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65}));

  auto indices = e2ee::find_nalu_indices(kH264Key);
  ASSERT_TRUE(indices);
  // Offsets of the byte after each start code. The last, 26, is a false one: the slice body holds
  // 0 0 1 at offsets 23 to 25, and a plain byte scan cannot tell it from a real start code.
  EXPECT_EQ(*indices, (std::vector<std::size_t>{4, 12, 20, 26}));
  EXPECT_FALSE(e2ee::find_nalu_indices(kVp8Key)) << "leading data is no NAL unit stream";

  // IDR slice: first_mb 0 ("1"), slice_type 7 ("0001000"), pps id 2 ("011").
  EXPECT_EQ(e2ee::parse_h264_idr_pps_id(Bytes{0x65, 0x88, 0x60}), 2.0);
  // 0x41 is a slice of type 1, not an IDR slice (type 5), so no id is read.
  EXPECT_EQ(e2ee::parse_h264_idr_pps_id(Bytes{0x41, 0x88, 0x60}), std::nullopt);
}

TEST(E2eeFrames, SealedVp8FrameMatchesWebCryptoAndOpens) {
  // The key frame sealed with the HKDF key of counting_key(), IV of SSRC
  // 0x01020304, timestamp 0x0a0b0c0d and send count 5, key index 0.
  const Bytes iv = e2ee::frame_iv(0x01020304, 0x0a0b0c0d, 5);
  // The 12 bytes are the SSRC, the timestamp, and the timestamp less the send count: 0x0a0b0c0d -
  // 5 = 0x0a0b0c08. All three are big-endian.
  EXPECT_EQ(to_hex(iv), "010203040a0b0c0d0a0b0c08");
  // Wire layout of a sealed frame: 10 clear bytes, 7 encrypted bytes with their 16-byte tag, the
  // 12-byte IV, then the IV length 12 and the key index 0. That makes 47 bytes.
  const Bytes expected = concat({Bytes(kVp8Key.begin(), kVp8Key.begin() + 10),
                                 from_hex("f52c391473cf1cdff1a5fa2be5d84c63e00cef35230bbc"),
                                 iv,
                                 {12, 0}});
  auto key = e2ee::derive_key_set(e2ee::KeyMaterial::raw(counting_key()), {});
  // The clear header is passed as additional data, so it stays readable on the way but cannot be
  // changed without failing the tag.
  auto ciphertext = e2ee::aes_gcm_seal(key->encryption_key, iv, e2ee::ByteView(kVp8Key).first(10),
                                       e2ee::ByteView(kVp8Key).subspan(10));
  ASSERT_TRUE(ciphertext);
  EXPECT_EQ(e2ee::assemble_frame(e2ee::ByteView(kVp8Key).first(10), *ciphertext, iv, 0, false), expected);

  Pair pair;
  // The frame info carries timestamp 90000 while the IV was built from 0x0a0b0c0d. The frame still
  // opens, because the receiver takes the IV from the frame's own trailer.
  auto opened = pair.receiver.transform(expected, video(e2ee::VideoCodec::Vp8, true));
  ASSERT_EQ(opened.action, e2ee::FrameOutcome::Action::Replace);
  EXPECT_EQ(opened.data, kVp8Key);
  EXPECT_EQ(pair.receiver_states, std::vector{FrameCryptionState::Ok});
}

TEST(E2eeFrames, RoundTripPerKindAndCodec) {
  const Bytes opus = {0xfc, 0xff, 0xfe, 0x10, 0x20};
  const Bytes vp8_delta = {0x31, 0x02, 0x00, 0x55, 0x66, 0x77};
  const Bytes vp9 = {0x82, 0x49, 0x83, 0x42, 0x00, 0x11};
  struct Case {
    const char* name;
    e2ee::FrameInfo info;
    Bytes frame;
    Bytes clear;  // the header that must stay readable on the wire
  };
  const Case cases[] = {
      {"opus", {e2ee::MediaKind::Audio, e2ee::VideoCodec::Unknown, false, 7, 960}, opus, {0xfc}},
      {"vp8 key", video(e2ee::VideoCodec::Vp8, true), kVp8Key, Bytes(kVp8Key.begin(), kVp8Key.begin() + 10)},
      {"vp8 delta", video(e2ee::VideoCodec::Vp8, false), vp8_delta, {0x31, 0x02, 0x00}},
      {"vp9", video(e2ee::VideoCodec::Vp9, true), vp9, {}},
      {"h264", video(e2ee::VideoCodec::H264, true), kH264Key, Bytes(kH264Key.begin(), kH264Key.begin() + 22)},
  };
  for (const auto& c : cases) {
    // A new Pair for each case, so the state lists start empty and can be compared whole at the
    // end.
    Pair pair;
    const Bytes sealed = pair.seal(c.frame, c.info);
    // 16 bytes of tag plus 14 of IV, IV length and key index. It is a lower bound because H.264
    // escaping may insert further bytes.
    ASSERT_GE(sealed.size(), c.frame.size() + 16 + 14) << c.name;
    EXPECT_TRUE(std::equal(c.clear.begin(), c.clear.end(), sealed.begin())) << c.name;
    EXPECT_EQ(sealed.back(), 0) << c.name << ": key index";
    if (c.info.codec == e2ee::VideoCodec::H264) {
      // No start code may appear inside the escaped tail.
      auto units = e2ee::find_nalu_indices(sealed);
      ASSERT_TRUE(units);
      // The plain frame scans as four units because of the false start code in its slice body.
      // Sealed, it must scan as the three real ones, or a packetizer would split the encrypted
      // tail.
      EXPECT_EQ(units->size(), 3u) << c.name;
    }
    auto opened = pair.receiver.transform(sealed, c.info);
    ASSERT_EQ(opened.action, e2ee::FrameOutcome::Action::Replace) << c.name;
    EXPECT_EQ(opened.data, c.frame) << c.name;
    EXPECT_EQ(pair.sender_states, std::vector{FrameCryptionState::Ok}) << c.name;
    EXPECT_EQ(pair.receiver_states, std::vector{FrameCryptionState::Ok}) << c.name;
  }
}

TEST(E2eeFrames, ShortStartCodesAreSentInTheLongForm) {
  const Bytes frame = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43};
  Pair pair;
  const Bytes sealed = pair.seal(frame, video(e2ee::VideoCodec::H264, true));
  // Two 3-byte start codes have grown to 4 bytes, so the clear header is 12 bytes instead of 10.
  // The rewrite has to precede sealing, since the tag covers the header in the form the receiver
  // will see.
  const Bytes long_header = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
  ASSERT_TRUE(std::equal(long_header.begin(), long_header.end(), sealed.begin()));
  // The receiving depacketizer hands over the long form; that opens.
  auto opened = pair.receiver.transform(sealed, video(e2ee::VideoCodec::H264, true));
  ASSERT_EQ(opened.action, e2ee::FrameOutcome::Action::Replace);
  // The receiver returns the long form: 15 bytes where the sender was given 13. The body bytes are
  // unchanged.
  EXPECT_EQ(opened.data, concat({long_header, {0x84, 0x21, 0x43}}));
}

TEST(E2eeFrames, WrongKeyFailsThenGivesUpUntilANewKey) {
  Pair pair;
  // Replaces the key on the receiving side only; the sender keeps counting_key().
  pair.recv_keys->set_shared_key(0, e2ee::KeyMaterial::raw(Bytes(32, 0xaa)));
  const auto info = video(e2ee::VideoCodec::Vp8, true);
  // Tolerance 10: eleven failures mark the key invalid; afterwards frames
  // are dropped without another attempt.
  for (int i = 0; i < 13; ++i) {
    auto out = pair.receiver.transform(pair.seal(kVp8Key, info), info);
    EXPECT_EQ(out.action, e2ee::FrameOutcome::Action::Drop);
  }
  // Thirteen dropped frames give one entry, because the callback fires when the state changes and
  // not for each frame.
  EXPECT_EQ(pair.receiver_states, std::vector{FrameCryptionState::DecryptionFailed});
  EXPECT_TRUE(pair.recv_keys->keys_for("alice")->has_invalid_key(0));

  // Setting a key at the index also clears its invalid mark. Without that, the next frame would be
  // dropped untried even though the key is right.
  pair.recv_keys->set_shared_key(0, e2ee::KeyMaterial::raw(counting_key()));
  auto out = pair.receiver.transform(pair.seal(kVp8Key, info), info);
  ASSERT_EQ(out.action, e2ee::FrameOutcome::Action::Replace);
  EXPECT_EQ(out.data, kVp8Key);
  EXPECT_EQ(pair.receiver_states, (std::vector{FrameCryptionState::DecryptionFailed, FrameCryptionState::Ok}));
}

TEST(E2eeFrames, ReceiverRatchetsToFollowTheSender) {
  Pair pair;
  const auto info = video(e2ee::VideoCodec::Vp8, false);
  const Bytes frame = {0x31, 0x02, 0x00, 1, 2, 3, 4};
  // Both sides start with the same key. This first frame puts the receiver in state Ok, the first
  // entry in the list compared below.
  ASSERT_EQ(pair.receiver.transform(pair.seal(frame, info), info).data, frame);

  // Two steps ahead: still inside the ratchet window.
  pair.send_keys->ratchet_shared_key(0);
  const auto sender_material = pair.send_keys->ratchet_shared_key(0);
  ASSERT_TRUE(sender_material);
  // The current key fails, so the receiver derives the following keys in turn until one opens the
  // frame, here the second.
  auto out = pair.receiver.transform(pair.seal(frame, info), info);
  ASSERT_EQ(out.action, e2ee::FrameOutcome::Action::Replace);
  EXPECT_EQ(out.data, frame);
  EXPECT_EQ(pair.recv_keys->export_shared_key(0), sender_material) << "the ratcheted key is kept";
  // Opens with the stored key and no further ratcheting, which is why the state goes from
  // KeyRatcheted back to Ok.
  ASSERT_EQ(pair.receiver.transform(pair.seal(frame, info), info).data, frame);
  EXPECT_EQ(pair.receiver_states,
            (std::vector{FrameCryptionState::Ok, FrameCryptionState::KeyRatcheted, FrameCryptionState::Ok}));

  // Beyond the window (8 steps) the frame stays unreadable.
  for (int i = 0; i < 9; ++i) pair.send_keys->ratchet_shared_key(0);
  EXPECT_EQ(pair.receiver.transform(pair.seal(frame, info), info).action, e2ee::FrameOutcome::Action::Drop);
  EXPECT_EQ(pair.receiver_states.back(), FrameCryptionState::DecryptionFailed);
}

TEST(E2eeFrames, MissingKeysDisabledCryptorsAndCiphers) {
  const auto info = video(e2ee::VideoCodec::Vp8, true);
  {
    // No key on either side.
    auto keys = std::make_shared<e2ee::KeyProvider>();
    e2ee::FrameCrypto sender(e2ee::TransformDirection::Send, "bob", e2ee::EncryptionAlgorithm::AesGcm, keys);
    sender.set_enabled(true);
    // A missing key drops the frame instead of forwarding it, so an enabled sender does not let
    // plain media through.
    EXPECT_EQ(sender.transform(kVp8Key, info).action, e2ee::FrameOutcome::Action::Drop);
    EXPECT_EQ(sender.last_state(), FrameCryptionState::MissingKey);
  }
  {
    // A key index the ring does not have, and an empty slot.
    Pair pair;
    Bytes sealed = pair.seal(kVp8Key, info);
    // The last byte of a sealed frame is its key index. Overwriting it sends the receiver to a
    // slot without a key, which reports MissingKey and not a failed decryption.
    sealed.back() = 200;
    EXPECT_EQ(pair.receiver.transform(sealed, info).action, e2ee::FrameOutcome::Action::Drop);
    EXPECT_EQ(pair.receiver.last_state(), FrameCryptionState::MissingKey);
  }
  {
    // Switched off: frames pass untouched both ways; empty frames always do.
    Pair pair;
    pair.sender.set_enabled(false);
    pair.receiver.set_enabled(false);
    EXPECT_EQ(pair.sender.transform(kVp8Key, info).action, e2ee::FrameOutcome::Action::Forward);
    EXPECT_EQ(pair.receiver.transform(kVp8Key, info).action, e2ee::FrameOutcome::Action::Forward);
    // Enabled again so that the Forward below is owed to the empty frame and not to the switch.
    pair.sender.set_enabled(true);
    EXPECT_EQ(pair.sender.transform(Bytes{}, info).action, e2ee::FrameOutcome::Action::Forward);
    // Forwarded frames report no state, neither while switched off nor when empty.
    EXPECT_TRUE(pair.sender_states.empty());
  }
  {
    // AES-CBC is not implemented: every frame fails.
    auto keys = std::make_shared<e2ee::KeyProvider>();
    // A key is present, so the failure below comes from the cipher and not from a missing key.
    keys->set_shared_key(0, e2ee::KeyMaterial::raw(counting_key()));
    e2ee::FrameCrypto sender(e2ee::TransformDirection::Send, "bob", e2ee::algorithm_from_value(1), keys);
    sender.set_enabled(true);
    EXPECT_EQ(sender.transform(kVp8Key, info).action, e2ee::FrameOutcome::Action::Drop);
    EXPECT_EQ(sender.last_state(), FrameCryptionState::EncryptionFailed);
    // A value that names no algorithm falls back to AES-GCM instead of failing.
    EXPECT_EQ(e2ee::algorithm_from_value(7), e2ee::EncryptionAlgorithm::AesGcm);
  }
}

TEST(E2eeFrames, ServerInjectedFramesPassOnlyWhenKnown) {
  Pair pair;
  const Bytes trailer = {'S', 'I', 'F', '!', 0x5a};
  pair.recv_keys->set_sif_trailer(trailer);
  // An 80-byte Opus silence frame: f8 ff fe followed by zeros. The lambda is called on the spot so
  // that the vector can be const.
  const Bytes opus_silence = [] {
    Bytes b(80, 0);
    b[0] = 0xf8, b[1] = 0xff, b[2] = 0xfe;
    return b;
  }();
  const e2ee::FrameInfo audio{e2ee::MediaKind::Audio, e2ee::VideoCodec::Unknown, false, 1, 2};
  auto injected = pair.receiver.transform(concat({opus_silence, trailer}), audio);
  ASSERT_EQ(injected.action, e2ee::FrameOutcome::Action::Replace);
  // The trailer is cut off and the decoder gets the bare silence frame.
  EXPECT_EQ(injected.data, opus_silence);
  // The trailer matches but the payload is no known silence frame, so it is dropped. Carrying the
  // trailer is not enough to get plain media past the cryptor.
  EXPECT_EQ(pair.receiver.transform(concat({{0xfc, 1, 2, 3}, trailer}), audio).action,
            e2ee::FrameOutcome::Action::Drop);
  // Encrypted frames still open beside it.
  EXPECT_EQ(pair.receiver.transform(pair.seal({0xfc, 1, 2, 3}, audio), audio).data, (Bytes{0xfc, 1, 2, 3}));
}

TEST(E2eeDataPackets, RoundTripTamperAndKeyIndex) {
  auto keys = std::make_shared<e2ee::KeyProvider>();
  // Only index 1 gets a key. Index 0 stays empty for the missing key case below.
  keys->set_shared_key(1, e2ee::KeyMaterial::raw(counting_key()));
  // Wraps the same provider object, so changes the cryptor makes to the keys can be seen through
  // keys at the end.
  livekit_ffi::KeyProvider provider(keys);
  auto cryptor = livekit_ffi::new_data_packet_cryptor(0, provider);
  const std::vector<uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};

  auto packet = cryptor->encrypt("carol", 1, payload);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_EQ(packet->iv.size(), 12u);
  EXPECT_EQ(packet->key_index, 1u);
  EXPECT_EQ(packet->data.size(), payload.size() + 16);
  EXPECT_EQ(cryptor->decrypt("carol", *packet), payload);

  // Only the low 8 bits of the key index count.
  auto wide = *packet;
  // 257 is 0x101, and its low 8 bits are 1, the index that holds the key.
  wide.key_index = 257;
  EXPECT_EQ(cryptor->decrypt("carol", wide), payload);

  using Field = std::vector<uint8_t> livekit_ffi::EncryptedPacket::*;
  // A pointer to member lets one loop flip a bit first in the ciphertext and then in the IV. Each
  // pass starts from a fresh copy, so only one field is wrong at a time.
  for (Field field : {&livekit_ffi::EncryptedPacket::data, &livekit_ffi::EncryptedPacket::iv}) {
    auto tampered = *packet;
    (tampered.*field)[0] ^= 0x80;
    auto refused = cryptor->decrypt("carol", tampered);
    ASSERT_FALSE(refused);
    // rfind at position 0 tests for a prefix. The detail after it is deliberately left open to
    // change.
    EXPECT_EQ(refused.error().rfind("Failed to decrypt data packet: ", 0), 0u) << refused.error();
  }
  // Still usable after a failure; an empty payload is sealed like any other.
  auto empty = cryptor->encrypt("carol", 1, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(cryptor->decrypt("carol", *empty), std::vector<uint8_t>{});

  auto no_key = cryptor->encrypt("carol", 0, payload);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "Failed to encrypt data packet: no key at index 0");

  // EncryptionAlgorithm value 7 is AES-GCM; 1 (AES-CBC) refuses every packet.
  EXPECT_EQ(livekit_ffi::new_data_packet_cryptor(7, provider)->decrypt("carol", *packet), payload);
  // Index 1 does hold a key, so this refusal is due to the algorithm alone.
  EXPECT_FALSE(livekit_ffi::new_data_packet_cryptor(1, provider)->encrypt("carol", 1, payload));

  // A sender that ratcheted is followed, as with frames.
  auto sender_keys = std::make_shared<e2ee::KeyProvider>();
  sender_keys->set_shared_key(1, e2ee::KeyMaterial::raw(counting_key()));
  // The sender's own provider starts from the same key and moves one step on, leaving the receiver
  // one behind.
  sender_keys->ratchet_shared_key(1);
  livekit_ffi::KeyProvider sender_provider(sender_keys);
  auto ahead = livekit_ffi::new_data_packet_cryptor(0, sender_provider)->encrypt("carol", 1, payload);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(cryptor->decrypt("carol", *ahead), payload);
  // Decrypting moved the receiver's stored key forward too, so both providers now export the same
  // material.
  EXPECT_EQ(keys->export_shared_key(1), sender_keys->export_shared_key(1));
}

TEST(E2eeKeys, PerParticipantRingsAndBounds) {
  e2ee::KeyProviderOptions options;
  // Without a shared key each participant has a ring of their own, which the lookups for alice and
  // bob below rely on.
  options.shared_key = false;
  options.key_ring_size = 1000;  // brought into range
  e2ee::KeyProvider provider(options);
  EXPECT_EQ(provider.options().key_ring_size, 256);
  ASSERT_TRUE(provider.set_key("alice", 3, e2ee::KeyMaterial::raw(counting_key())));
  EXPECT_TRUE(provider.keys_for("alice")->key_set(3));
  // Asking for a participant who was never given a key still returns a ring, only with empty
  // slots.
  EXPECT_FALSE(provider.keys_for("bob")->key_set(3));
  // Setting a key also makes its index the current one.
  EXPECT_EQ(provider.keys_for("alice")->current_index(), 3);
  // The export is the raw material as it was set, not the cipher key derived from it.
  EXPECT_EQ(provider.export_key("alice", 3), counting_key());
  // There is nothing to ratchet in an empty slot, so the call returns no material.
  EXPECT_FALSE(provider.ratchet_key("bob", 3));
  // Indices outside the ring read as not set. With 256 slots the valid ones are 0 to 255, so -1
  // and 256 lie just past either end.
  EXPECT_FALSE(provider.keys_for("alice")->key_set(-1));
  EXPECT_FALSE(provider.keys_for("alice")->key_set(256));
}
