#pragma once
// The camera publication of the joined room: starting it (capture, first
// frame, track, tasks, record), stopping and tearing it down, the frame pump
// with its health report, the capture watch, the background self-heal, and
// the intent and publish-state events the pages follow.
//
// Every start, stop and restart runs under the session's the camera's turn; the
// session mutex is held only for the record's checks and hand-over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "media/camera/camera.hpp"
#include "media/camera/v4l2_capture.hpp"
#include "session/state/session_state.hpp"
#include "share/publisher/camera_track.hpp"

namespace tavix::camera_session {

inline constexpr const char* kCameraSessionTarget = "desktop_lib::camera_session";
inline constexpr std::string_view kNotInRoom = "not in room";
inline constexpr std::string_view kCancelled = "camera start cancelled";

struct Timing {
  std::chrono::milliseconds first_frame_limit{5000};
  std::chrono::milliseconds settle{500};
  std::chrono::milliseconds watch_interval{500};
  std::chrono::milliseconds health_interval{5000};
  std::vector<std::chrono::milliseconds> heal_delays{std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};
  // The self-heal's sleeps; a test records them instead of waiting.
  std::function<Task<void>(std::chrono::milliseconds)> heal_sleep;
  // The settle after the publish; a test holds it open while it leaves.
  std::function<Task<void>(std::chrono::milliseconds)> settle_sleep;
};

// What the camera publication uses of the application. Copies share the
// pointed-to objects, which outlive every task.
struct CameraContext {
  session::SessionState* session = nullptr;
  session::CameraDevicePreferences* preferences = nullptr;  // null: no preferences
  std::function<void(std::string_view, const json::OrderedJson&)> emit;
  Runtime* runtime = nullptr;                 // null: the process runtime
  camera::CaptureBackend* backend = nullptr;  // null: V4L2 on the real devices
  // The cameras a device id is checked against; empty: the V4L2 listing.
  std::function<camera::CameraResult<std::vector<camera::CameraDevice>>()> devices;
  std::shared_ptr<const Timing> timing = std::make_shared<Timing>();

  Runtime& rt() const { return runtime ? *runtime : process_runtime(); }
  camera::CaptureBackend& capture_backend() const;
  camera::CameraResult<std::vector<camera::CameraDevice>> list_devices() const;
};

// The publication's four counters behind one lock live in the sink
// (camera::CameraStats); the record holds the rest.
class CameraPublication final : public session::CameraPublicationRecord {
 public:
  std::unique_ptr<camera::CameraCapture> capture;
  std::shared_ptr<camera::CaptureStatus> status;
  std::shared_ptr<publisher::CameraPushContext> push;
  camera::FrameSink sink;
  NamedThread pump;         // the frame pump and its health tick
  CancellationToken watch;  // the capture watch

  explicit CameraPublication(camera::FrameSink s) : sink(std::move(s)) {}
  ~CameraPublication() override { stop_pump(); }
  // Ends the pump's wait and joins it (after the push in hand, if any).
  void stop_pump();
};

// The stored preferences (empty id and absent format read as none).
std::optional<std::string> preferred_device_id(const CameraContext& context);
std::optional<camera::CameraFormatPreference> preferred_format(const CameraContext& context);
void set_preferred_device_id(const CameraContext& context, std::string_view id);  // empty clears
void set_preferred_format(const CameraContext& context, std::optional<camera::CameraFormatPreference> format);

// The start sequence; the bool is the capture's default fallback (false for
// the already-publishing no-op). Errors: "camera start cancelled", "not in
// room", the capture's texts, the publisher's.
Task<Result<bool>> start_camera_publish(CameraContext context, std::optional<std::string> device_id,
                                        std::optional<camera::CameraFormatPreference> format);
// Takes the publication out and tears it down; always announces the intent.
Task<void> stop_camera_publish(CameraContext context);
// The camera step of a room's close and of its loss, which have cleared the
// intent already: waits for a start in flight (it sees the new generation
// and tears its own track down), then stops, so the pages hear the cleared
// intent. `join` is the close's turn, held throughout.
Task<void> stop_camera_for_close(CameraContext context, const session::Turn& join);
Task<void> unpublish_camera(CameraContext context, std::shared_ptr<CameraPublication> publication, bool stop_watch);
Task<void> release_capture(CameraContext context, std::unique_ptr<camera::CameraCapture> capture);

Task<std::shared_ptr<CameraPublication>> take_publication_if(session::SessionState& session,
                                                             std::shared_ptr<camera::CaptureStatus> status);
bool camera_published(session::SessionState& session);

// The health tick's rules.
std::string_view cadence_of(double fps);
std::string_view backpressure_of(std::uint64_t losses);
struct HealthReport {
  std::string line;                        // the log line's text
  std::optional<json::OrderedJson> event;  // "camera-health" when reported
};
HealthReport health_tick(const camera::CameraStats& now, const camera::CameraStats& before, double elapsed_seconds);

// The per-publication work: the pump runs on its own thread
// ("tavix-camera-pump"), waking for each frame and for each health tick.
void run_frame_pump(const Timing& timing, camera::FrameSink sink, std::shared_ptr<publisher::CameraPushContext> push);
// Ends on a room change, on its own teardown, or when `token` is cancelled.
Task<void> run_capture_watch(CameraContext context, std::uint64_t generation,
                             std::shared_ptr<camera::CaptureStatus> status, CancellationToken token);
// At most one loop at a time; retries after 2 s and 4 s, then gives up.
Task<void> run_self_heal(CameraContext context);

void emit_camera_intent(const CameraContext& context, bool intended);
void emit_publish_state(const CameraContext& context, bool publishing, std::optional<std::string> error);

}  // namespace tavix::camera_session
