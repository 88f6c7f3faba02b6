/*
 * Turns bitrates, frame rates and sizes into GOP lengths and rate-control buffers, picks a
 * rate-control mode, classifies encoder outputs as key frames, and reads H.264 parameter sets.
 * Most functions depend on their arguments alone; state lives in OutputStats, whose running
 * key-frame size has the form `plan_gop` takes as its measured size, and in SpsBitReader's
 * position. That position makes field order binding: `scan_sps_crop` must consume each field
 * before the cropping flag, wanted or not, or later reads land on the wrong bits. Missing input
 * yields empty plans, zeros or nullopt rather than exceptions.
 */
#include "rtc/native/h264_policy.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tavix::h264 {

GopPlan plan_gop(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t target_bps,
                 double measured_keyframe_bytes) {
  GopPlan plan;
  plan.measured = measured_keyframe_bytes > 0;
  plan.intra_bytes = plan.measured ? measured_keyframe_bytes : double(width) * 0.45 * double(height);
  // An early return still carries `measured` and `intra_bytes`; only the length stays 0.
  if (plan.intra_bytes <= 0 || frame_rate == 0 || target_bps == 0) return plan;
  // Key-frame bits over the bitrate give its sending time, and dividing by the duty stretches that
  // to a whole GOP. A measured 100,000 bytes at 4 Mbit/s take 0.2 s, so the GOP is 4 s, or 120
  // frames at 30 fps.
  const double seconds = plan.intra_bytes * 8.0 / double(target_bps) / kKeyframeDuty;
  // Tested before the clamp, which would hide the excess. Raising a short GOP to the minimum does
  // not set it.
  plan.capped = seconds > kMaxGopSeconds;
  plan.seconds = std::clamp(seconds, kMinGopSeconds, kMaxGopSeconds);
  plan.frames = static_cast<uint32_t>(double(frame_rate) * plan.seconds);
  return plan;
}

RestFunding rest_funding(uint64_t mean_bps, uint32_t frame_rate, int64_t gap) {
  if (mean_bps == 0 || frame_rate == 0 || gap < kRestGap) return {};
  const double seconds = double(gap) / 1e7;
  const double most = double(std::numeric_limits<uint64_t>::max());
  RestFunding funding;
  // Multiplying by the frame rate cancels the per-frame split: 4 Mbit/s at 30 fps after 1 s gives
  // 120 Mbit/s, whose one-frame share is the 4,000,000 bits of the rest.
  funding.refill_bps = static_cast<uint64_t>(std::min(double(mean_bps) * seconds * frame_rate, most));
  funding.buffer_bits = static_cast<uint64_t>(double(mean_bps) * std::min(seconds, kRestBufferSeconds));
  return funding;
}

uint64_t cbr_buffer_bits(uint64_t mean_bps, uint32_t frame_rate) {
  const uint64_t fps = frame_rate == 0 ? 30 : frame_rate;
  // At 4 Mbit/s and 30 fps a frame's share is 133,333 bits and the buffer 666,665. Below five fps
  // the one-second limit decides instead.
  const uint64_t frame = std::max<uint64_t>(mean_bps / fps, 1);
  return std::min<uint64_t>(mean_bps, frame * kCbrBufferFrames);
}

RateControlChoice choose_rate_control(bool screen_share, const char* env_value) {
  if (screen_share) return {RateControl::Cbr, "screenshare-default"};
  if (!env_value) return {RateControl::Cbr, "camera-default"};
  if (std::strcmp(env_value, "default") == 0) return {RateControl::DriverDefault, "env-camera-default"};
  if (std::strcmp(env_value, "peak-vbr") == 0) return {RateControl::PeakVbr, "env-camera-peak-vbr"};
  // Any other value, an empty one included, ends here; the label still tells it from an unset
  // variable.
  return {RateControl::Cbr, "env-camera-cbr"};
}

const char* rate_control_name(RateControl mode) {
  switch (mode) {
    case RateControl::Cbr: return "cbr";
    case RateControl::PeakVbr: return "peak-vbr";
    case RateControl::DriverDefault: return "driver-default";
  }
  return "cbr";
}

bool OutputStats::record(std::size_t bytes, std::optional<bool> clean_point) {
  double average = 0;
  // The mean of the last full window is preferred; until one exists, the outputs counted so far
  // serve. The current output is not yet in either, so a large frame cannot raise its own
  // threshold.
  if (mean_bytes > 0) {
    average = mean_bytes;
  } else if (count > 0) {
    average = double(sum) / double(count);
  }
  const bool keyframe = clean_point ? *clean_point : double(bytes) >= std::max(5.0 * average, 200000.0);
  ++count;
  sum += bytes;
  // Each new key frame weighs half: 100,000 followed by 60,000 bytes gives 80,000.
  if (keyframe) keyframe_bytes = keyframe_bytes <= 0 ? double(bytes) : (double(bytes) + keyframe_bytes) / 2.0;
  // Restarting the sums every 300 outputs lets the mean follow changes in content.
  if (count >= 300) {
    mean_bytes = static_cast<uint32_t>(sum / count);
    sum = 0;
    count = 0;
  }
  return keyframe;
}

// --- SPS reading ------------------------------------------------------------------

uint32_t SpsBitReader::read_bit() {
  if (position_ >= size_ * 8) return 0;
  // Position 10, for example, is byte 1, shifted right by 5.
  const uint32_t bit = (data_[position_ / 8] >> (7 - position_ % 8)) & 1u;
  ++position_;
  return bit;
}

uint32_t SpsBitReader::read_bits(uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value = (value << 1) | read_bit();
  return value;
}

uint32_t SpsBitReader::read_ue() {
  uint32_t zeros = 0;
  for (;;) {
    if (position_ >= size_ * 8) return 0;  // the zeros ran into the end
    if (read_bit() == 1) break;
    ++zeros;
    if (zeros > 31) return 0;
  }
  if (zeros == 0) return 0;
  const uint64_t suffix = read_bits(zeros);
  // The bits 00101 have two zeros and the suffix 01, giving 3 + 1 = 4. With at most 31 zeros the
  // result fits 32 bits.
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
}

int32_t SpsBitReader::read_se() {
  const uint32_t k = read_ue();
  // Odd codes are positive, even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
  if (k & 1u) return static_cast<int32_t>((k + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

namespace {

// Length of the start code at `i` (3 or 4), or 0.
std::size_t start_code_at(const uint8_t* d, std::size_t size, std::size_t i) {
  if (i + 3 <= size && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return 3;
  if (i + 5 <= size && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return 4;
  return 0;
}

// These profiles carry chroma format, bit depth and scaling fields that the others lack.
bool high_profile(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
  }
}

void skip_scaling_list(SpsBitReader& reader, int entries) {
  int last = 8, next = 8;
  for (int j = 0; j < entries; ++j) {
    // Once `next` is 0 the list has no more codes, so reading on would eat the following fields. A
    // first delta of -8 ends it after one code.
    if (next != 0) {
      const int32_t delta = reader.read_se();
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

}  // namespace

std::optional<SpsCrop> scan_sps_crop(const uint8_t* data, std::size_t size) {
  if (!data || size < 8) return std::nullopt;
  std::size_t i = 0;
  while (i + 4 <= size) {
    const std::size_t code = start_code_at(data, size, i);
    if (code == 0) {
      ++i;
      continue;
    }
    i += code;
    // `i` already stands past the start code, so the search goes on from this unit's header.
    if (i >= size || (data[i] & 0x1f) != 7) continue;
    // The SPS payload runs from after its header to the next start code.
    const std::size_t begin = i + 1;
    std::size_t end = size;
    for (std::size_t j = begin; j + 3 <= size; ++j) {
      if (data[j] == 0 && data[j + 1] == 0 &&
          (data[j + 2] == 1 || (j + 4 <= size && data[j + 2] == 0 && data[j + 3] == 1))) {
        end = j;
        break;
      }
    }
    if (end < begin + 4) return std::nullopt;
    const uint8_t* payload = data + begin;
    const std::size_t length = end - begin;
    const uint32_t profile_idc = payload[0];
    // Starts at bit 24, past the profile, constraint and level bytes.
    SpsBitReader reader(payload, length, 24);
    reader.read_ue();  // seq_parameter_set_id
    if (high_profile(profile_idc)) {
      const uint32_t chroma_format_idc = reader.read_ue();
      if (chroma_format_idc == 3) reader.skip_bits(1);
      reader.read_ue();  // bit_depth_luma_minus8
      reader.read_ue();  // bit_depth_chroma_minus8
      reader.skip_bits(1);
      if (reader.read_bit()) {
        const int lists = chroma_format_idc == 3 ? 12 : 8;
        for (int k = 0; k < lists; ++k) {
          if (reader.read_bit()) skip_scaling_list(reader, k < 6 ? 16 : 64);
        }
      }
    }
    reader.read_ue();  // log2_max_frame_num_minus4
    const uint32_t poc_type = reader.read_ue();
    if (poc_type == 0) {
      reader.read_ue();
    } else if (poc_type == 1) {
      reader.skip_bits(1);
      reader.read_se();
      reader.read_se();
      const uint32_t cycle = reader.read_ue();
      for (uint32_t k = 0; k < cycle && !reader.past_end(); ++k) reader.read_se();
    }
    reader.read_ue();  // max_num_ref_frames
    reader.skip_bits(1);
    reader.read_ue();  // pic_width_in_mbs_minus1
    reader.read_ue();  // pic_height_in_map_units_minus1
    // The reader returns 0 at the end, which would pass for a real flag, so the bits left are
    // checked first.
    if (reader.past_end(1)) return std::nullopt;
    const uint32_t frame_mbs_only = reader.read_bit();
    if (!frame_mbs_only) reader.skip_bits(1);
    if (reader.past_end(2)) return std::nullopt;
    reader.skip_bits(1);  // direct_8x8_inference_flag
    // An SPS without cropping gives zeros, distinct from the nullopt of an unreadable one.
    if (!reader.read_bit()) return SpsCrop{};
    SpsCrop crop;
    crop.left = reader.read_ue() * 2;
    crop.right = reader.read_ue() * 2;
    crop.top = reader.read_ue() * 2;
    crop.bottom = reader.read_ue() * 2;
    return crop;
  }
  return std::nullopt;
}

std::optional<SpsProfile> find_sps_profile(const uint8_t* data, std::size_t size) {
  if (!data) return std::nullopt;
  std::size_t i = 0;
  // The bound keeps `data[i + 3]` and the header after a four-byte start code inside the buffer.
  while (i + 4 < size) {
    std::size_t code = 0;
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      code = 3;
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      code = 4;
    }
    if (code == 0) {
      ++i;
      continue;
    }
    const std::size_t header = i + code;
    if (header >= size || (data[header] & 0x1f) != 7) {
      i = header;
      continue;
    }
    if (header + 3 >= size) return std::nullopt;
    // The bytes 67 42 c0 1f give profile 66, constraints 0xc0 and level 31.
    return SpsProfile{data[header + 1], data[header + 2], data[header + 3]};
  }
  return std::nullopt;
}

std::string profile_name(uint8_t profile_idc) {
  switch (profile_idc) {
    case 66: return "Baseline";
    case 77: return "Main";
    case 100: return "High";
    case 110: return "High 10";
    case 122: return "High 4:2:2";
    default: return "profile_idc " + std::to_string(profile_idc);
  }
}

std::string describe_sps(const SpsProfile& sps) {
  char constraints[8];
  std::snprintf(constraints, sizeof constraints, "0x%02x", sps.constraints);
  return "profile=" + std::to_string(sps.profile) + " (" + profile_name(sps.profile) + ")" +
         " constraints=" + constraints + " level=" + std::to_string(sps.level) + " (Level " +
         std::to_string(sps.level / 10) + "." + std::to_string(sps.level % 10) + ")";
}

std::string hex_code(int32_t code) {
  char text[16];
  // The unsigned cast prints negative codes as their bit pattern: -1 becomes 0xffffffff.
  std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(code));
  return text;
}

}  // namespace tavix::h264
