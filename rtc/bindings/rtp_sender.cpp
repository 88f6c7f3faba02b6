/*
 * Carries calls on senders and receivers to the native objects behind their handles and turns the
 * answers into the bindings' records, tracks and errors. A parameter write checks the scalability
 * modes, converts the record and maps a failure text to an RtcError. Statistics take a longer
 * path: a coroutine makes a one-result channel, gives its sending end to the engine inside a boxed
 * context, and waits on the other end until a callback on the signalling thread delivers the
 * report.
 */
#include "rtc/bindings/rtp_sender.hpp"

#include <algorithm>
#include <climits>

#include "rtc/bindings/completion.hpp"
#include "rtc/bindings/rtp_receiver.hpp"
#include "rtc/bindings/stats_delivery.hpp"

namespace tavix::rtc {

namespace {

using SenderBox = ResultBox<livekit_ffi::SenderContext, StatsResult>;
using ReceiverBox = ResultBox<livekit_ffi::ReceiverContext, StatsResult>;

// Entry points; they run on the engine's signalling thread.
void on_sender_stats(std::unique_ptr<livekit_ffi::SenderContext> context, StatsReport report,
                     std::vector<StatsFault> faults) {
  // Gets back the box that sender_stats passed as the context, so the result type named here must
  // match the one in SenderBox. The reference points into that box, and the delivery has to happen
  // while the box is alive.
  auto& box = open_box<StatsResult>(context, "rtc_bridge::rtp_sender::get_stats::on_stats");
  deliver_stats(box.sender, "sender statistics", std::move(report), faults);
}

// A separate entry point is needed because the receiver hands back a ReceiverContext; the box must
// be the one made in receiver_stats.
void on_receiver_stats(std::unique_ptr<livekit_ffi::ReceiverContext> context, StatsReport report,
                       std::vector<StatsFault> faults) {
  auto& box = open_box<StatsResult>(context, "rtc_bridge::rtp_receiver::get_stats::on_stats");
  deliver_stats(box.sender, "receiver statistics", std::move(report), faults);
}

// An empty receive means that the sending end went away without a result, and it becomes an error
// the caller can handle. The channel pointer is taken by value so that the coroutine keeps the
// channel alive while it is suspended.
Task<StatsResult> await_stats(std::shared_ptr<BoundedChannel<StatsResult>> channel) {
  auto result = co_await channel->receive();
  if (!result) co_return tavix::unexpected(RtcError{RtcErrorType::Internal, "get_stats cancelled"});
  co_return std::move(*result);
}

std::optional<MediaStreamTrack> wrap_optional_track(std::shared_ptr<livekit_ffi::MediaStreamTrack> track) {
  // A null native track means that there is no track, so it must not end up inside a handle.
  if (!track) return std::nullopt;
  return MediaStreamTrack::from_native(SharedHandle<livekit_ffi::MediaStreamTrack>(std::move(track)));
}

}  // namespace

std::string_view video_encoder_backend_text(VideoEncoderBackend backend) {
  return livekit_ffi::video_encoder_backend_name(backend);
}

bool is_known_scalability_mode(std::string_view mode) {
  return livekit_ffi::is_valid_scalability_mode(std::string(mode));
}

RtpParameters RtpSender::parameters() const { return rtp_parameters_from_bridge(handle_.deref().get_parameters()); }

namespace {
// Reports the first encoding whose mode is unknown, or none when all pass. An encoding without a
// mode is accepted. Both write paths call this before the converted record goes to the engine.
std::optional<RtcError> unknown_scalability_mode(const RtpParameters& parameters) {
  for (const auto& encoding : parameters.encodings)
    if (encoding.scalability_mode && !is_known_scalability_mode(*encoding.scalability_mode))
      return RtcError{RtcErrorType::Internal, "unsupported scalability mode: " + *encoding.scalability_mode};
  return std::nullopt;
}
}  // namespace

tavix::expected<void, RtcError> RtpSender::set_parameters(const RtpParameters& parameters) {
  if (auto refused = unknown_scalability_mode(parameters)) return tavix::unexpected(std::move(*refused));
  auto applied = handle_.deref().set_parameters(rtp_parameters_to_bridge(parameters));
  if (!applied) return tavix::unexpected(rtc_error_from_failure(applied.error()));
  return {};
}

tavix::expected<void, RtcError> RtpSender::update_parameters(const std::function<bool(RtpParameters&)>& change) {
  // Carries the mode error out of the lambda, which can only answer with a bool. Each run that
  // reaches the check assigns it again, so a repeated run does not keep an older result.
  std::optional<RtcError> refused;
  auto applied = handle_.deref().update_parameters([&](livekit_ffi::RtpParameters& bridged) {
    auto parameters = rtp_parameters_from_bridge(bridged);
    // `change` edits a converted copy, so when it declines, the engine's record is still
    // untouched.
    if (!change(parameters)) return false;
    refused = unknown_scalability_mode(parameters);
    if (refused) return false;
    bridged = rtp_parameters_to_bridge(parameters);
    return true;
  });
  // Tested before `applied`, because a refused mode looks to the native call just like a `change`
  // that chose to write nothing.
  if (refused) return tavix::unexpected(std::move(*refused));
  if (!applied) return tavix::unexpected(rtc_error_from_failure(applied.error()));
  return {};
}

bool RtpSender::simulcast_refused() const { return handle_.deref().simulcast_refused(); }

tavix::expected<void, RtcError> RtpSender::restart_send_estimate(std::uint32_t bps) {
  // The cap is applied while the value is still unsigned: 3000000000 becomes 2147483647, where a
  // plain cast would give a negative rate.
  const auto clamped = static_cast<int32_t>(std::min<std::uint32_t>(bps, INT32_MAX));
  auto restarted = handle_.deref().restart_send_estimate(clamped);
  if (!restarted) return tavix::unexpected(rtc_error_from_failure(restarted.error()));
  return {};
}

tavix::expected<void, RtcError> RtpSender::set_degradation_preference(DegradationPreference preference) {
  // Going through update_parameters takes the rest of the record from a fresh read and covers a
  // competing read or write. The lambda only assigns, so running it more than once gives the same
  // result.
  return update_parameters([&](RtpParameters& parameters) {
    parameters.degradation_preference = preference;
    return true;
  });
}

void RtpSender::set_video_encoder_backend(VideoEncoderBackend backend) {
  handle_.deref().set_video_encoder_backend(backend);
}

std::optional<MediaStreamTrack> RtpSender::track() const { return wrap_optional_track(handle_.deref().track()); }

namespace {
// The awaitable starts lazily: it holds its own handle, so the wrapper that
// asked may be gone by then.
Task<StatsResult> sender_stats(std::shared_ptr<livekit_ffi::RtpSender> sender) {
  // The channel exists before the request goes out, since the callback runs on another thread and
  // may deliver before the wait below begins.
  auto one = make_one_result<StatsResult>(co_await asio::this_coro::executor);
  sender->get_stats(std::make_unique<SenderBox>(std::move(one.sender)), &on_sender_stats);
  co_return co_await await_stats(one.channel);
}

Task<StatsResult> receiver_stats(std::shared_ptr<livekit_ffi::RtpReceiver> receiver) {
  auto one = make_one_result<StatsResult>(co_await asio::this_coro::executor);
  receiver->get_stats(std::make_unique<ReceiverBox>(std::move(one.sender)), &on_receiver_stats);
  co_return co_await await_stats(one.channel);
}
}  // namespace

Task<StatsResult> RtpSender::get_stats() const {
  // Called for its effect alone, at the time of the call; the coroutine body runs only once the
  // task is awaited.
  handle_.deref();
  return sender_stats(handle_.shared());
}

// Reads the parameters from the engine, and each such read starts a new transaction. Building this
// text between a read and its set_parameters therefore ends the chance of that write.
std::string RtpSender::debug_string() const { return "RtpSender { cname: \"" + parameters().rtcp.cname + "\" }"; }

RtpParameters RtpReceiver::parameters() const { return rtp_parameters_from_bridge(handle_.deref().get_parameters()); }

std::optional<MediaStreamTrack> RtpReceiver::track() const { return wrap_optional_track(handle_.deref().track()); }

std::vector<MediaStream> RtpReceiver::streams() const { return wrap_streams(handle_.deref().streams()); }

Task<StatsResult> RtpReceiver::get_stats() const {
  handle_.deref();
  return receiver_stats(handle_.shared());
}

std::string RtpReceiver::debug_string() const {
  // One result serves both the test and the text, so a track that goes away in between cannot
  // leave an empty optional to be dereferenced.
  auto current = track();
  return "RtpReceiver { track: " + (current ? "Some(" + current->debug_string() + ")" : std::string("None")) +
         ", cname: \"" + parameters().rtcp.cname + "\" }";
}

}  // namespace tavix::rtc
