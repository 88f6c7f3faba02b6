#include "meeting/identity.hpp"

#include "base/unicode.hpp"
#include "rtc/rtc_engine/rtc_session.hpp"
#include "rtc/rtc_engine/signal_client.hpp"

namespace tavix::meeting {
namespace {

constexpr auto kRenameAnswerLimit = std::chrono::seconds(5);

Task<room_model::RoomResult<>> rename(room_model::Room room, std::string name) {
  using room_model::RoomModelError;
  auto engine = room.engine();
  auto session = engine.session();
  if (!session)
    co_return unexpected(RoomModelError::from_engine(rtc_engine::EngineError::connection("engine is closed")));
  const std::uint32_t id = session->signal_client()->next_request_id();
  livekit::SignalRequest request;
  auto* update = request.mutable_update_metadata();
  update->set_name(std::move(name));
  update->set_metadata(room.local_participant().metadata());
  update->set_request_id(id);
  auto waiter = engine.expect_response(id);
  auto sent = co_await engine.send_request(std::move(request));
  if (!sent) co_return unexpected(RoomModelError::from_engine(sent.error()));
  auto answer = co_await with_timeout(waiter.wait(), kRenameAnswerLimit);
  if (!answer || !*answer) {
    rtc_engine::SignalError timeout;
    timeout.kind = rtc_engine::SignalError::Kind::Timeout;
    timeout.message = "request timeout";
    co_return unexpected(RoomModelError::from_engine(rtc_engine::EngineError::from_signal(timeout)));
  }
  if ((*answer)->reason() != livekit::RequestResponse_Reason_OK)
    co_return unexpected(RoomModelError::request((*answer)->reason(), (*answer)->message()));
  co_return room_model::RoomResult<>{};
}

}  // namespace

std::string display_name_or_guest(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  return trimmed.empty() ? std::string("Guest") : std::string(trimmed);
}

Task<expected<void, std::string>> set_display_name(const MeetingApp& app, SessionState& session, std::string name) {
  auto current = session.current_room();
  if (!current) co_return expected<void, std::string>{};
  const std::string display = display_name_or_guest(name);
  auto renamed = co_await rename(current->room, display);
  if (!renamed) co_return unexpected("set_name failed: " + renamed.error().display());
  if (current->participants && app.events)
    presence::presence_locked_update(*app.events, *current->participants, current->name, display);
  co_return expected<void, std::string>{};
}

Task<void> publish_identity_colour(publisher::SourceMetadata& metadata, const publisher::MetadataSender& send,
                                   std::optional<std::uint8_t> index) {
  if (index && *index >= kPaletteSize) index.reset();
  co_await metadata.publish_identity_palette(send, index);
}

}  // namespace tavix::meeting
