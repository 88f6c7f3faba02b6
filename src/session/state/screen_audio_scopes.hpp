#pragma once
// Which window and system audio captures must run. Several shares may want
// audio at once, and two of them may want the same capture: two windows of
// one program share its process, and the system capture covers every other
// program. The registry records the scope each share wants and how many
// shares want each scope, and derives the active set: the system scope
// alone while any share wants it (it already holds every program's sound),
// else every wanted process scope. Each change answers the actions that
// bring the live publications from the old active set to the new one:
// first what left it, then what entered it, each in scope order.
//
// It lives in the joined room's record and is read and changed under the
// session's state mutex.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavix::session {

// A share's audio source: the system's output, or one process.
struct ScreenAudioScope {
  bool system_output = true;
  uint32_t process_id = 0;  // process scopes only; ignored for the system

  static ScreenAudioScope system() { return {true, 0}; }
  static ScreenAudioScope process(uint32_t pid) { return {false, pid}; }

  // The system before every process; processes by id.
  friend bool operator<(const ScreenAudioScope& a, const ScreenAudioScope& b) {
    if (a.system_output != b.system_output) return a.system_output;
    return !a.system_output && a.process_id < b.process_id;
  }
  friend bool operator==(const ScreenAudioScope& a, const ScreenAudioScope& b) {
    return a.system_output == b.system_output && (a.system_output || a.process_id == b.process_id);
  }
};

// "system" or "process" (log lines).
std::string screen_audio_scope_word(const ScreenAudioScope& scope);
// "tavix-window-audio-system" or "tavix-window-audio-process-<pid>" (track
// name, stream name, source label).
std::string screen_audio_scope_label(const ScreenAudioScope& scope);
// "systemOutput" or "process" (the pages).
std::string screen_audio_scope_page_name(const ScreenAudioScope& scope);

struct ScreenAudioAction {
  enum class Kind { Publish, Unpublish };
  Kind kind = Kind::Publish;
  ScreenAudioScope scope;
  friend bool operator==(const ScreenAudioAction&, const ScreenAudioAction&) = default;
};

struct ScreenAudioScopes {
  std::map<uint64_t, ScreenAudioScope> share_scopes;  // share serial -> the scope it wants
  std::map<ScreenAudioScope, uint64_t> scope_refs;    // scope -> shares wanting it (never 0)
};

std::vector<ScreenAudioAction> screen_audio_set_share_scope(ScreenAudioScopes& scopes, uint64_t share,
                                                            ScreenAudioScope scope);
// A share that is not recorded gives no actions.
std::vector<ScreenAudioAction> screen_audio_remove_share(ScreenAudioScopes& scopes, uint64_t share);
std::vector<ScreenAudioAction> screen_audio_scope_actions(const std::vector<ScreenAudioScope>& before,
                                                          const std::vector<ScreenAudioScope>& after);
bool screen_audio_scope_active(const ScreenAudioScopes& scopes, const ScreenAudioScope& scope);
// In scope order.
std::vector<ScreenAudioScope> screen_audio_active_scopes(const ScreenAudioScopes& scopes);

}  // namespace tavix::session
