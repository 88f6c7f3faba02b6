#pragma once
// Recovering a window share whose encoder has wedged: the publisher's
// encoder-health monitor calls the share's callback with step 0 ("recreate
// the encoder": republish with the normal encoder choice) and later step 1
// ("fall back to the software H.264 encoder": republish with the software
// backend forced). A recovery publishes a replacement track under the same
// name and swaps it into the share's publication cell, then unpublishes the
// old one; capture, the frame pump, the share entry and the participant
// metadata stay as they are.
//
// The cell's generation makes older callbacks stale: the share start's
// callback has generation 0, a recovery's replacement gets step + 1, and a
// callback whose generation differs from its cell's is skipped. A share
// stopped, or stopped and started again (a new instance id), meanwhile
// makes the recovery superseded: the replacement is unpublished instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "meeting/meeting.hpp"
#include "meeting/share_hooks.hpp"
#include "share/publisher/encoder_health.hpp"
#include "share/publisher/publication.hpp"

namespace tavix::meeting {

// The step's label in the log lines.
std::string_view wedge_step_label(std::uint32_t step);

// What a recovery calls; the defaults are the publisher's.
struct WedgeRecoveryPorts {
  std::function<Task<Result<publisher::PublishedVideo>>(room::Room, publisher::WindowShareRequest)> publish;
  // Starts the replacement's background tasks with its callback.
  std::function<void(const publisher::PublishedVideo&, publisher::WedgedEncoderRecovery)> start_tasks;
  std::function<Task<tavix::expected<void, publisher::RecoveryUnpublishError>>(const publisher::PublishedVideo&,
                                                                               std::chrono::steady_clock::duration)>
      unpublish;
  std::chrono::steady_clock::duration attempt_limit = std::chrono::seconds(4);
  std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(500);
  int attempts = 3;
};

struct WedgeRecoveryRequest {
  std::uint32_t window_id = 0;
  std::string share_instance_id;
  std::uint32_t callback_generation = 0;
  std::uint32_t step = 0;
};

enum class WedgeRecoveryOutcome : std::uint8_t { skipped, publish_failed, replaced, superseded };

// The recovery task; answers how it ended (for tests; the callback drops it).
Task<WedgeRecoveryOutcome> recover_wedged_encoder(std::shared_ptr<const MeetingApp> app,
                                                  std::weak_ptr<SessionState> session, WedgeRecoveryRequest request,
                                                  WedgeRecoveryPorts ports = {});

// The callback handed to the publisher with a publication: each call starts
// a recovery task and returns at once. `steps_taken` is the number of
// steps this share has already been through (the generation), so the
// replacement's monitor goes on with the next step. The callback holds
// the session weakly: a recovery after the session is gone does nothing.
publisher::WedgedEncoderRecovery make_wedged_encoder_callback(WedgedEncoderArgs args, WedgeRecoveryPorts ports = {});

}  // namespace tavix::meeting
