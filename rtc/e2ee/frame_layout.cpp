/*
 * Works out how many leading bytes of an encoded media frame stay readable, and builds or takes
 * apart the sealed frame behind them. clear_part chooses the length and says whether the rest is a
 * NAL unit stream; split_frame takes that answer, and assemble_frame must be given the same nalu
 * flag, or the two ends disagree on escaping. The ciphertext passes through as plain bytes, since
 * no encryption is done here. The functions keep no state between calls, so their order matters
 * only through the values handed on.
 */
#include "rtc/e2ee/frame_layout.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace tavix::e2ee {
namespace {

constexpr std::size_t kVp8KeyFrameClearBytes = 10;
constexpr std::size_t kVp8DeltaFrameClearBytes = 3;
constexpr std::size_t kAudioClearBytes = 1;  // the Opus TOC byte

// The type sits in the low five bits of an H.264 header byte, but in the six bits below the top
// one of an H.265 header's first byte: 0x65 gives 5, 0x26 gives 19.
int h264_type(uint8_t byte) { return byte & 0x1f; }
int h265_type(uint8_t byte) { return (byte >> 1) & 0x3f; }
bool h264_slice(int type) { return type == 1 || type == 5; }
bool h265_slice(int type) { return (type >= 0 && type <= 9) || (type >= 16 && type <= 21); }

// H.264 is checked over every unit first: an access unit delimiter or SEI
// of H.264 reads as an H.265 slice type, while H.265 headers (even bytes
// at layer 0) never read as an H.264 slice.
VideoCodec codec_from_nalus(ByteView data, const std::vector<std::size_t>& indices) {
  for (std::size_t i : indices)
    if (i < data.size() && h264_slice(h264_type(data[i]))) return VideoCodec::H264;
  for (std::size_t i : indices)
    if (i < data.size() && h265_slice(h265_type(data[i]))) return VideoCodec::H265;
  return VideoCodec::Unknown;
}

// The NAL unit rules; none when they do not apply (no NAL units, or no
// slice among them).
std::optional<ClearPart> nalu_clear_part(ByteView data, VideoCodec known) {
  auto indices = find_nalu_indices(data);
  if (!indices) return std::nullopt;
  VideoCodec codec = codec_from_nalus(data, *indices);
  if (codec == VideoCodec::Unknown) codec = known;
  if (codec != VideoCodec::H264 && codec != VideoCodec::H265) return std::nullopt;
  for (std::size_t i : *indices) {
    if (i >= data.size()) continue;
    const bool slice = codec == VideoCodec::H265 ? h265_slice(h265_type(data[i])) : h264_slice(h264_type(data[i]));
    // Two bytes from the header's offset cover the whole H.265 NAL header, or the one-byte H.264
    // header plus one byte of the slice. With 00 00 00 01 65 at the front, i is 4 and six bytes
    // stay clear.
    if (slice) return ClearPart{i + 2, true};
  }
  return std::nullopt;
}

ClearPart vp8_clear_part(bool key_frame) {
  return ClearPart{key_frame ? kVp8KeyFrameClearBytes : kVp8DeltaFrameClearBytes, false};
}

void put_u32(Bytes& out, std::size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value >> 24);
  out[at + 1] = static_cast<uint8_t>(value >> 16);
  out[at + 2] = static_cast<uint8_t>(value >> 8);
  out[at + 3] = static_cast<uint8_t>(value);
}

}  // namespace

VideoCodec video_codec_from_name(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "vp8") return VideoCodec::Vp8;
  if (lower == "vp9") return VideoCodec::Vp9;
  if (lower == "h264") return VideoCodec::H264;
  if (lower == "h265") return VideoCodec::H265;
  if (lower == "av1") return VideoCodec::Av1;
  return VideoCodec::Unknown;
}

// Audio, VP8 and VP9 lengths are fixed and not checked against the frame's size, so a caller must
// compare before slicing, as split_frame does.
tavix::Result<ClearPart> clear_part(MediaKind kind, VideoCodec codec, bool key_frame, ByteView frame) {
  if (kind == MediaKind::Audio) return ClearPart{kAudioClearBytes, false};
  switch (codec) {
    case VideoCodec::Av1: return tavix::fail("av1 is not yet supported for end to end encryption");
    case VideoCodec::Vp8: return vp8_clear_part(key_frame);
    case VideoCodec::Vp9: return ClearPart{0, false};
    case VideoCodec::H264:
    case VideoCodec::H265:
    case VideoCodec::Unknown:
      // The bytes decide even when the codec is named: a stream without a recognised slice gets
      // the VP8 lengths and no escaping.
      if (auto part = nalu_clear_part(frame, codec)) return *part;
      return vp8_clear_part(key_frame);
  }
  return vp8_clear_part(key_frame);
}

std::optional<std::vector<std::size_t>> find_nalu_indices(ByteView s) {
  std::vector<std::size_t> result;
  const long length = static_cast<long>(s.size());
  const long search = length - 3;
  long start = 0, pos = 0;
  // Reads four bytes from p, so each use is guarded by a bound on p first.
  auto four = [&](long p) { return s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 0 && s[p + 3] == 1; };
  while (pos < search) {
    while (pos < search) {
      if (pos < search - 1 && four(pos)) break;
      if (s[pos] == 0 && s[pos + 1] == 0 && s[pos + 2] == 1) break;
      ++pos;
    }
    if (pos >= search) pos = length;
    long end = pos;
    while (end > start && s[end - 1] == 0) --end;
    // A start of zero marks the first pass, since later ones begin after a start code, at 3 or
    // more. Zeros ahead of the first code were trimmed above, so anything left is foreign data.
    if (start == 0) {
      if (end != start) return std::nullopt;  // leading data
    } else {
      result.push_back(static_cast<std::size_t>(start));
    }
    // When no further code was found pos equals length; the bound then keeps four() from reading
    // past the end, and the step of 3 ends the outer loop.
    const long start_code = (pos < length - 3 && four(pos)) ? 4 : 3;
    start = pos = pos + start_code;
  }
  return result;
}

bool needs_rbsp_unescaping(ByteView d) {
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 3) return true;
  return false;
}

Bytes parse_rbsp(ByteView s) {
  Bytes out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Both zeros are copied and the 3 is dropped, so the search restarts after it with no zeros
    // carried over, matching the reset in write_rbsp.
    if (s.size() - i >= 3 && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 3) {
      out.push_back(s[i++]);
      out.push_back(s[i++]);
      ++i;  // the emulation prevention byte
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

Bytes write_rbsp(ByteView in) {
  Bytes out;
  out.reserve(in.size() + in.size() / 64 + 4);
  int zeros = 0;
  for (uint8_t byte : in) {
    // A 3 is escaped as well as 0, 1 and 2, otherwise parse_rbsp would drop a genuine 00 00 03. So
    // 00 00 01 becomes 00 00 03 01, and four zeros become 00 00 03 00 00.
    if (byte <= 3 && zeros >= 2) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes normalize_annexb_start_codes(ByteView d) {
  std::vector<std::size_t> short_codes;
  for (std::size_t i = 0; i + 2 < d.size();) {
    if (d[i + 2] == 0) {
      i += 1;
      continue;
    }
    // Only a three-byte code with no zero before it is noted; it gains one zero below, so 00 00 01
    // 65 becomes 00 00 00 01 65, while four-byte codes stay as they are.
    if (d[i + 2] == 1 && d[i] == 0 && d[i + 1] == 0 && (i == 0 || d[i - 1] != 0)) short_codes.push_back(i);
    i += 3;  // d[i + 2] is not zero, so no start code begins at i + 1 or i + 2
  }
  Bytes out;
  out.reserve(d.size() + short_codes.size());
  std::size_t from = 0;
  for (std::size_t at : short_codes) {
    out.insert(out.end(), d.begin() + static_cast<long>(from), d.begin() + static_cast<long>(at));
    out.push_back(0);
    from = at;
  }
  out.insert(out.end(), d.begin() + static_cast<long>(from), d.end());
  return out;
}

std::optional<double> parse_h264_idr_pps_id(ByteView nalu) {
  if (nalu.empty() || h264_type(nalu[0]) != 5) return std::nullopt;
  // first_mb_in_slice, slice_type and pic_parameter_set_id are the first
  // three ue(v) fields; 16 bytes hold all three.
  const Bytes rbsp = parse_rbsp(nalu.subspan(1, std::min<std::size_t>(16, nalu.size() - 1)));
  const std::size_t bit_length = rbsp.size() * 8;
  std::size_t bit = 0;
  // Past the end this yields zeros but still advances bit, which is how the check after the three
  // reads notices a truncated field.
  auto read_bit = [&]() -> int {
    const std::size_t at = bit++;
    if ((at >> 3) >= rbsp.size()) return 0;
    return (rbsp[at >> 3] >> (7 - (at & 7))) & 1;
  };
  // Counts leading zeros, then reads that many bits after the first one: 00101 has two zeros,
  // builds 1, 2, 5 and returns 4. The bound on bit stops the count when the data is all zeros.
  auto read_ue = [&]() -> double {
    int zeros = 0;
    while (read_bit() == 0 && bit < bit_length) ++zeros;
    double value = 1;
    for (int i = 0; i < zeros; ++i) value = value * 2 + read_bit();
    return value - 1;
  };
  read_ue();
  read_ue();
  const double pps_id = read_ue();
  if (bit > bit_length) return std::nullopt;
  return pps_id;
}

Bytes frame_iv(uint32_t ssrc, uint32_t timestamp, uint32_t send_count) {
  Bytes iv(kIvLength);
  put_u32(iv, 0, ssrc);
  put_u32(iv, 4, timestamp);
  // Unsigned subtraction wraps, so timestamp 5 with send count 10 gives 0xfffffffb. The count
  // restarts at zero when it reaches 65535.
  put_u32(iv, 8, timestamp - (send_count % 0xffff));
  return iv;
}

Bytes assemble_frame(ByteView header, ByteView ciphertext, ByteView iv, uint8_t key_index, bool nalu) {
  Bytes tail;
  tail.reserve(ciphertext.size() + iv.size() + kFrameTrailerLength);
  tail.insert(tail.end(), ciphertext.begin(), ciphertext.end());
  tail.insert(tail.end(), iv.begin(), iv.end());
  tail.push_back(static_cast<uint8_t>(iv.size()));
  tail.push_back(key_index);
  // Escaping comes last so that it also covers the IV and both trailer bytes; the header is left
  // out because split_frame unescapes only what follows it.
  if (nalu) tail = write_rbsp(tail);
  Bytes out;
  out.reserve(header.size() + tail.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::optional<SealedParts> split_frame(ByteView frame, ClearPart clear) {
  if (frame.size() < clear.bytes + kFrameTrailerLength) return std::nullopt;
  SealedParts parts;
  parts.header = clear.bytes;
  const ByteView rest = frame.subspan(clear.bytes);
  if (clear.nalu && needs_rbsp_unescaping(rest)) {
    parts.frame.assign(frame.begin(), frame.begin() + static_cast<long>(clear.bytes));
    const Bytes unescaped = parse_rbsp(rest);
    parts.frame.insert(parts.frame.end(), unescaped.begin(), unescaped.end());
  } else {
    parts.frame.assign(frame.begin(), frame.end());
  }
  const std::size_t size = parts.frame.size();
  // Unescaping may have shortened the frame, so the first size check no longer proves that the
  // trailer fits.
  if (size < clear.bytes + kFrameTrailerLength) return std::nullopt;
  // This length comes from the received bytes and can be 0 to 255; the next check keeps the
  // offsets below from wrapping. For 100 bytes with 10 clear and an IV of 12, the IV starts at 86
  // and the ciphertext is 76 long. The key index remains the last byte of parts.frame.
  parts.iv_length = parts.frame[size - kFrameTrailerLength];
  if (size < clear.bytes + parts.iv_length + kFrameTrailerLength) return std::nullopt;
  parts.iv_offset = size - kFrameTrailerLength - parts.iv_length;
  parts.ciphertext_offset = clear.bytes;
  parts.ciphertext_length = parts.iv_offset - clear.bytes;
  return parts;
}

bool is_known_sif_payload(ByteView payload) {
  static const std::array<Bytes, 5> kPayloads = {
      // VP8 key frame, 8x8
      Bytes{0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x08, 0x00, 0x08, 0x00, 0x00, 0x47, 0x08, 0x85, 0x85, 0x88,
            0x85, 0x84, 0x88, 0x02, 0x02, 0x00, 0x0c, 0x0d, 0x60, 0x00, 0xfe, 0xff, 0xab, 0x50, 0x80},
      // H.264 2x2 key frame: SPS, PPS, IDR
      Bytes{0x67, 0x42, 0xc0, 0x1f, 0x0f, 0xd9, 0x1f, 0x88, 0x88, 0x84, 0x00, 0x00,
            0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x60, 0xc9, 0x20},
      Bytes{0x68, 0x87, 0xcb, 0x83, 0xcb, 0x20},
      Bytes{0x65, 0x88, 0x84, 0x0a, 0xf2, 0x62, 0x80, 0x00, 0xa7, 0xbe},
      // Opus silence
      [] {
        Bytes silence(80, 0);
        silence[0] = 0xf8;
        silence[1] = 0xff;
        silence[2] = 0xfe;
        return silence;
      }(),
  };
  // The whole payload must match, length included. The H.264 entries begin at the NAL header, so
  // units are compared one at a time without start codes.
  return std::any_of(kPayloads.begin(), kPayloads.end(), [&](const Bytes& known) {
    return std::equal(known.begin(), known.end(), payload.begin(), payload.end());
  });
}

}  // namespace tavix::e2ee
