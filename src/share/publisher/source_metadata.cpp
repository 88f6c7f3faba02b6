/*
 * Keeps the metadata tables of this participant's shares, turns them into one JSON text and hands
 * that text to a sender. Writers go through update, which changes the state and marks it stale
 * under the mutex, then through send_current, where the caller that finds no send running becomes
 * the sender and goes round again if the state changed meanwhile. The encoder is a plain function
 * over the state that leaves out entries it cannot write, so one broken title costs that title and
 * not the document. Region geometry is resolved from the capture catalog by separate functions
 * that touch no shared state.
 */
#include "share/publisher/source_metadata.hpp"

#include <cmath>
#include <utility>

#include "logging/log.hpp"
#include "services/browser_url/browser_url.hpp"
#include "share/capture/region_view.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::publisher {

namespace {

constexpr const char* kTarget = "desktop_lib::transport::publisher";

using nlohmann::json;

// A text nlohmann can write: valid UTF-8. Titles come from other programs'
// window properties, so a broken one is left out instead of failing the
// whole document.
bool encodable(const std::string& text) {
  // A trial dump is the test: nlohmann accepts any bytes when the value is built and throws on
  // invalid UTF-8 only when it is written out.
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::string key(std::uint32_t window_id) { return std::to_string(window_id); }

// Stops at the first unknown field in the order transfer, matrix, range, primaries: a profile with
// a bad matrix and a bad range reports just the matrix. The error text holds the raw number, which
// the encoder logs with the window's id.
Result<json> encode_profile(const ColorProfile& profile) {
  const auto transfer = transfer_name(profile.transfer);
  const auto matrix = matrix_name(profile.matrix);
  const auto range = range_name(profile.range);
  const auto primaries = primaries_name(profile.primaries);
  if (!transfer) return tl::make_unexpected("unknown transfer function " + std::to_string(int(profile.transfer)));
  if (!matrix) return tl::make_unexpected("unknown matrix coefficients " + std::to_string(int(profile.matrix)));
  if (!range) return tl::make_unexpected("unknown pixel range " + std::to_string(int(profile.range)));
  if (!primaries) return tl::make_unexpected("unknown colour primaries " + std::to_string(int(profile.primaries)));
  json out = json::object();
  out["matrix"] = std::string(*matrix);
  out["primaries"] = std::string(*primaries);
  out["range"] = std::string(*range);
  out["transfer"] = std::string(*transfer);
  return out;
}

json encode_region(const SourceRegion& r) {
  json out = json::object();
  out["displayId"] = r.displayId;
  out["displayLocalHeight"] = r.displayLocalHeight;
  out["displayLocalWidth"] = r.displayLocalWidth;
  out["displayLocalX"] = r.displayLocalX;
  out["displayLocalY"] = r.displayLocalY;
  out["generation"] = r.generation;
  out["height"] = r.height;
  out["physicalHeight"] = r.physicalHeight;
  out["physicalWidth"] = r.physicalWidth;
  out["scale"] = r.scale;
  out["width"] = r.width;
  out["x"] = r.x;
  out["y"] = r.y;
  return out;
}

template <class Map, class Value>
std::optional<Value> replace(Map& map, std::uint32_t window_id, Value value) {
  // try_emplace leaves an existing entry alone, so the old value is still there to be exchanged.
  // Setting window 7 to "A" in an empty map answers none; setting it to "B" next stores "B" and
  // answers "A".
  auto [it, inserted] = map.try_emplace(window_id, value);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(value));
}

}  // namespace

std::optional<std::string_view> transfer_name(TransferFunction value) {
  switch (value) {
    case TransferFunction::bt709: return "bt709";
    case TransferFunction::srgb: return "srgb";
  }
  // Reached by a number that is no enumerator. The switch has no default, so compilers that check
  // enum switches can point out a newly added enumerator.
  return std::nullopt;
}

std::optional<std::string_view> matrix_name(MatrixCoefficients value) {
  switch (value) {
    case MatrixCoefficients::bt601: return "bt601";
    case MatrixCoefficients::bt709: return "bt709";
  }
  return std::nullopt;
}

std::optional<std::string_view> range_name(PixelRange value) {
  switch (value) {
    case PixelRange::full: return "full";
    case PixelRange::video: return "video";
  }
  return std::nullopt;
}

std::optional<std::string_view> primaries_name(ColorPrimaries value) {
  switch (value) {
    case ColorPrimaries::bt709: return "bt709";
    case ColorPrimaries::bt601_pal: return "bt601-pal";
    case ColorPrimaries::bt601_ntsc: return "bt601-ntsc";
    case ColorPrimaries::display_p3: return "display-p3";
  }
  return std::nullopt;
}

std::string_view share_kind_name(ShareKind kind) {
  switch (kind) {
    case ShareKind::window: return "window";
    case ShareKind::display: return "display";
    case ShareKind::display_region: return "display_region";
  }
  // Unlike the colour names, an out-of-range kind still gets a text, so a stored kind is never
  // dropped from the document.
  return "window";
}

std::optional<std::string> set_text(std::map<std::uint32_t, std::string>& map, std::uint32_t window_id,
                                    std::string value) {
  return replace(map, window_id, std::move(value));
}

std::optional<double> set_scale(std::map<std::uint32_t, double>& map, std::uint32_t window_id, double value) {
  return replace(map, window_id, value);
}

std::optional<SourceRegion> set_region(std::map<std::uint32_t, SourceRegion>& map, std::uint32_t window_id,
                                       const SourceRegion& value) {
  return replace(map, window_id, value);
}

std::optional<ColorProfile> set_color_profile(std::map<std::uint32_t, ColorProfile>& map, std::uint32_t window_id,
                                              const ColorProfile& value) {
  return replace(map, window_id, value);
}

std::string encode_source_metadata(const SourceMetadataState& state) {
  json doc = json::object();

  // A null or empty value writes no "plugins" key. The trial dump matters because the final dump
  // of the whole document has no handler: one unencodable plug-in text would otherwise throw out
  // of this function.
  if (!state.plugins.empty() && state.plugins.is_object()) {
    try {
      (void)state.plugins.dump();
      doc["plugins"] = state.plugins;
    } catch (const json::exception&) {
      // Left out; the plug-in bus writes only what it can encode.
    }
  }
  // Indexes 0 to 5 are written; 6 and above are treated like an unset index and leave the key out.
  if (state.identity_palette_index && *state.identity_palette_index < 6) {
    doc["tavixIdentityPaletteIndex"] = *state.identity_palette_index;
  }

  json profiles = json::object();
  for (const auto& [id, profile] : state.color_profiles) {
    auto encoded = encode_profile(profile);
    if (!encoded) {
      TAVIX_WARN(kTarget, "publisher: failed to encode color profile metadata for window {}: {}", id, encoded.error());
      continue;
    }
    profiles[key(id)] = std::move(*encoded);
  }
  doc["tavixWindowColorProfiles"] = std::move(profiles);

  json modes = json::object();
  for (const auto& [id, mode] : state.control_modes) {
    const auto index = static_cast<std::size_t>(mode);
    // The bound keeps a stray mode value from reading past the name table. Codes 0 and 1 take
    // their table text; 2 and anything higher give "unknown".
    modes[key(id)] = std::string(index < 2 ? kShareControlModeNames[index] : "unknown");
  }
  doc["tavixWindowControlModes"] = std::move(modes);

  json kinds = json::object();
  for (const auto& [id, kind] : state.kinds) kinds[key(id)] = std::string(share_kind_name(kind));
  doc["tavixWindowKinds"] = std::move(kinds);

  json regions = json::object();
  for (const auto& [id, region] : state.regions) regions[key(id)] = encode_region(region);
  doc["tavixWindowRegions"] = std::move(regions);

  json locked = json::object();
  for (const auto& [id, allowed] : state.remote_control) {
    // Only refusals are written. With windows 4 allowed and 5 refused the object holds just 5, and
    // when nothing is refused the key itself is absent, while the other per-window tables are
    // written even when empty.
    if (!allowed) locked[key(id)] = false;
  }
  if (!locked.empty()) doc["tavixWindowRemoteControl"] = std::move(locked);

  json scales = json::object();
  for (const auto& [id, scale] : state.scales) {
    // JSON has no NaN or infinity, and nlohmann would write them as null, so such a scale is
    // skipped, as are zero and negative ones.
    if (std::isfinite(scale) && scale > 0) scales[key(id)] = scale;
  }
  doc["tavixWindowScales"] = std::move(scales);

  json instances = json::object();
  for (const auto& [id, instance] : state.share_instances) {
    if (!instance.empty() && encodable(instance)) instances[key(id)] = instance;
  }
  doc["tavixWindowShareInstances"] = std::move(instances);

  json titles = json::object();
  for (const auto& [id, title] : state.titles) {
    if (encodable(title)) titles[key(id)] = title;
  }
  doc["tavixWindowTitles"] = std::move(titles);

  json urls = json::object();
  for (const auto& [id, url] : state.urls) {
    // The state keeps the address as it was given; the query and fragment are cut here, on each
    // encoding, so they stay out of the document.
    auto stripped = browser_url::strip_query_and_fragment(url);
    if (stripped && !stripped->empty() && encodable(*stripped)) urls[key(id)] = std::move(*stripped);
  }
  doc["tavixWindowUrls"] = std::move(urls);

  json z_order = json::array();
  for (auto id : state.z_order) z_order.push_back(id);
  doc["tavixWindowZOrder"] = std::move(z_order);

  // The default nlohmann object is a sorted map, so the order of the assignments above does not
  // affect the text. Window ids are string keys and sort as bytes: "10" comes before "9".
  return doc.dump();
}

std::optional<SourceRegion> resolve_region_geometry(std::uint32_t window_id, const capture::TargetCatalog& catalog) {
  auto record = catalog.get(window_id);
  if (!record || !record->placement) return std::nullopt;
  const auto& placement = *record->placement;
  const capture::DisplayRect display{placement.display_x, placement.display_y, placement.display_width,
                                     placement.display_height, placement.scale};
  // The crop is computed from the display's rectangle and scale and the selector's frame. It
  // decides whether the region can be captured at all, and its canvas gives the physical size
  // below.
  auto crop = capture::region_crop(display, record->frame);
  if (!crop) return std::nullopt;
  SourceRegion region;
  region.x = record->frame.x;
  region.y = record->frame.y;
  region.width = record->frame.width;
  region.height = record->frame.height;
  // Moves the origin from the shared coordinate space to the display's corner: a frame at x 2020
  // on a display starting at 1920 has a local x of 100. Width and height are not affected.
  region.displayLocalX = record->frame.x - placement.display_x;
  region.displayLocalY = record->frame.y - placement.display_y;
  region.displayLocalWidth = record->frame.width;
  region.displayLocalHeight = record->frame.height;
  region.scale = placement.scale;
  region.displayId = placement.display_token;
  region.generation = record->generation;
  region.physicalWidth = crop->canvas_width;
  region.physicalHeight = crop->canvas_height;
  return region;
}

std::optional<SourceRegion> resolve_region_geometry(std::uint32_t window_id) {
  return resolve_region_geometry(window_id, capture::target_catalog());
}

MetadataSender room_metadata_sender(room::LocalParticipant participant) {
  return [participant = std::move(participant)](std::string document) -> Task<Result<void>> {
    // The captured participant lives in the closure, not in the coroutine frame. This copy is in
    // the frame, so it stays valid across the suspension, and unlike the const capture it can be
    // modified.
    auto local = participant;
    auto sent = co_await local.set_metadata(std::move(document));
    if (!sent) co_return tl::make_unexpected(sent.error().display());
    co_return Result<void>{};
  };
}

void remove_window(SourceMetadataState& state, std::uint32_t window_id) {
  state.titles.erase(window_id);
  state.source_names.erase(window_id);
  state.scales.erase(window_id);
  state.urls.erase(window_id);
  state.color_profiles.erase(window_id);
  state.kinds.erase(window_id);
  state.share_instances.erase(window_id);
  state.control_modes.erase(window_id);
  state.regions.erase(window_id);
  state.remote_control.erase(window_id);
}

// Control mode, remote-control permission and source name are not touched, so publishing the
// entries again keeps what was set for the window by other writers.
void apply_share_entries(SourceMetadataState& state, std::uint32_t window_id, const ShareEntries& entries) {
  set_text(state.titles, window_id, entries.title);
  set_scale(state.scales, window_id, entries.scale);
  // The strip result is used only as a test of the address; the full text is what gets stored.
  if (entries.url && browser_url::strip_query_and_fragment(*entries.url)) {
    set_text(state.urls, window_id, *entries.url);
  } else {
    state.urls.erase(window_id);
  }
  set_color_profile(state.color_profiles, window_id, entries.color_profile);
  state.kinds[window_id] = entries.kind;
  // A region passed with another kind is dropped, and a window that changes from a display region
  // to another kind loses its old geometry.
  if (entries.kind == ShareKind::display_region && entries.region) {
    set_region(state.regions, window_id, *entries.region);
  } else {
    state.regions.erase(window_id);
  }
  if (entries.share_instance) {
    set_text(state.share_instances, window_id, *entries.share_instance);
  } else {
    state.share_instances.erase(window_id);
  }
}

// The change runs with the mutex held, and std::mutex is not recursive, so it must not call back
// into this object. The flag is raised even when no send is running; the next send_current lowers
// it as it takes the state.
std::string SourceMetadata::update(const std::function<void(SourceMetadataState&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
  stale_ = true;
  return encode_source_metadata(state_);
}

// The sender is held by reference and may be called several times, so it must outlive the task.
Task<Result<void>> SourceMetadata::send_current(const MetadataSender& send) {
  std::string document;
  {
    std::lock_guard lock(mutex_);
    // Success here means only that another call is sending. If that send fails, the error goes to
    // the call that started it, and the log line names that caller's window.
    if (sending_) co_return Result<void>{};
    sending_ = true;
    stale_ = false;
    document = encode_source_metadata(state_);
  }
  // A send abandoned mid-way (its task destroyed) must not leave the flag
  // set, or no later change would ever go out.
  struct Release {
    SourceMetadata* self;
    ~Release() {
      std::lock_guard lock(self->mutex_);
      self->sending_ = false;
    }
  } release{this};
  // Say A is sending a title when B changes the window order: B returns at once, A finds the flag
  // raised, encodes both changes and sends again. The lock is taken after the await and ends with
  // each round, so it is free during the next send and when Release locks it.
  for (;;) {
    auto sent = co_await send(std::move(document));
    std::lock_guard lock(mutex_);
    // Only the last round's result is answered; an earlier failure is covered by the newer whole
    // document that followed it.
    if (!stale_) co_return sent;
    stale_ = false;
    document = encode_source_metadata(state_);
  }
}

SourceMetadataState SourceMetadata::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// An index of none removes the colour from the next document. Failures are logged under the
// session's target, not this file's kTarget.
Task<void> SourceMetadata::publish_identity_palette(const MetadataSender& send, std::optional<std::uint8_t> index) {
  update([&](SourceMetadataState& s) { s.identity_palette_index = index; });
  auto sent = co_await send_current(send);
  if (!sent)
    TAVIX_WARN("desktop_lib::windows_session", "windows session: failed to publish identity color metadata: {}",
               sent.error());
}

Task<void> SourceMetadata::publish_share_entries(const MetadataSender& send, std::uint32_t window_id,
                                                 ShareEntries entries) {
  update([&](SourceMetadataState& s) { apply_share_entries(s, window_id, entries); });
  auto sent = co_await send_current(send);
  if (!sent) {
    TAVIX_WARN(kTarget, "publisher: failed to publish source metadata for window {}: {}", window_id, sent.error());
  }
}

// The window's id may still appear in the z-order array until publish_z_order supplies a list
// without it.
Task<void> SourceMetadata::clear_share(const MetadataSender& send, std::uint32_t window_id) {
  update([&](SourceMetadataState& s) { remove_window(s, window_id); });
  auto sent = co_await send_current(send);
  if (!sent) {
    TAVIX_WARN(kTarget, "publisher: failed to clear source-title metadata for window {}: {}", window_id, sent.error());
  }
}

Task<void> SourceMetadata::publish_control_mode(const MetadataSender& send, std::uint32_t window_id,
                                                ShareControlMode mode) {
  update([&](SourceMetadataState& s) { s.control_modes[window_id] = mode; });
  auto sent = co_await send_current(send);
  if (!sent) {
    TAVIX_WARN(kTarget, "publisher: failed to publish control mode for window {}: {}", window_id, sent.error());
  }
}

Task<void> SourceMetadata::publish_remote_control_permission(const MetadataSender& send, std::uint32_t window_id,
                                                             bool allowed) {
  update([&](SourceMetadataState& s) { s.remote_control[window_id] = allowed; });
  auto sent = co_await send_current(send);
  if (!sent) {
    TAVIX_WARN(kTarget, "publisher: failed to publish remote-control permission for window {}: {}", window_id,
               sent.error());
  }
}

Task<void> SourceMetadata::publish_z_order(const MetadataSender& send, std::vector<std::uint32_t> z_order) {
  // The change is called once, before update returns, so it can capture the parameter by reference
  // and move from it.
  update([&](SourceMetadataState& s) { s.z_order = std::move(z_order); });
  auto sent = co_await send_current(send);
  if (!sent) TAVIX_WARN(kTarget, "publisher: failed to publish window order metadata: {}", sent.error());
}

}  // namespace tavix::publisher
