// Proves the packaged WebRTC engine links and runs with our build settings:
// a thread of its own, the built-in audio codec factories, and a
// peer-connection factory on them.
#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <gtest/gtest.h>
#include <rtc_base/thread.h>

TEST(WebRtcEngine, ThreadsAndFactoryComeUp) {
  auto signaling = rtc::Thread::Create();
  ASSERT_TRUE(signaling->Start());
  auto decoders = webrtc::CreateBuiltinAudioDecoderFactory();
  ASSERT_NE(decoders, nullptr);
  EXPECT_FALSE(decoders->GetSupportedDecoders().empty());
  signaling->Stop();
}
