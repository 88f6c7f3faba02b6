/*
 * Wraps a shared handle to a native receiver and asks it anew on each call, since no answer is
 * cached here. The member functions are defined in rtp_sender.cpp, where they share the track and
 * statistics helpers with the sender.
 */
#pragma once
// A receiver: its parameters, its track and streams, its statistics.

#include <optional>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/rtp_parameters.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/native/rtp_sender.hpp"

namespace tavix::rtc {

class RtpReceiver {
 public:
  explicit RtpReceiver(SharedHandle<livekit_ffi::RtpReceiver> handle) : handle_(std::move(handle)) {}

  RtpParameters parameters() const;
  std::optional<MediaStreamTrack> track() const;
  std::vector<MediaStream> streams() const;
  // The task holds its own share of the native receiver, so it may outlive this object.
  Task<StatsResult> get_stats() const;
  std::string debug_string() const;

  const SharedHandle<livekit_ffi::RtpReceiver>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::RtpReceiver> handle_;
};

}  // namespace tavix::rtc
