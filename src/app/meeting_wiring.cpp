#include "app/meeting_wiring.hpp"

#include "chat/chat.hpp"
#include "commands/diagnostics_commands.hpp"
#include "diagnostics/room_start.hpp"
#include "meeting/close.hpp"
#include "presence/presence.hpp"

namespace tavix::app {
namespace {

class MeetingService final : public services::Meeting {
 public:
  // Share preferences come with sharing.
  void load_share_preferences(const std::filesystem::path&) override {}
  Task<void> leave_room(shell::Shell& shell, session::SessionState& session) override {
    // Named: this compiler destroys a temporary made inside a co_await
    // expression twice.
    const auto app = meeting_app(shell);
    co_await meeting::leave_room(app, session);
  }
};

}  // namespace

meeting::MeetingApp meeting_app(shell::Shell& shell) {
  meeting::MeetingApp app;
  app.events = &shell;
  app.runtime = &shell.runtime();
  shell::Shell* sh = &shell;
  // Data-channel receivers: chat today; pointers, drawing, plug-ins, remote
  // control and the assistant join here with their issues.
  app.hooks.start_receivers = [sh](const meeting::RoomServiceContext& room) {
    chat::ReceiveContext context;
    context.events = sh;
    context.generation = room.generation;
    context.join_generation = room.join_generation;
    chat::start_for_room(sh->runtime(), *room.view, context);
  };
  app.hooks.start_presence = [sh](const meeting::RoomServiceContext& room) {
    presence::WatchContext context;
    context.events = sh;
    context.room = room.view;
    context.roster = room.participants;
    context.room_name = room.room_name;
    context.generation = room.generation;
    context.join_generation = room.join_generation;
    presence::start_for_room(sh->runtime(), std::move(context), room.identity, room.display_name);
  };
  app.hooks.start_diagnostics = [sh](const meeting::RoomServiceContext& room) {
    diagnostics::start_for_room(diagnostics_commands::diagnostics_app(*sh), room.view, room.room_name, room.server_url,
                                room.identity);
  };
  app.hooks.window_labels = [sh] { return sh->window_labels(); };
  return app;
}

std::shared_ptr<services::Meeting> make_meeting_service() { return std::make_shared<MeetingService>(); }

}  // namespace tavix::app
