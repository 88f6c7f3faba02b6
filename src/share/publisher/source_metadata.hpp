#pragma once
// The local participant's metadata document: one JSON object that tells the
// other participants, for each window this participant shares, its title,
// scale, address, colour profile, kind, share instance, region geometry,
// control mode and remote-control permission, plus the order of the shared
// windows, the identity colour and the plug-ins' state.
//
// The document is always rebuilt whole from `SourceMetadataState` and sent
// whole. Every writer follows the same steps: lock the state, change it,
// encode it under the lock, unlock, send with `set_metadata`, and on failure
// log the writer's line and keep the change (the next send carries it). The
// document is never sent while the lock is held.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/room/room.hpp"
#include "share/publisher/color_profile.hpp"
#include "share/publisher/share_control_mode.hpp"
#include "share/publisher/share_kind.hpp"

namespace tavix::capture {
class TargetCatalog;
}

namespace tavix::publisher {

// The texts of the document; none for a value outside its enumeration (a
// byte read from elsewhere), which leaves the whole profile out.
std::optional<std::string_view> transfer_name(TransferFunction value);
std::optional<std::string_view> matrix_name(MatrixCoefficients value);
std::optional<std::string_view> range_name(PixelRange value);
std::optional<std::string_view> primaries_name(ColorPrimaries value);

// What a sharer shares: written "window", "display" and "display_region".
std::string_view share_kind_name(ShareKind kind);

// A shared display region, in the units of its selector's frame (root
// pixels on X11).
struct SourceRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double displayLocalX = 0;
  double displayLocalY = 0;
  double displayLocalWidth = 0;
  double displayLocalHeight = 0;
  double scale = 1.0;
  std::uint64_t generation = 0;
  std::uint32_t displayId = 0;
  std::uint32_t physicalWidth = 0;  // the region's capture canvas, pixels
  std::uint32_t physicalHeight = 0;
  friend bool operator==(const SourceRegion&, const SourceRegion&) = default;
};

// Keyed by the share's capture-target token.
struct SourceMetadataState {
  std::vector<std::uint32_t> z_order;  // the meeting core's order
  std::map<std::uint32_t, std::string> titles;
  std::map<std::uint32_t, std::string> source_names;  // kept beside the titles, never sent
  std::map<std::uint32_t, double> scales;
  std::map<std::uint32_t, std::string> urls;
  std::map<std::uint32_t, ColorProfile> color_profiles;
  std::map<std::uint32_t, ShareKind> kinds;
  std::map<std::uint32_t, std::string> share_instances;
  std::map<std::uint32_t, ShareControlMode> control_modes;
  std::map<std::uint32_t, SourceRegion> regions;
  std::map<std::uint32_t, bool> remote_control;       // true: allowed
  nlohmann::json plugins = nlohmann::json::object();  // plug-in id -> state entry
  std::optional<std::uint8_t> identity_palette_index;
};

// The map setters: each inserts or replaces a window's entry and returns the
// previous value.
std::optional<std::string> set_text(std::map<std::uint32_t, std::string>& map, std::uint32_t window_id,
                                    std::string value);
std::optional<double> set_scale(std::map<std::uint32_t, double>& map, std::uint32_t window_id, double value);
std::optional<SourceRegion> set_region(std::map<std::uint32_t, SourceRegion>& map, std::uint32_t window_id,
                                       const SourceRegion& value);
std::optional<ColorProfile> set_color_profile(std::map<std::uint32_t, ColorProfile>& map, std::uint32_t window_id,
                                              const ColorProfile& value);

// The document text, compact, every object's keys in ascending byte order.
// Never fails: an entry that cannot be encoded is left out.
std::string encode_source_metadata(const SourceMetadataState& state);

// The geometry of a region share from its selector's catalog record; none
// without a record, a display placement or a crop.
std::optional<SourceRegion> resolve_region_geometry(std::uint32_t window_id, const capture::TargetCatalog& catalog);
std::optional<SourceRegion> resolve_region_geometry(std::uint32_t window_id);

// What a share writes for its window at start and whenever one of them
// changes. A URL that is not http or https is removed; so are an absent
// region and an absent share instance.
struct ShareEntries {
  std::string title;
  double scale = 1.0;
  std::optional<std::string> url;
  ColorProfile color_profile;
  ShareKind kind = ShareKind::window;
  std::optional<SourceRegion> region;  // kept only for `display_region`
  std::optional<std::string> share_instance;
};

// Where the document goes: the room's `LocalParticipant::set_metadata`, or
// a fake in tests. Answers the error text on failure.
using MetadataSender = std::function<Task<Result<void>>(std::string document)>;
MetadataSender room_metadata_sender(room::LocalParticipant participant);

// The local metadata of one joined room: the state behind its one lock.
// Writers may run at the same time on any worker. Each document is a whole
// state and the server keeps the last one it gets, so one send is in flight
// at a time: a writer that finds a send running leaves its change to it, and
// that send goes round again with the newest state. Two sends racing each
// other could otherwise let an older document land last and undo a newer
// change (a plug-in's advert lost to a window-order update).
class SourceMetadata {
 public:
  // Locks, applies `change`, encodes, unlocks; answers the document.
  std::string update(const std::function<void(SourceMetadataState&)>& change);
  SourceMetadataState snapshot() const;

  // Sends the current state through `send`, unless a send is already in
  // flight, which then sends it after its own (answering success here).
  Task<Result<void>> send_current(const MetadataSender& send);

  // Each of the writers below changes the state, sends the document and,
  // when the send fails, logs its own WARN line; none fails itself.
  // Join: the palette index chosen for this room (no shares yet).
  Task<void> publish_identity_palette(const MetadataSender& send, std::optional<std::uint8_t> index);
  // Share start and the per-share metadata task.
  Task<void> publish_share_entries(const MetadataSender& send, std::uint32_t window_id, ShareEntries entries);
  // Share stop: the window leaves every per-window table, its control mode
  // and remote-control flag included, so viewers keep no stale state.
  Task<void> clear_share(const MetadataSender& send, std::uint32_t window_id);
  Task<void> publish_control_mode(const MetadataSender& send, std::uint32_t window_id, ShareControlMode mode);
  Task<void> publish_remote_control_permission(const MetadataSender& send, std::uint32_t window_id, bool allowed);
  // The meeting core's order of the shared windows.
  Task<void> publish_z_order(const MetadataSender& send, std::vector<std::uint32_t> z_order);

 private:
  mutable std::mutex mutex_;
  SourceMetadataState state_;
  bool sending_ = false;  // a send_current is between its first send and its last
  bool stale_ = false;    // the state changed while that send was out
};

// Removes a window from the ten per-window tables (not from the z-order,
// which the meeting core keeps).
void remove_window(SourceMetadataState& state, std::uint32_t window_id);
// Applies a share's entries to its window, with the removal rules above.
void apply_share_entries(SourceMetadataState& state, std::uint32_t window_id, const ShareEntries& entries);

}  // namespace tavix::publisher
