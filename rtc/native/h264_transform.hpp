#pragma once
// The H.264 codec transforms behind the "hardware" encoder and decoder: a
// narrow interface shaped like the platform codec transforms the policy code
// was written for (media types, codec properties, stream messages, an
// asynchronous event source on the encoder), implemented over libavcodec.
//
// The encoder is h264_vaapi when a VA-API render node answers, otherwise
// libx264; the decoder is libavcodec's h264 decoder (on the VA-API device
// when one answers). Nothing here includes the engine's headers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavix::h264 {

// Result codes, numbered like the platform's (0 success, 1 "false",
// negative failures); log lines print them as 0x%08x.
namespace status {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFalse = 1;
inline constexpr int32_t kNotImpl = static_cast<int32_t>(0x80004001);
inline constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);
inline constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
inline constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
inline constexpr int32_t kNotAccepting = static_cast<int32_t>(0xC00D36B5);
inline constexpr int32_t kNotFound = static_cast<int32_t>(0xC00D36D5);
inline constexpr int32_t kShutdown = static_cast<int32_t>(0xC00D3E85);
inline constexpr int32_t kTypeNotSet = static_cast<int32_t>(0xC00D6D60);
inline constexpr int32_t kStreamChange = static_cast<int32_t>(0xC00D6D61);
inline constexpr int32_t kNeedMoreInput = static_cast<int32_t>(0xC00D6D72);
inline bool failed(int32_t code) { return code < 0; }
}  // namespace status

// Event types of the encoder's event source.
namespace event {
inline constexpr int32_t kError = 1;
inline constexpr int32_t kNeedInput = 601;
inline constexpr int32_t kHaveOutput = 602;
inline constexpr int32_t kDrainComplete = 603;
}  // namespace event

enum class Message {
  CommandFlush,
  CommandDrain,
  NotifyBeginStreaming,
  NotifyStartOfStream,
  NotifyEndOfStream,
  NotifyEndStreaming,
};

enum class EncoderProperty {
  GopSize,          // frames between IDR pictures; one due on the refresh of a still picture after a
                    // rest waits for the next change (`periodic_key_due`)
  RateControlMode,  // kRateControlCbr or kRateControlPeakVbr
  MeanBitRate,      // bits per second
  MaxBitRate,       // bits per second
  ForceKeyFrame,    // 1: the next input becomes an IDR picture
  LowLatency,       // 1: no frame held back for look-ahead or reordering
  RealTime,         // 1: pace for real-time input
  BPictureCount,
  MaxNumRefFrame,
  MaxSliceBytes,  // 0: no limit; else no NAL unit larger than this
};
inline constexpr uint64_t kRateControlCbr = 0;
inline constexpr uint64_t kRateControlPeakVbr = 1;

struct VideoType {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;
  uint32_t bitrate = 0;  // output type only; 0 = not given
  uint32_t profile = 0;  // output type only: profile_idc (66 Baseline)
};

// One sample: NV12 pixels going into the encoder, or one Annex-B access unit
// coming out of it.
struct Sample {
  std::vector<uint8_t> bytes;
  int64_t time = 0;      // 100 ns units
  int64_t duration = 0;  // 100 ns units; 0 = unknown
  std::optional<bool> clean_point;
};

// Runs once, on the transform's event thread, with the next event.
using EventCallback = std::function<void(int32_t type, int32_t status)>;

class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;
  virtual std::string name() const = 0;
  virtual bool hardware() const = 0;
  // kNoInterface when the transform has no codec properties.
  virtual int32_t set_property(EncoderProperty property, uint64_t value) = 0;
  virtual int32_t set_output_type(const VideoType& type) = 0;
  virtual int32_t set_input_type(const VideoType& type) = 0;
  virtual int32_t output_type(uint32_t index, VideoType& type) const = 0;
  virtual void clear_types() = 0;
  virtual int32_t send_message(Message message) = 0;
  // Arms one delivery of the next event; a newer call replaces an armed one.
  virtual int32_t begin_get_event(EventCallback callback) = 0;
  // kNotAccepting while the transform holds an input it has not encoded.
  virtual int32_t process_input(std::shared_ptr<Sample> sample) = 0;
  // kNeedMoreInput when no output is ready.
  virtual int32_t process_output(std::shared_ptr<Sample>& sample) = 0;
};

// The first usable encoder transform, or nothing.
std::unique_ptr<EncoderTransform> find_encoder_transform();
// Whether `find_encoder_transform` can find one (cheap; opens no codec).
bool encoder_transform_available();

// A decoded picture, valid until the next call into the decoder transform.
struct Picture {
  bool nv12 = false;  // else planar
  // Chroma subsampling of a planar picture, as log2 of luma samples per
  // chroma sample: 1, 1 for 4:2:0; 1, 0 for 4:2:2; 0, 0 for 4:4:4.
  uint8_t chroma_shift_x = 1;
  uint8_t chroma_shift_y = 1;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  uint32_t width = 0;  // coded size, before any SPS cropping
  uint32_t height = 0;
  int64_t time = 0;  // 100 ns units, from the input
  // When set, the planes stay as they are for as long as it is held;
  // without it they last until the next `process_output`.
  std::shared_ptr<const void> owner;
};

class DecoderTransform {
 public:
  virtual ~DecoderTransform() = default;
  virtual std::string name() const = 0;
  virtual bool hardware() const = 0;
  virtual int32_t set_low_latency(bool on) = 0;
  virtual int32_t send_message(Message message) = 0;
  // kNotAccepting when a decoded picture waits to be collected.
  virtual int32_t process_input(const uint8_t* data, std::size_t size, int64_t time) = 0;
  // kStreamChange when the picture's size differs from the output type, which
  // must then be set again from `output_type` before the picture comes out;
  // kNeedMoreInput when none is ready.
  virtual int32_t process_output(Picture& picture) = 0;
  // Frame size and luma stride of the available output type.
  virtual int32_t output_type(VideoType& type, int32_t& stride) const = 0;
  virtual int32_t set_output_type(const VideoType& type) = 0;
};

// Hardware first, then software; nothing when libavcodec has no decoder.
std::unique_ptr<DecoderTransform> find_decoder_transform(bool& hardware);
bool decoder_transform_available();

// The first VA-API render node (/dev/dri/renderD*), or empty.
std::string vaapi_render_node();

}  // namespace tavix::h264
