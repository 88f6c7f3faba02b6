#include "meeting/identity.hpp"

#include "base/unicode.hpp"
#include "rtc/room/room_session.hpp"

namespace tavix::meeting {
namespace {

Task<room::RoomResult<>> rename(room::Room room, std::string name) {
  // Through the room, which asks for it again after a restart of the connection.
  auto local = room.local_participant();
  std::string metadata = local.metadata();
  // Named before the wait: this compiler destroys a temporary made inside a
  // co_await expression twice.
  auto renaming = room::update_local_identity(local.inner(), std::move(name), std::move(metadata));
  co_return co_await std::move(renaming);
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
