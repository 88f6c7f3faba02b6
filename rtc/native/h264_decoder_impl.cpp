/*
 * Decodes H.264 access units into I420 frames through a decoder transform and offers such decoders
 * to the engine through a factory. Configure obtains the transform, Decode feeds it one access
 * unit and drains at most one picture, and that picture, cropped and in I420 layout, goes to the
 * registered callback on the same call. Decode refuses to work until both the transform and the
 * callback are set. Picture size and crop are kept between calls: the size is learned when the
 * transform announces its output type, the crop when an access unit yields one.
 */
#include "rtc/native/h264_decoder_impl.hpp"

#include <api/video/encoded_image.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <common_video/include/video_frame_buffer.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <cstring>

#include "base/frame_timeline.hpp"

namespace webrtc {

namespace h264 = tavix::h264;
using h264::hex_code;

namespace {

// Bounds the rounds of one drain, so a transform that keeps announcing a new output type cannot
// hold the decoding thread forever. A type change followed by a picture uses two rounds.
constexpr int kMaxOutputAttempts = 8;

}  // namespace

// An empty source falls back to find_decoder_transform, so create_transform can call source_
// without a check; calling an empty std::function would throw.
MfH264DecoderImpl::MfH264DecoderImpl(const SdpVideoFormat& format, H264DecoderTransformSource source)
    : format_(format),
      source_(source ? std::move(source) : H264DecoderTransformSource(&h264::find_decoder_transform)) {}

MfH264DecoderImpl::~MfH264DecoderImpl() { Release(); }

// Only the codec type is read from the settings; the picture size comes later, from the transform
// itself.
bool MfH264DecoderImpl::Configure(const Settings& settings) {
  if (settings.codec_type() != kVideoCodecH264) {
    RTC_LOG(LS_ERROR) << "MF H264 decoder: Configure called for non-H264 codec";
    return false;
  }
  return create_transform();
}

bool MfH264DecoderImpl::create_transform() {
  // The old transform goes before a new one is asked for, so after a failure transform_ is null
  // and Decode answers UNINITIALIZED.
  transform_.reset();
  bool hardware = false;
  auto transform = source_(hardware);
  if (!transform) {
    RTC_LOG(LS_ERROR) << "MF H264 decoder: no Media Foundation H.264 decoder MFT found";
    return false;
  }
  hardware_ = hardware;
  // Decode drains once per access unit, so a transform that held pictures back would deliver them
  // late.
  transform->set_low_latency(true);
  transform->send_message(h264::Message::NotifyBeginStreaming);
  transform->send_message(h264::Message::NotifyStartOfStream);
  transform_ = std::move(transform);
  RTC_LOG(LS_INFO) << "MF H264 decoder initialized" << (hardware_ ? " (hardware MFT)" : " (software MFT)");
  return true;
}

int32_t MfH264DecoderImpl::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
  // Not owned, and kept across Release; it must stay valid for as long as Decode may run.
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t MfH264DecoderImpl::Release() {
  if (transform_) {
    // The flush discards what the transform still holds, so pictures not yet drained are dropped
    // and the callback is not called from here.
    transform_->send_message(h264::Message::CommandFlush);
    transform_->send_message(h264::Message::NotifyEndOfStream);
    transform_.reset();
  }
  // A zero width or height means no output type is known, and drain_output then delivers nothing.
  width_ = 0;
  height_ = 0;
  stride_ = 0;
  // The buffers still out stay alive with their frames; a decoder
  // configured again may run on another thread.
  buffer_pool_.Release();
  return WEBRTC_VIDEO_CODEC_OK;
}

VideoDecoder::DecoderInfo MfH264DecoderImpl::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = hardware_ ? "MF H264 Decoder (hardware)" : "MF H264 Decoder";
  info.is_hardware_accelerated = hardware_;
  return info;
}

int32_t MfH264DecoderImpl::Decode(const EncodedImage& input_image, bool, int64_t render_time_ms) {
  if (!transform_) {
    RTC_LOG(LS_ERROR) << "MF H264 decoder: Decode before Configure";
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  if (!callback_) {
    RTC_LOG(LS_ERROR) << "MF H264 decoder: no decode callback registered";
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  // Checked before the SPS scan and the transform, so neither sees a null pointer or an empty
  // unit.
  if (!input_image.GetEncodedData() || !input_image.data() || input_image.size() == 0) {
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  // A unit without a crop to read keeps the last one, as an SPS need not come with every picture.
  // This runs before the drain because the picture drained below is already cut with it.
  if (auto crop = h264::scan_sps_crop(input_image.data(), input_image.size())) crop_ = *crop;
  tavix::frame_timeline::note_now("decoding", 0, 0, input_image.Timestamp());

  // Media Foundation counts time in units of 100 ns, 10000 to the millisecond: 33 ms becomes
  // 330000.
  const int32_t hr = transform_->process_input(input_image.data(), input_image.size(), render_time_ms * 10000);
  if (h264::status::failed(hr)) {
    if (hr == h264::status::kNotAccepting) return WEBRTC_VIDEO_CODEC_OK;  // the access unit is dropped
    RTC_LOG(LS_WARNING) << "MF H264 decoder: ProcessInput failed (" << hex_code(hr) << ")";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  transform_->send_message(h264::Message::NotifyStartOfStream);
  // The transform decodes synchronously: no event source, one drain. A
  // picture it cannot give (a chroma format or bit depth it lacks) is a
  // decode error, reported for the receiver's statistics and key-frame
  // requests.
  if (!drain_output(input_image, render_time_ms) && output_failed_) return WEBRTC_VIDEO_CODEC_ERROR;
  return WEBRTC_VIDEO_CODEC_OK;
}

// Returns true once a picture was taken, even if an unknown size keeps it from being delivered.
// False alone is no error: output_failed_ tells a failing transform from one that only wants more
// input, and Decode reads it right after.
bool MfH264DecoderImpl::drain_output(const EncodedImage& input_image, int64_t render_time_ms) {
  h264::Picture picture;
  int32_t hr = h264::status::kFalse;
  bool got = false;
  output_failed_ = false;
  for (int attempt = 0; attempt < kMaxOutputAttempts; ++attempt) {
    hr = transform_->process_output(picture);
    if (hr == h264::status::kOk) {
      got = true;
      break;
    }
    // No picture comes until an output type is set: take the type the transform now proposes,
    // remember its size, set it and ask again.
    if (hr == h264::status::kStreamChange || hr == h264::status::kTypeNotSet) {
      h264::VideoType type;
      int32_t stride = 0;
      if (h264::status::failed(transform_->output_type(type, stride))) type = h264::VideoType{};
      width_ = type.width;
      height_ = type.height;
      stride_ = stride > 0 ? stride : static_cast<int32_t>((width_ + 31) / 32 * 32);
      transform_->set_output_type(type);
      continue;
    }
    break;
  }
  if (!got) {
    // These two codes are the ordinary end of a drain without a picture; other codes are logged,
    // and only failing ones become a decode error.
    if (hr != h264::status::kFalse && hr != h264::status::kNeedMoreInput) {
      RTC_LOG(LS_WARNING) << "MF H264 decoder: ProcessOutput ended (" << hex_code(hr) << ")";
      output_failed_ = h264::status::failed(hr);
    }
    return false;
  }
  // The transform hands each plane with its own pointer and stride, valid
  // for the picture's whole size, so no plane is read past its end.
  if (width_ == 0 || height_ == 0) return true;

  uint32_t left = 0, top = 0, out_width = width_, out_height = height_;
  // The crop counts only if it leaves at least one column and one row, which also keeps the
  // unsigned subtractions below from wrapping. A height of 1088 with 8 cropped at the bottom gives
  // 1080; a crop as large as the picture is ignored.
  if (crop_.left + crop_.right < width_ && crop_.top + crop_.bottom < height_) {
    left = crop_.left;
    top = crop_.top;
    out_width = width_ - crop_.left - crop_.right;
    out_height = height_ - crop_.top - crop_.bottom;
  }
  // Wrapping needs an owner to keep the planes alive and three separate planes with chroma halved
  // both ways, which is I420 already. The top must be even because luma row 2 pairs with chroma
  // row 1, while row 3 starts between two chroma rows.
  if (picture.owner && !picture.nv12 && picture.chroma_shift_x == 1 && picture.chroma_shift_y == 1 && left == 0 &&
      top % 2 == 0) {
    // The transform's own picture, held for as long as the frame lives: a
    // 1080p picture is 3 MB that a copy would read and write again. Without
    // a left crop each plane's rows of the frame, stride by stride, lie
    // inside the picture, as the copy's rows would.
    rtc::scoped_refptr<I420BufferInterface> held = WrapI420Buffer(
        static_cast<int>(out_width), static_cast<int>(out_height), picture.planes[0] + size_t(top) * picture.strides[0],
        picture.strides[0], picture.planes[1] + size_t(top / 2) * picture.strides[1], picture.strides[1],
        picture.planes[2] + size_t(top / 2) * picture.strides[2], picture.strides[2],
        [owner = std::move(picture.owner)] {});
    // The wrapper's empty callback exists to own the picture, which is let go when the last
    // reference to the frame's buffer is dropped.
    deliver(held, input_image, render_time_ms);
    return true;
  }
  rtc::scoped_refptr<I420Buffer> buffer = buffer_pool_.CreateI420Buffer(static_cast<int>(out_width),
                                                                        static_cast<int>(out_height));
  // The pool gives null while all its buffers are still held by frames; a buffer outside it keeps
  // the picture from being lost.
  if (!buffer) buffer = I420Buffer::Create(static_cast<int>(out_width), static_cast<int>(out_height));
  // Copied row by row, since the picture's stride and the buffer's may differ and both may exceed
  // the width.
  for (uint32_t row = 0; row < out_height; ++row) {
    std::memcpy(buffer->MutableDataY() + size_t(row) * buffer->StrideY(),
                picture.planes[0] + size_t(top + row) * picture.strides[0] + left, out_width);
  }
  // Rounded up so an odd last column or row keeps its chroma: a width of 853 needs 427 samples.
  const uint32_t chroma_width = (out_width + 1) / 2, chroma_height = (out_height + 1) / 2;
  for (uint32_t j = 0; j < chroma_height; ++j) {
    uint8_t* u = buffer->MutableDataU() + size_t(j) * buffer->StrideU();
    uint8_t* v = buffer->MutableDataV() + size_t(j) * buffer->StrideV();
    const uint32_t row = top / 2 + j;
    if (picture.nv12) {
      // U and V alternate here, so the offset must be even to start on a U byte: left 5 gives byte
      // 4. An odd offset would swap the two colours.
      const uint8_t* uv = picture.planes[1] + size_t(row) * picture.strides[1] + (left / 2) * 2;
      for (uint32_t k = 0; k < chroma_width; ++k) {
        u[k] = uv[2 * k];
        v[k] = uv[2 * k + 1];
      }
    } else if (picture.chroma_shift_x == 1 && picture.chroma_shift_y == 1) {
      std::memcpy(u, picture.planes[1] + size_t(row) * picture.strides[1] + left / 2, chroma_width);
      std::memcpy(v, picture.planes[2] + size_t(row) * picture.strides[2] + left / 2, chroma_width);
    } else {
      // 4:2:2 or 4:4:4: each 4:2:0 sample is the mean of the two or four
      // it covers, none taken past the picture's last row or column.
      const auto column = [&](uint32_t x) {
        return picture.chroma_shift_x ? left / 2 + x : std::min(left + 2 * x, width_ - 1);
      };
      const auto next_column = [&](uint32_t x) {
        // With 4:4:4, width 853 and no crop, sample 426 covers columns 852 and 853; the second is
        // clamped to 852, which then counts twice.
        return picture.chroma_shift_x ? left / 2 + x : std::min(left + 2 * x + 1, width_ - 1);
      };
      const uint32_t y0 = picture.chroma_shift_y ? row : std::min(top + 2 * j, height_ - 1);
      const uint32_t y1 = picture.chroma_shift_y ? row : std::min(top + 2 * j + 1, height_ - 1);
      for (int plane = 1; plane <= 2; ++plane) {
        const uint8_t* r0 = picture.planes[plane] + size_t(y0) * picture.strides[plane];
        const uint8_t* r1 = picture.planes[plane] + size_t(y1) * picture.strides[plane];
        uint8_t* out = plane == 1 ? u : v;
        for (uint32_t k = 0; k < chroma_width; ++k) {
          const uint32_t x0 = column(k), x1 = next_column(k);
          // The sum is done in int, at most 1022, and the 2 rounds to nearest: 10, 11, 12 and 14
          // give 49 / 4 = 12. In 4:2:2 x0 equals x1, so each row's sample counts twice: 100 and
          // 103 give 408 / 4 = 102.
          out[k] = static_cast<uint8_t>((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) / 4);
        }
      }
    }
  }
  deliver(buffer, input_image, render_time_ms);
  return true;
}

// Both timestamps come from the access unit given to this Decode call, not from the transform.
// callback_ is not null here, as Decode checked it.
void MfH264DecoderImpl::deliver(rtc::scoped_refptr<VideoFrameBuffer> buffer, const EncodedImage& input_image,
                                int64_t render_time_ms) {
  VideoFrame frame = VideoFrame::Builder()
                         .set_video_frame_buffer(std::move(buffer))
                         .set_timestamp_rtp(input_image.Timestamp())
                         .set_timestamp_ms(render_time_ms)
                         .set_rotation(kVideoRotation_0)
                         .build();
  // Noted before the callback, so the receiver's own work does not count as decoding time.
  tavix::frame_timeline::note_now("decode_done", 0, 0, input_image.Timestamp());
  callback_->Decoded(frame, absl::nullopt, absl::nullopt);
}

// --- factory -----------------------------------------------------------------------

namespace {

SdpVideoFormat mf_format(const char* profile, const char* packetization_mode) {
  return SdpVideoFormat(
      "H264",
      {{"profile-level-id", profile}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", packetization_mode}});
}

}  // namespace

// The first three profiles are listed in both packetization modes, the last three in mode 1 only.
MfVideoDecoderFactory::MfVideoDecoderFactory(H264DecoderTransformSource source)
    : formats_{mf_format("42e01f", "1"), mf_format("42e01f", "0"), mf_format("42001f", "1"),
               mf_format("42001f", "0"), mf_format("42c01f", "1"), mf_format("42c01f", "0"),
               mf_format("4d001f", "1"), mf_format("64001f", "1"), mf_format("f4001f", "1")},
      source_(std::move(source)) {}

// Asks about the platform's transform, whatever source the factory was given.
bool MfVideoDecoderFactory::hardware_decoder_available() { return h264::decoder_transform_available(); }

// Null means no listed format matches. A decoder returned here has no transform yet: that is
// sought in Configure, which can still fail. source_ is copied, so one factory can make several
// decoders.
std::unique_ptr<VideoDecoder> MfVideoDecoderFactory::CreateVideoDecoder(const SdpVideoFormat& format) {
  for (const auto& listed : formats_) {
    if (format.IsSameCodec(listed)) {
      RTC_LOG(LS_INFO) << "Using MF hardware decoder (H264)";
      return std::make_unique<MfH264DecoderImpl>(format, source_);
    }
  }
  return nullptr;
}

}  // namespace webrtc
