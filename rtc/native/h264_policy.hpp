#pragma once
// The H.264 encoder's and decoder's rules that need no codec: GOP sizing,
// key frames while a picture rests, the choice of rate control, the
// pending-input drop rule, key-frame size statistics, and the reading of
// sequence parameter sets (frame cropping for the decoder, profile and level
// for the encoder's log).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace tavix::h264 {

// --- GOP --------------------------------------------------------------------------

// The GOP is sized so that one key frame costs 5 % of the bits sent over one
// GOP, within 2 to 10 seconds.
inline constexpr double kKeyframeDuty = 0.05;
inline constexpr double kMinGopSeconds = 2.0;
inline constexpr double kMaxGopSeconds = 10.0;

struct GopPlan {
  uint32_t frames = 0;     // 0: nothing to apply
  double seconds = 0;      // the GOP's duration, within 2 to 10 s
  double intra_bytes = 0;  // the key-frame size the plan is based on
  bool measured = false;   // that size was measured, not estimated
  bool capped = false;     // the duty target needed more than 10 s
};

// The GOP is a duration; `frame_rate` turns it into frames and must be the
// rate the encoder was set up for (its maximum), never the engine's
// estimate of the rate frames arrive at. That estimate falls to about one
// frame a second while a shared window rests, and a GOP counted in frames
// at it (two frames for two seconds) made every other still-window refresh
// a key frame. Counted at the set-up rate, a GOP only lasts longer while
// frames come slower.
// `measured_keyframe_bytes` 0 means none measured: the estimate is then
// width × 0.45 × height bytes. No plan (frames 0) without a size, a frame
// rate and a bitrate.
GopPlan plan_gop(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t target_bps,
                 double measured_keyframe_bytes);

// --- key frames while a picture rests ------------------------------------------------

// A picture rests once no frame came for this long (sample-time units of
// 100 ns). Moving content, typing included, brings frames closer together;
// a still window brings only the frame pump's refreshes, a second apart.
inline constexpr int64_t kRestGap = 5'000'000;
// A key frame after a rest may take up to half of this many seconds of the
// mean rate (a frame may take half of what the buffer holds): the link
// carried nothing while the picture rested, and no frame waits behind this
// one. Half a second of bits leaves the pacer in about 200 ms.
inline constexpr double kRestBufferSeconds = 1.0;

// The rate control's buffer refills by one frame's share of the rate per
// frame, whatever the time between frames (without look-ahead the encoder
// sees a constant frame rate): after a rest it is as the last burst of
// frames left it, five frames' bits at most, and a key frame made then is
// starved, far coarser than the refined picture it replaces. A key frame
// after a rest is funded for the rest instead: the rate at which one
// frame's share is the bits of `gap` (100 ns) at `mean_bps`, and the
// buffer that holds them (at most `kRestBufferSeconds` of the mean). Zeros
// when the gap is no rest or the rate, the frame rate or the gap is unknown.
struct RestFunding {
  uint64_t refill_bps = 0;
  uint64_t buffer_bits = 0;
};
RestFunding rest_funding(uint64_t mean_bps, uint32_t frame_rate, int64_t gap);

// Whether the GOP asks for a key frame: `since_key` frames since the last
// one, with a GOP of `gop` frames (0: none). Not on the refresh of a still
// picture after a rest (`still_refresh`): a periodic key frame renews a
// changing picture; on a still one it would only be coarser than the
// picture the refreshes have refined, so it waits for the next change.
inline bool periodic_key_due(uint32_t since_key, uint32_t gop, bool still_refresh) {
  return gop > 0 && since_key >= gop && !still_refresh;
}

// --- rate control -------------------------------------------------------------------

// The CBR rate control's buffer holds this many frames' share of the mean
// bitrate. A frame takes at most what the buffer holds, so a key frame after
// cheap ones stays within about five frames' bits, which the pacer sends in a
// few tens of milliseconds. A one-second buffer let a key frame of busy
// content grow to a second's bits (about 1.4 MB at 11 Mbit/s), which held it,
// and every frame behind it, some 400 ms in the pacer.
inline constexpr uint32_t kCbrBufferFrames = 5;

// The CBR buffer in bits for `mean_bps` at `frame_rate` (30 when 0): at most
// one second's bits, at least one frame's.
uint64_t cbr_buffer_bits(uint64_t mean_bps, uint32_t frame_rate);

// A new GOP length is applied only when it moves by more than a fifth.
inline bool gop_resize_due(uint32_t old_frames, uint32_t new_frames) {
  if (new_frames == 0 || old_frames == 0) return false;
  const uint64_t diff = new_frames > old_frames ? new_frames - old_frames : old_frames - new_frames;
  return 5 * diff > old_frames;
}

// --- rate control ---------------------------------------------------------------

enum class RateControl { Cbr, PeakVbr, DriverDefault };

struct RateControlChoice {
  RateControl mode = RateControl::Cbr;
  const char* label = "";
};

// Screen sharing always gets CBR. A camera follows the value of
// TAVIX_MF_CAMERA_RATE_CONTROL (`env_value` null when it is unset).
RateControlChoice choose_rate_control(bool screen_share, const char* env_value);
const char* rate_control_name(RateControl mode);

// --- pending inputs ---------------------------------------------------------------

// At most this many inputs wait for the transform in screen-share mode.
inline constexpr std::size_t kScreenSharePendingLimit = 2;
// And in camera mode: a quarter second at 30 fps. Without a bound, a
// transform that stops taking input (or no drain thread after a failed size
// change) would let the queue grow by one frame buffer per captured frame.
inline constexpr std::size_t kCameraPendingLimit = 8;

// Makes room for one more input in `pending` (items with a `keyframe` flag)
// once `limit` are waiting: a key-frame request drops the oldest input;
// otherwise the oldest input that requests no key frame goes. Returns false
// when every waiting input requests a key frame and the new one does not:
// the new one is then the one dropped.
template <class Pending>
bool make_room_for_input(Pending& pending, bool keyframe, std::size_t limit) {
  if (pending.size() < limit) return true;
  if (keyframe) {
    pending.pop_front();
    return true;
  }
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (!it->keyframe) {
      pending.erase(it);
      return true;
    }
  }
  return false;
}

// --- output statistics ------------------------------------------------------------

struct OutputStats {
  double keyframe_bytes = 0;  // running estimate of a key frame's size; 0 = none
  uint32_t mean_bytes = 0;    // long-term mean output size; 0 = not yet known
  uint64_t sum = 0;
  uint32_t count = 0;

  // Counts one output and returns whether it was a key frame: the clean-point
  // mark when the transform gives one, else a size of at least 5 × the
  // average and 200,000 bytes.
  bool record(std::size_t bytes, std::optional<bool> clean_point);
};

// --- sequence parameter sets ------------------------------------------------------

struct SpsCrop {
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const SpsCrop&) const = default;
};

// Exp-Golomb reading over an SPS payload, most significant bit first. A bit
// past the end reads as 0 and does not move the position.
class SpsBitReader {
 public:
  SpsBitReader(const uint8_t* data, std::size_t size, std::size_t bit_position = 0)
      : data_(data), size_(size), position_(bit_position) {}
  uint32_t read_bit();
  uint32_t read_bits(uint32_t count);
  uint32_t read_ue();
  int32_t read_se();
  void skip_bits(uint32_t count) { read_bits(count); }
  bool past_end(std::size_t bits_ahead = 0) const { return position_ + bits_ahead > size_ * 8; }
  std::size_t position() const { return position_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t position_;
};

// The frame cropping of the first SPS of an Annex-B access unit, in pixels;
// nothing when the unit has no SPS or the SPS ends before its cropping flag.
std::optional<SpsCrop> scan_sps_crop(const uint8_t* data, std::size_t size);

struct SpsProfile {
  uint8_t profile = 0;
  uint8_t constraints = 0;
  uint8_t level = 0;
  bool operator==(const SpsProfile&) const = default;
};

// Profile, constraint byte and level of the first SPS of an access unit.
std::optional<SpsProfile> find_sps_profile(const uint8_t* data, std::size_t size);
std::string profile_name(uint8_t profile_idc);
// "profile=66 (Baseline) constraints=0xc0 level=31 (Level 3.1)".
std::string describe_sps(const SpsProfile& sps);

// "0x%08x".
std::string hex_code(int32_t code);

}  // namespace tavix::h264
