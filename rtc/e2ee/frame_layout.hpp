#pragma once
// The layout of an encrypted media frame, as the browser SDK writes it:
//
//   clear header | ciphertext+tag | IV (12 bytes) | IV length | key index
//
// The clear header stays readable for the media server and the packetizer:
// the Opus TOC byte (1 byte) for audio; for VP8 the frame tag and, on key
// frames, the start code and size (10 bytes, else 3); nothing for VP9; for
// H.264 everything up to and including the first byte after the first
// slice's NAL header. It is authenticated as additional data. H.264 frames
// carry the part after the header escaped (emulation prevention bytes), so
// the packetizer finds no start codes inside the ciphertext.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/expected.hpp"
#include "rtc/e2ee/crypto.hpp"
#include "rtc/e2ee/media_kind.hpp"

namespace tavix::e2ee {

constexpr std::size_t kIvLength = 12;
constexpr std::size_t kFrameTrailerLength = 2;

enum class VideoCodec { Unknown, Vp8, Vp9, H264, H265, Av1 };

// From an RTP codec name ("VP8", "h264", ...); anything else is Unknown.
VideoCodec video_codec_from_name(std::string_view name);

struct ClearPart {
  std::size_t bytes = 0;
  bool nalu = false;  // H.264/H.265: the rest is escaped on the wire
};

// How much of `frame` stays clear. An unknown codec is told apart by the
// bytes: NAL units with a slice are H.264 (or H.265), anything else is
// treated as VP8. Fails for AV1, which has no clear layout yet.
tavix::Result<ClearPart> clear_part(MediaKind kind, VideoCodec codec, bool key_frame, ByteView frame);

// NAL unit helpers over Annex B byte streams.
// Offsets just after each start code; none when bytes other than zeros come
// before the first start code.
std::optional<std::vector<std::size_t>> find_nalu_indices(ByteView stream);
bool needs_rbsp_unescaping(ByteView data);
Bytes parse_rbsp(ByteView stream);
Bytes write_rbsp(ByteView data);
Bytes normalize_annexb_start_codes(ByteView data);
// pic_parameter_set_id of an H.264 IDR slice (bytes from its NAL header),
// or none when `nalu` is no IDR slice or ends inside the field. A double,
// because a corrupt exp-Golomb code can run past any integer width.
std::optional<double> parse_h264_idr_pps_id(ByteView nalu);

// IV of a frame: SSRC, RTP timestamp, and the timestamp minus the stream's
// send count (modulo 0xffff), each 32-bit big-endian.
Bytes frame_iv(uint32_t ssrc, uint32_t timestamp, uint32_t send_count);

// The sealed frame: header, then `ciphertext`, IV and the two trailer
// bytes, the whole tail escaped for NAL unit streams.
Bytes assemble_frame(ByteView header, ByteView ciphertext, ByteView iv, uint8_t key_index, bool nalu);

struct SealedParts {
  Bytes frame;  // unescaped copy the views below point into
  std::size_t header = 0;
  std::size_t ciphertext_offset = 0;
  std::size_t ciphertext_length = 0;
  std::size_t iv_offset = 0;
  std::size_t iv_length = 0;

  ByteView header_view() const { return ByteView(frame).first(header); }
  ByteView ciphertext_view() const { return ByteView(frame).subspan(ciphertext_offset, ciphertext_length); }
  ByteView iv_view() const { return ByteView(frame).subspan(iv_offset, iv_length); }
};

// Splits a received frame; none when it is too short for its own trailer.
std::optional<SealedParts> split_frame(ByteView frame, ClearPart clear);

// The tiny frames the media server injects unencrypted (the SIF payloads);
// true when `payload` is one of them.
bool is_known_sif_payload(ByteView payload);

}  // namespace tavix::e2ee
