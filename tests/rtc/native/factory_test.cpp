// The encoder and decoder factories: offered formats, which encoder or
// decoder each request gets, backend preferences and fallbacks.
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_codec.h>
#include <gtest/gtest.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/native/engine_log.hpp"
#include "rtc/native/h264_decoder_impl.hpp"
#include "rtc/native/h264_encoder_impl.hpp"
#include "rtc/native/video_decoder_factory.hpp"
#include "rtc/native/video_encoder_factory.hpp"
#include "rtc/native/webrtc.hpp"
#include "tavix_test/log_capture.hpp"

namespace lf = livekit_ffi;

namespace {

using Params = std::map<std::string, std::string>;

// A null backend leaves the parameter out, while an empty string adds it with an empty value; the
// encoder cases below use both forms.
webrtc::SdpVideoFormat h264(const char* profile, const char* mode = "1", const char* backend = nullptr) {
  webrtc::SdpVideoFormat format(
      "H264", {{"profile-level-id", profile}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", mode}});
  if (backend) format.parameters["x-livekit-video-encoder-backend"] = backend;
  return format;
}

// Built with push_back because an entry owns its factory through a unique_ptr and cannot be copied
// out of an initializer list. An empty source leaves the encoder with its default transform.
std::vector<lf::VideoEncoderFactory::HardwareEntry> mf_entry(webrtc::H264EncoderTransformSource source = {}) {
  std::vector<lf::VideoEncoderFactory::HardwareEntry> entries;
  entries.push_back({lf::VideoEncoderBackend::Hardware, std::make_unique<webrtc::MfVideoEncoderFactory>(source)});
  return entries;
}

std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> mf_decoder_entry() {
  std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> entries;
  entries.push_back(std::make_unique<webrtc::MfVideoDecoderFactory>());
  return entries;
}

std::string describe(const webrtc::SdpVideoFormat& f) { return f.ToString(); }

// Which encoder a factory returned: "mf", or the software encoder's name.
std::string kind_of(const std::unique_ptr<webrtc::VideoEncoder>& encoder) {
  if (!encoder) return "none";
  // The hardware encoder is told by its type, so the check works before InitEncode and does not
  // depend on a name. Anything else reports its own implementation name.
  if (dynamic_cast<webrtc::MfH264EncoderImpl*>(encoder.get())) return "mf";
  return encoder->GetEncoderInfo().implementation_name;
}

}  // namespace

TEST(VideoEncoderFactory, OfferedFormatsWithAndWithoutHardware) {
  // An empty entry list plays the machine without hardware encoders, whatever the test machine
  // really has.
  lf::VideoEncoderFactory software_only(std::vector<lf::VideoEncoderFactory::HardwareEntry>{});
  const auto formats = software_only.GetSupportedFormats();
  std::vector<std::string> names;
  for (const auto& f : formats) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"VP8", "H264", "H264", "H264", "H264", "H264", "H264", "VP9", "VP9"}));
  // Positions follow the list above: 0 is VP8, 1 to 6 are H264, 7 and 8 are VP9. So this is the
  // first H264 entry, then the fifth, then the second VP9 one.
  EXPECT_EQ(formats[1].parameters.at("profile-level-id"), "42001f");
  EXPECT_EQ(formats[5].parameters.at("profile-level-id"), "4d001f");
  EXPECT_EQ(formats[8].parameters.at("profile-id"), "2");
  for (const auto& f : formats) EXPECT_NE(f.name, "AV1");
  for (const auto& f : software_only.GetImplementations()) {
    EXPECT_EQ(f.parameters.at("x-livekit-video-encoder-backend"), "software") << describe(f);
  }

  // The hardware formats equal software ones: listed once, so the engine's
  // capabilities (and codec preferences made from them) hold each codec once.
  lf::VideoEncoderFactory with_hardware(mf_entry());
  const auto all = with_hardware.GetSupportedFormats();
  EXPECT_EQ(all, formats);
  EXPECT_FALSE(all[3].scalability_modes.empty());
  const auto implementations = with_hardware.GetImplementations();
  // Unlike the supported formats, implementations are not merged: the two hardware entries come
  // first and the nine software ones follow, 11 in all.
  ASSERT_EQ(implementations.size(), formats.size() + 2);
  EXPECT_EQ(implementations[0], h264("42e01f", "1", "hardware"));
  EXPECT_EQ(implementations[1], h264("42e01f", "0", "hardware"));
  EXPECT_EQ(implementations[2].parameters.at("x-livekit-video-encoder-backend"), "software");
}

TEST(VideoEncoderFactory, EncoderChoiceFollowsBackendAndProfile) {
  // The expected text is only the start of the encoder's name, and hardware says whether the
  // factory gets the hardware entry at all.
  struct Case {
    webrtc::SdpVideoFormat format;
    bool hardware;
    std::string expected;
    const char* warning;  // null: no fallback warning
  };
  // The common start of every fallback warning, so cases without one fail on a warning about any
  // backend.
  const char* kFallback = "Requested video encoder backend ";
  // Without a backend, only 42e01f reaches the hardware encoder; 42001f and 4d001f go to OpenH264
  // without a warning, since nothing asked for was missing. An unavailable nvenc warns but still
  // ends at the hardware encoder, not at software. The lower-case vp9 shows that codec names match
  // in either case.
  const Case cases[] = {
      {h264("42e01f"), true, "mf", nullptr},
      {h264("42e01f", "0"), true, "mf", nullptr},
      {h264("42001f"), true, "OpenH264", nullptr},
      {h264("4d001f"), true, "OpenH264", nullptr},
      {h264("42e01f", "1", "software"), true, "OpenH264", nullptr},
      {h264("42e01f", "1", "hardware"), true, "mf", nullptr},
      {h264("42e01f", "1", "nvenc"), true, "mf", "Requested video encoder backend nvenc is unavailable for H264"},
      {h264("42e01f", "1", "auto"), true, "mf", nullptr},
      {h264("42e01f", "1", "Hardware"), true, "mf", nullptr},
      {h264("42e01f", "1", ""), true, "mf", nullptr},
      {h264("42e01f", "1", "hardware"), false, "OpenH264",
       "Requested video encoder backend hardware is unavailable for H264; falling back to another compatible encoder."},
      {h264("42e01f"), false, "OpenH264", nullptr},
      {webrtc::SdpVideoFormat("VP8"), true, "libvpx", nullptr},
      {webrtc::SdpVideoFormat("vp9", {{"profile-id", "0"}}), true, "libvpx", nullptr},
      {webrtc::SdpVideoFormat("H265"), true, "none", nullptr},
  };
  for (const auto& c : cases) {
    livekit_ffi::route_engine_log();
    // Each case captures its own log, so a warning from an earlier case can neither satisfy nor
    // spoil this one.
    tavix::test::LogCapture log;
    lf::VideoEncoderFactory::InternalFactory factory(
        c.hardware ? mf_entry() : std::vector<lf::VideoEncoderFactory::HardwareEntry>{});
    const auto encoder = factory.CreateVideoEncoder(c.format);
    const std::string kind = kind_of(encoder);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: a name such as libvpx may carry more text after it.
    EXPECT_EQ(kind.rfind(c.expected, 0), 0u) << describe(c.format) << " got " << kind;
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << describe(c.format);
    } else {
      EXPECT_FALSE(log.contains(kFallback)) << describe(c.format);
    }
  }
  livekit_ffi::route_engine_log();
  tavix::test::LogCapture log;
  // The outer and internal factories share one capture, so the check that nothing was logged has
  // to run before the internal factory is asked.
  lf::VideoEncoderFactory outer(mf_entry());
  EXPECT_EQ(outer.CreateVideoEncoder(webrtc::SdpVideoFormat("H265")), nullptr);
  EXPECT_FALSE(log.contains("No VideoEncoder found for H265"));  // not in the list: internal is not asked
  lf::VideoEncoderFactory::InternalFactory internal(mf_entry());
  EXPECT_EQ(internal.CreateVideoEncoder(webrtc::SdpVideoFormat("H265")), nullptr);
  EXPECT_TRUE(log.contains("No VideoEncoder found for H265"));
}

TEST(VideoEncoderFactory, CodecSupportQueries) {
  lf::VideoEncoderFactory with_hardware(mf_entry());
  lf::VideoEncoderFactory software_only(std::vector<lf::VideoEncoderFactory::HardwareEntry>{});
  // There is no field for software efficiency, because the loop expects false for every format.
  struct Case {
    webrtc::SdpVideoFormat format;
    const char* mode;
    bool supported_hw, efficient_hw, supported_sw;
  };
  // Where software can handle the mode, its answer wins and the format is not power efficient even
  // with hardware present, as with L1T3. L3T3 on H264 is refused by software, so only the factory
  // with hardware supports it, and efficiently.
  const Case cases[] = {
      {h264("42e01f"), "L1T3", true, false, true},  // OpenH264 answers
      {h264("42e01f"), "L3T3", true, true, false},  // only the hardware entry takes it
      {h264("42e01f", "1", "hardware"), "L3T3", true, true, false},
      {h264("42e01f", "1", "software"), "L1T2", true, false, true},
      {webrtc::SdpVideoFormat("VP9", {{"profile-id", "0"}}), "L3T3", true, false, true},
      {webrtc::SdpVideoFormat("H265"), nullptr, false, false, false},
  };
  for (const auto& c : cases) {
    // A null mode stays an empty optional, meaning that no scalability mode was asked for; an
    // empty string would be a mode of its own.
    absl::optional<std::string> mode;
    if (c.mode) mode = c.mode;
    const auto hw = with_hardware.QueryCodecSupport(c.format, mode);
    const auto sw = software_only.QueryCodecSupport(c.format, mode);
    EXPECT_EQ(hw.is_supported, c.supported_hw) << describe(c.format) << " " << (c.mode ? c.mode : "");
    EXPECT_EQ(hw.is_power_efficient, c.efficient_hw) << describe(c.format);
    EXPECT_EQ(sw.is_supported, c.supported_sw) << describe(c.format);
    EXPECT_FALSE(sw.is_power_efficient);
  }
}

TEST(VideoEncoderFactory, PreferredHardwareEncoderVariableIsOnlyLogged) {
  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"nvenc",
       "LIVEKIT_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; falling back "
       "to other encoders."},
      {"vaapi",
       "LIVEKIT_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; falling back "
       "to other encoders."},
      {"NVENC", "Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"NVENC\"; expected \"nvenc\" or \"vaapi\"."},
      {"", "Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"\"; expected \"nvenc\" or \"vaapi\"."},
  };
  for (const auto& c : cases) {
    // Set before the factory is built, because the message is expected as soon as the constructor
    // returns. The last argument replaces the value left by the previous case.
    setenv("LIVEKIT_PREFERRED_HW_ENCODER", c.value, 1);
    livekit_ffi::route_engine_log();
    tavix::test::LogCapture log;
    lf::VideoEncoderFactory factory(mf_entry());
    EXPECT_TRUE(log.contains(c.message)) << c.value;
    // The same nine formats for every value: the variable changes what is logged, not what is
    // offered.
    EXPECT_EQ(factory.GetSupportedFormats().size(), 9u);
  }
  // The environment belongs to the whole process, so the value would otherwise reach factories
  // built by later tests.
  unsetenv("LIVEKIT_PREFERRED_HW_ENCODER");
}

// The adapter the engine gets falls back to OpenH264 when the hardware
// encoder cannot start, and keeps the hardware one when it can.
TEST(VideoEncoderFactory, FailingHardwareEncoderFallsBackToSoftware) {
  struct Case {
    const char* name;
    webrtc::H264EncoderTransformSource source;
    std::string implementation;
  };
  // The first source returns a null transform, so the hardware encoder cannot start. The second is
  // an empty function, which leaves the default transform in place.
  const Case cases[] = {
      {"no transform", [] { return std::unique_ptr<tavix::h264::EncoderTransform>(); }, "OpenH264"},
      {"working transform", {}, "MF H264 Encoder"},
  };
  for (const auto& c : cases) {
    lf::VideoEncoderFactory factory(mf_entry(c.source));
    // Succeeds in both cases, because the missing transform shows only at InitEncode. This is also
    // where the fallback takes over, so the encoder's name is checked after it.
    auto encoder = factory.CreateVideoEncoder(h264("42e01f"));
    ASSERT_NE(encoder, nullptr);
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecH264;
    codec.width = 320;
    codec.height = 180;
    codec.maxFramerate = 30;
    codec.startBitrate = 500;
    codec.maxBitrate = 1000;
    codec.numberOfSimulcastStreams = 1;
    // The single stream repeats the codec's size, frame rate and bitrates, so both descriptions
    // agree whichever one an encoder reads. Bitrates are in kilobits per second.
    auto& stream = codec.simulcastStream[0];
    stream.width = 320;
    stream.height = 180;
    stream.maxFramerate = 30;
    stream.maxBitrate = 1000;
    stream.targetBitrate = 500;
    stream.minBitrate = 100;
    stream.qpMax = 56;
    stream.active = true;
    *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
    const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
    ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK) << c.name;
    // Looks for the name anywhere in the text, since the adapter may report it with words of its
    // own around it.
    EXPECT_NE(encoder->GetEncoderInfo().implementation_name.find(c.implementation), std::string::npos)
        << c.name << ": " << encoder->GetEncoderInfo().implementation_name;
    encoder->Release();
  }
}

TEST(VideoDecoderFactory, OfferedFormatsAndDecoderChoice) {
  lf::VideoDecoderFactory software_only(std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>>{});
  lf::VideoDecoderFactory with_hardware(mf_decoder_entry());
  const auto sw = software_only.GetSupportedFormats();
  const auto hw = with_hardware.GetSupportedFormats();
  EXPECT_EQ(sw.size(), 12u);  // AV1 is not in this engine
  EXPECT_EQ(sw.front().name, "VP8");
  // The nine H264 formats fill positions 0 to 8 and VP8 follows at 9. That is two more than the
  // software list, not nine, because shared formats are merged.
  ASSERT_EQ(hw.size(), 14u);  // the H.264 formats of both lists once
  EXPECT_EQ(hw.front(), h264("42e01f", "1"));
  EXPECT_EQ(hw[5], h264("42c01f", "0"));
  EXPECT_EQ(hw[8], h264("f4001f", "1"));
  EXPECT_EQ(hw[9].name, "VP8");

  struct Case {
    webrtc::SdpVideoFormat format;
    std::string with_hw, without_hw;
  };
  // The second row mixes a lower-case name with packetization mode 2, and neither keeps the
  // request from the H264 decoder. Formats outside H264 give the same result with and without
  // hardware.
  const Case cases[] = {
      // Every H.264 profile goes to our decoder, with or without hardware.
      {h264("42e01f", "1"), "mf", "mf"},
      {webrtc::SdpVideoFormat("h264", {{"profile-level-id", "42001f"}, {"packetization-mode", "2"}}), "mf", "mf"},
      {h264("4d001f", "1"), "mf", "mf"},
      {h264("64001f", "1"), "mf", "mf"},
      {h264("f4001f", "1"), "mf", "mf"},
      {webrtc::SdpVideoFormat("vp9", {{"profile-id", "1"}}), "engine", "engine"},
      {webrtc::SdpVideoFormat("VP8"), "engine", "engine"},
      {webrtc::SdpVideoFormat("H265"), "none", "none"},
  };
  auto kind = [](const std::unique_ptr<webrtc::VideoDecoder>& d) -> std::string {
    if (!d) return "none";
    // Tells only our decoder from any other; engine covers every other decoder that is not null.
    return dynamic_cast<webrtc::MfH264DecoderImpl*>(d.get()) ? "mf" : "engine";
  };
  livekit_ffi::route_engine_log();
  // One capture spans all cases, as the single message checked after the loop can come only from
  // the H265 row.
  tavix::test::LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(kind(with_hardware.CreateVideoDecoder(c.format)), c.with_hw) << describe(c.format);
    EXPECT_EQ(kind(software_only.CreateVideoDecoder(c.format)), c.without_hw) << describe(c.format);
  }
  EXPECT_TRUE(log.contains("No VideoDecoder found for H265"));

  // The second argument asks for reference scaling, which VP8 is refused and VP9 profile 0 is
  // granted. The last two queries leave it off, so they test the format alone.
  EXPECT_FALSE(with_hardware.QueryCodecSupport(webrtc::SdpVideoFormat("VP8"), true).is_supported);
  EXPECT_TRUE(with_hardware.QueryCodecSupport(webrtc::SdpVideoFormat("VP9", {{"profile-id", "0"}}), true).is_supported);
  EXPECT_TRUE(with_hardware.QueryCodecSupport(h264("42001f", "0"), false).is_supported);
  EXPECT_FALSE(with_hardware.QueryCodecSupport(webrtc::SdpVideoFormat("AV1"), false).is_supported);
}
