#pragma once
// The source metadata of a running window share: when the shared window is
// a browser's, the page address shown in its address bar joins the window's
// entries in the participant metadata, and follows the page as the user
// navigates. The share start registers the entries without an address; this
// task reads the address once a second and republishes the entries whenever
// it changes.
//
// Both reads block (accessibility round trips) and run on the runtime's
// blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/runtime.hpp"
#include "meeting/meeting.hpp"
#include "meeting/share_hooks.hpp"
#include "session/room_connection/room_connection.hpp"
#include "share/capture/capture_target.hpp"
#include "share/publisher/source_metadata.hpp"

namespace tavix::meeting {

struct ShareSourceMetadataInputs {
  std::uint32_t window_id = 0;
  std::string title;              // as the share start registered it
  std::string share_instance_id;  // likewise; empty: none
  capture::CaptureTarget target;  // the resolved target: X window and owner pid
  Generation generation;
  std::uint64_t start_generation = 0;
  std::shared_ptr<room_connection::RoomConnection> connection;
};

// What the task reads and where it writes; the defaults are the real ones.
struct ShareSourceMetadataPorts {
  std::function<bool(std::uint32_t process_id)> is_browser;                                            // blocking
  std::function<std::optional<std::string>(std::uint64_t window, std::uint32_t process_id)> read_url;  // blocking
  publisher::SourceMetadata* metadata = nullptr;  // the connection's when null
  publisher::MetadataSender send;                 // the connection's room when empty
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
};

// The task: ends at once for a display, after the check for a window of any
// other program than a supported browser, on the first tick that finds the
// room generation moved, or when `abort` is cancelled.
Task<void> publish_source_metadata_task(Runtime& runtime, ShareSourceMetadataInputs inputs,
                                        ShareSourceMetadataPorts ports, CancellationToken abort);

// Starts the task of a window share on the app's runtime with the real
// reader and the share's room; the share stop cancels `args.cancel`.
void spawn_share_source_metadata(SourceMetadataTaskArgs args);

}  // namespace tavix::meeting
