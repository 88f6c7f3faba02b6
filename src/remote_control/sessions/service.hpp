#pragma once
// Remote control as one process-wide service over the meeting's session:
// the consent desk, revocation, the resolver and the replay shards, the
// status lanes, and one receiver with its dispatcher and admission per
// joined room. It answers the stages' questions from the session state
// (the joined room, its participants, the policy, the shares), shows
// statuses and prompts to the pages, and publishes into the room.
//
// Injection itself goes through `Injection`; without one, every replay
// fails with "remote input is not available on this host".

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "remote_control/sessions/admission.hpp"
#include "remote_control/sessions/consent.hpp"
#include "remote_control/sessions/dispatch.hpp"
#include "remote_control/sessions/publish.hpp"
#include "remote_control/sessions/remote_clipboard.hpp"
#include "remote_control/sessions/replay.hpp"
#include "remote_control/sessions/resolver.hpp"
#include "remote_control/sessions/revocation.hpp"
#include "remote_control/sessions/service_life.hpp"
#include "remote_control/sessions/status.hpp"
#include "session/state/session_state.hpp"
#include "shell/ui_events.hpp"

namespace tavix::remote_control::sessions {

inline constexpr std::chrono::milliseconds kStreamGapHold{60};

struct RoomContext {
  std::shared_ptr<room::RoomView> view;
  std::string identity;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t join_generation = 0;
};

// The platform's injection, when the host has one.
struct Injection {
  std::function<InjectionResult(const ReplayJob& job, const std::atomic<bool>& cancelled)> inject;
  std::function<void(const RevokeScope& scope)> release;
  std::function<bool()> input_desktop_is_default;
  // A share ended: the windows its keys went to are forgotten.
  std::function<void(std::uint32_t window_id)> forget_window;
};

// What the host offers a controller of the target as the kind names it,
// in the order it is announced: pointer, wheel, keys and text for a window
// that the registry still names, or for a display (a region's window counts
// as one once the target catalog has its frame); nothing for a stale token
// or a target of the other kind.
std::vector<RemoteControlCapability> host_capabilities(std::uint32_t window_id, RemoteControlTargetKind kind,
                                                       const capture::CaptureTargetRegistry& registry,
                                                       const capture::TargetCatalog& catalog);
// With the process's registry and catalog.
std::vector<RemoteControlCapability> host_capabilities(std::uint32_t window_id, RemoteControlTargetKind kind);

class Service final : public ConsentHost,
                      public RevocationHost,
                      public DispatchHost,
                      public AdmissionHost,
                      public ResolveHost,
                      public ReplayHost {
 public:
  // `replay` sets the shards' injection deadline and idle life (tests on a
  // loaded machine give injection more time).
  Service(std::shared_ptr<session::SessionState> session, shell::UiEvents& events, Runtime& runtime,
          RemoteControlCore& core, Clocks& clocks, Injection injection = {}, ReplayShards::Options replay = {});
  ~Service() override;

  // The process's service, once the app installed it.
  static std::shared_ptr<Service> current();
  static void install(std::shared_ptr<Service> service);

  // A joined room: its receiver replaces the previous room's.
  void start_receiver(RoomContext room);
  // The 250 ms housekeeping: time-outs, departures, held input past its
  // time to live, the latency telemetry's tick and sweep, and every 30 s the
  // replay summary.
  void tick();
  // Takes the replay shards' stats and logs their summary; gives the line,
  // none when no job ran since the last one.
  std::optional<std::string> summary_log();

  // The sharer's commands and the meeting's hooks.
  bool answer_consent(std::uint32_t window_id, const std::string& controller, bool approve);
  bool answer_escalation(std::uint32_t window_id, const std::string& controller);
  // The prompts still open, with the time each has left: a consent panel
  // whose page was reloaded shows them again.
  std::vector<ControlConsentRequest> open_consent_prompts();
  void revoke_command(std::uint32_t window_id, const std::string& controller);
  void revoke_all();
  void revoke_window(std::uint32_t window_id, std::string_view reason);
  // The share stop: the injector's keyboard targets of the window go, so a
  // key for a later share under the same id never reaches the old window.
  void forget_key_targets(std::uint32_t window_id);

  ConsentDesk& desk() { return desk_; }
  RemoteControlCore& core() { return core_; }
  Resolver& resolver() { return resolver_; }
  ReplayShards& shards() { return shards_; }
  // Everything queued has been resolved and replayed.
  bool idle() const { return resolver_.idle() && shards_.idle(); }
  // Room events the current room's receiver is done with: a test knows
  // that what it pushed was dispatched.
  std::uint64_t events_handled() const;
  RefusalLog& refusals() { return refusals_; }

  // ConsentHost
  std::optional<std::string> local_identity() override;
  bool is_remote_participant(std::string_view identity) override;
  std::optional<std::string> participant_session(std::string_view identity) override;
  RemoteControlPolicy policy() override;
  bool share_remote_control_allowed(std::uint32_t window_id) override;
  ShareControlMode window_control_mode(std::uint32_t window_id) override;
  std::string participant_display_name(std::string_view identity) override;
  std::optional<std::string> shared_window_title(std::uint32_t window_id) override;
  bool input_desktop_is_default() override;
  void send_status(const RemoteControlStatusEvent& event, bool force) override;
  void consent_requested(const ControlConsentRequest& request) override;
  void revoke_window_controller(std::uint32_t window_id, std::string_view controller) override;
  std::string window_codec_name() override;
  // RevocationHost
  void publish_status(const RemoteControlStatusEvent& event) override;
  void emit_local_status(const RemoteControlStatusEvent& event) override;
  void queue_releases(std::vector<ReplayJob> jobs) override;
  void release_injected_input(const RevokeScope& scope) override;
  void forget_clipboard(const RevokeScope& scope) override;
  void forget_controller_operations(const RevokeScope& scope) override;
  void forget_share_targets(const RevokeScope& scope) override;
  // DispatchHost
  bool window_is_shared(std::uint32_t window_id) override;
  std::optional<std::string> check_request(const RemoteControlMessage& request) override;
  void handle_input(const RemoteControlMessage& input, MonoTime arrival) override;
  void handle_input_bundle(const std::string& sender, const InputBundle& bundle) override;
  void handle_copy_request(const std::string& sender, const RemoteClipboardCopyRequest& request) override;
  bool is_remote_window_shown(std::uint32_t window_id, std::string_view owner) override;
  bool record_active_status(const RemoteControlMessage& status) override;
  void set_control_overlay(std::uint32_t window_id, std::string_view owner, bool active) override;
  bool match_result(const RemoteControlMessage& result) override;
  void forget_clipboard_grant(std::uint32_t window_id, std::string_view owner) override;
  void send_status(const RemoteControlStatusEvent& event) override { send_status(event, false); }
  bool answer_refusal(std::uint32_t window_id, std::string_view sender) override;
  void send_refusal_status(const RemoteControlStatusEvent& event) override;
  void send_repeated_status(const RemoteControlStatusEvent& event) override;
  // AdmissionHost
  bool control_enabled(std::uint32_t window_id) override;
  void publish_failure_notice(const RemoteControlMessage& input, const RemoteControlStatusEvent& event) override;
  void publish_result(const RemoteControlMessage& result) override;
  void enqueue_resolve(const RemoteControlMessage& input, std::optional<AdmissionEnvelope> envelope,
                       MonoTime arrival) override;
  // ResolveHost
  bool session_available() override { return true; }
  ShareTargetAnswer visible_share_target(std::uint32_t window_id) override;
  bool is_display_share(std::uint32_t window_id) override;
  std::optional<std::uint32_t> owner_pid(std::uint32_t window_id) override;
  void release_window_keys(std::uint32_t window_id) override;
  void publish_activity(std::uint32_t window_id, const std::string& controller, double x, double y,
                        std::string_view activity) override;
  void dispatch_to_replay_shard(ReplayJob job, std::optional<std::string> reply_identity) override;
  // ReplayHost
  InjectionResult inject(const ReplayJob& job, const std::atomic<bool>& cancelled) override;
  void status_for_failure(const RemoteControlMessage& input, std::string_view error) override;

  // A byte stream opened on the clipboard topic: its header is checked
  // against the sender's grant (a paste) or our pending copy (a copy
  // response) before anything is read, one stream per sender at a time.
  void handle_clipboard_stream(const std::string& sender, room::ByteStreamReader reader);
  // Clipboard streams being read now, by sender.
  std::size_t clipboard_streams() const;
  // This service's own clipboard instead of the process's (a test with two
  // participants in one process, each on an X server of its own).
  void set_clipboard_access(ClipboardAccess access);

 private:
  struct Room {
    RoomContext context;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<Admission> admission;
  };
  std::optional<Room> room() const;
  std::optional<session::ShareEntry> share(std::uint32_t window_id);
  // What this host offers on the target, over the session's registry.
  std::vector<RemoteControlCapability> capabilities(std::uint32_t window_id, RemoteControlTargetKind kind);
  void emit_status_event(const RemoteControlStatusEvent& event, std::string_view lane, bool loud = true);
  // Shows and sends a status; without `loud` its lines are DEBUG (the
  // refusal log counts them).
  void publish(const RemoteControlStatusEvent& event, bool loud);
  void housekeeping();
  // Under `bundle_delivery_mutex_`: logs, releases what a gap may have left
  // pressed, hands the ready inputs to the dispatcher in stream order and
  // arms the gap timer.
  void deliver_bundle_inputs(const std::string& sender, std::uint32_t window_id,
                             remote_control::protocol::StreamDelivery delivery);
  void arm_gap_timer(const std::string& sender, std::uint32_t window_id);
  static Task<void> gap_timer(std::shared_ptr<ServiceLife> life, std::string sender, std::uint32_t window_id);
  void run_gap_check(const std::string& sender, std::uint32_t window_id);

  // The remote clipboard (service_clipboard.cpp).
  struct CopyJob;
  static Task<void> clipboard_stream_task(std::shared_ptr<ClipboardLife> life, std::string sender,
                                          ClipboardStreamAttributes attributes, room::ByteStreamReader reader,
                                          RoomContext room);
  static Task<void> copy_response_task(std::shared_ptr<ClipboardLife> life, std::shared_ptr<CopyJob> job);
  // On a blocking thread: the shortcut's checks, the clipboard and the
  // replay; each drops silently on the first failing step.
  void apply_remote_paste(const std::string& sender, const ClipboardStreamAttributes& attributes,
                          const std::string& text);
  void run_copy_job(CopyJob& job);
  void apply_copy_response(const std::string& sender, const ClipboardStreamAttributes& attributes,
                           const std::string& text);
  // The Ctrl+C or Ctrl+V the controller's grant stands behind, as key
  // messages for the injection.
  std::optional<RemoteControlMessage> clipboard_shortcut(const std::string& controller, std::uint32_t window_id,
                                                         const std::string& grant_token, bool paste);
  bool replay_shortcut(const RemoteControlMessage& down);
  ClipboardAccess clipboard() const;

  std::shared_ptr<session::SessionState> session_;
  shell::UiEvents& events_;
  Runtime& runtime_;
  RemoteControlCore& core_;
  Clocks& clocks_;
  Injection injection_;
  FailureNoticeThrottle throttle_;
  RefusalLog refusals_{clocks_};
  ConsentDesk desk_;
  Revocations revocations_;
  StatusLanes lanes_;
  Resolver resolver_;
  ReplayShards shards_;

  mutable std::mutex room_mutex_;
  std::optional<Room> room_;

  // Bundles and gap checks deliver one at a time, so inputs reach the
  // dispatcher in stream order.
  std::mutex bundle_delivery_mutex_;
  // (sender, window) pairs with a gap timer waiting: one each.
  std::mutex gap_timers_mutex_;
  std::set<std::pair<std::string, std::uint32_t>> gap_timers_;
  // What the gap timers hold on to: they run nothing once the service is
  // gone.
  std::shared_ptr<ServiceLife> life_;

  std::atomic<std::uint32_t> summary_ticks_{0};
  mutable std::mutex clipboard_streams_mutex_;
  std::set<std::string> clipboard_streams_;
  std::shared_ptr<ClipboardLife> clipboard_life_ = std::make_shared<ClipboardLife>();
  std::optional<ClipboardAccess> own_clipboard_;  // under clipboard_streams_mutex_

  std::mutex tick_mutex_;
  std::condition_variable tick_cv_;
  bool stopping_ = false;
  std::thread housekeeping_;
};

}  // namespace tavix::remote_control::sessions
