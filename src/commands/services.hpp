#pragma once
// What the command layer and the set-up hook use of the other subsystems,
// as interfaces those subsystems implement. A service that is not built yet
// is a null pointer: the caller skips it (and says so at debug level), and
// its commands are left out of the dispatcher, so pages get the
// unknown-command answer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/runtime.hpp"
#include "meeting/meeting.hpp"
#include "session/state/session_state.hpp"
#include "shell/managed_state.hpp"
#include "shell/shell.hpp"

namespace tavix::services {

// Meeting core and sessions.
class Meeting {
 public:
  virtual ~Meeting() = default;
  virtual void load_share_preferences(const std::filesystem::path& dir) = 0;
  // Takes the room lock and closes the joined room, if any ("leave_room").
  virtual Task<void> leave_room(shell::Shell& shell, session::SessionState& session) = 0;
};

// Logging, crash reports and analytics.
class Analytics {
 public:
  virtual ~Analytics() = default;
  virtual void init_anonymous_id(const std::filesystem::path& dir) = 0;
  // Quit's wait for queued usage events: at most 2 s in 20 ms steps while
  // the user allows sending; none (with a line saying how many are dropped)
  // while the choice was never made.
  virtual Task<void> drain_for_quit() = 0;
};

// Backend services, rooms and presence.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void init_server_settings(const std::filesystem::path& dir) = 0;
  // Loads the remembered rooms and hands the `RoomsState` to the shell.
  virtual void load_rooms(const std::filesystem::path& dir, shell::ManagedState& state) = 0;
};

class Plugins {
 public:
  virtual ~Plugins() = default;
  virtual void load_store(const std::filesystem::path& dir) = 0;
};

class AiChat {
 public:
  virtual ~AiChat() = default;
  virtual void load_settings(const std::filesystem::path& dir) = 0;
  // False when the panel window could not be made.
  virtual bool create_panel_window(shell::Shell& shell) = 0;
};

// Pointers, drawing and overlays.
class Overlays {
 public:
  virtual ~Overlays() = default;
  virtual void create_hover_tab_window(shell::Shell& shell) = 0;
  virtual void start_tracker(shell::Shell& shell) = 0;
  virtual void start_telepointer_thread(shell::Shell& shell) = 0;
};

// Remote-control sessions and consent.
class Consent {
 public:
  virtual ~Consent() = default;
  virtual void create_panel(shell::Shell& shell) = 0;
};

struct Services {
  std::shared_ptr<Meeting> meeting;
  // The meeting core's view of the application for one call: the shell's
  // events and runtime, the backend and the per-room services' calls. Empty:
  // the shell's events and runtime only.
  std::function<meeting::MeetingApp(shell::Shell&)> meeting_app;
  std::shared_ptr<Analytics> analytics;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Plugins> plugins;
  std::shared_ptr<AiChat> ai_chat;
  std::shared_ptr<Overlays> overlays;
  std::shared_ptr<Consent> consent;
};

}  // namespace tavix::services
