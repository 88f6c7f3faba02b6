/*
 * Keeps the joined room, its shares and the pending rejoin, and works out where on the screen a
 * share now sits. Changes are small lambdas that `strand_step` runs on the strand; lookups lock
 * the state mutex briefly and return copies. Share lookups start from a window id, find the
 * share's instance, and let `resolve_entry` match both against the list and ask the registry for
 * the live target. The rectangle helpers then turn that target into screen pixels, falling back to
 * the stored rectangle. The mutex is not recursive, so a method that calls another locking method
 * must not hold it.
 */
#include "session/state/session_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/unicode.hpp"
#include "share/capture/capture_session.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::session {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The position decides the test: at 8, 13, 18 and 23 only a hyphen passes, elsewhere only a
    // hexadecimal digit.
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool looks_like_machine_id(std::string_view s) {
  if (is_hyphenated_id(s)) return true;
  // 40 is the 4 characters of the prefix plus the 36 of a hyphenated id. The prefix must be lower
  // case, and "web-guest" fails on length alone, so it counts as an ordinary name.
  if (s.size() == 40 && s.substr(0, 4) == "web-" && is_hyphenated_id(s.substr(4))) return true;
  return s.size() == 32 && std::all_of(s.begin(), s.end(), is_hex);
}

capture::CaptureTargetRegistry& registry_of(const ShareTargetSources& s) {
  return s.registry ? *s.registry : capture::capture_targets();
}
capture::TargetCatalog& catalog_of(const ShareTargetSources& s) {
  return s.catalog ? *s.catalog : capture::target_catalog();
}
capture::Desktop& desktop_of(const ShareTargetSources& s) { return s.desktop ? *s.desktop : capture::x11_desktop(); }

// Turns unsigned sides into signed ones. A missing rectangle, a zero side or a side above
// 2147483647 gives none, so callers use their fallback instead of an empty or negative size.
std::optional<ScreenRect> to_screen_rect(const std::optional<capture::Rect>& r) {
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (!r || r->width == 0 || r->height == 0 || r->width > kMax || r->height > kMax) return std::nullopt;
  return ScreenRect{r->x, r->y, static_cast<std::int32_t>(r->width), static_cast<std::int32_t>(r->height)};
}

}  // namespace

// A display is found by comparing its handle with the monitors listed now, so one that is no
// longer listed leaves `rect` empty and gives the fallback, as an unusable window rectangle does.
ScreenRect target_screen_rect(const capture::CaptureTarget& target, capture::Desktop& desktop, ScreenRect fallback) {
  std::optional<capture::Rect> rect;
  if (target.kind == platform::input::TargetKind::display) {
    for (const auto& m : desktop.monitors())
      if (m.handle == target.key.handle) rect = m.rect;
  } else {
    rect = desktop.window_rect(target.key.handle);
  }
  return to_screen_rect(rect).value_or(fallback);
}

std::int32_t round_to_pixel(double value) {
  // Must come first: NaN compares false with both limits below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  // The limits are compared as doubles before the cast, because casting an out-of-range double is
  // undefined. Infinities end here too. In range, 2.5 gives 3 and -2.5 gives -3.
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Example: stored {100, 130, 800, 600}, live {90, 100, 820, 640} and a 780 by 600 frame. The
// stored top 130 lies below 100, so the stored rectangle is the base; 20 spare pixels move x by
// 10, giving {110, 130, 780, 600}.
ScreenRect content_rect(ScreenRect stored, ScreenRect live,
                        std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size) {
  if (!frame_size || frame_size->first == 0 || frame_size->second == 0) return stored;
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  const auto w = static_cast<std::int32_t>(std::min(frame_size->first, kMax));
  const auto h = static_cast<std::int32_t>(std::min(frame_size->second, kMax));
  // Equal tops choose the live rectangle, so a window whose stored and live tops agree follows its
  // live position.
  const ScreenRect& base = stored.y > live.y ? stored : live;
  ScreenRect out{live.x, live.y, w, h};
  // 64 bits keep this difference, and the sum with `base.x` below, from overflowing before the
  // clamp.
  const std::int64_t spare = std::int64_t{base.width} - w;
  // A frame one pixel wider than the base still counts as fitting: -1 / 2 is 0, so it starts at
  // `base.x`. From -2 down, `out` keeps the live corner, even when the base is the stored
  // rectangle.
  if (spare >= -1) {
    // Division truncating towards zero, as the centring has always been.
    const std::int64_t x = std::int64_t{base.x} + spare / 2;
    out.x = static_cast<std::int32_t>(std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
    out.y = base.y;
  }
  return out;
}

ScreenRect live_share_rect(const ShareEntry& share, const std::optional<capture::CaptureTarget>& target,
                           const ShareTargetSources& sources) {
  const ScreenRect stored = share.screen_rect ? share.screen_rect->get() : ScreenRect{};
  if (!target) return stored;
  auto& desktop = desktop_of(sources);
  if (share.kind == publisher::ShareKind::display_region) {
    // The catalogue is asked by the share's window id, not by the target's handle. A region
    // without a record falls through to the rectangle of its resolved target.
    if (auto record = catalog_of(sources).get(share.window_id))
      return {round_to_pixel(record->frame.x), round_to_pixel(record->frame.y), round_to_pixel(record->frame.width),
              round_to_pixel(record->frame.height)};
    return target_screen_rect(*target, desktop, stored);
  }
  if (target->kind == platform::input::TargetKind::display) return target_screen_rect(*target, desktop, stored);
  const ScreenRect live = to_screen_rect(desktop.window_frame(target->key.handle)).value_or(stored);
  // Regions and displays with a display target have returned by now. Only a window share goes on
  // to fit the frame size.
  if (share.kind != publisher::ShareKind::window) return live;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  // Without a capture status `size` stays empty, and `content_rect` then answers the stored
  // rectangle, not the live frame just read.
  if (share.cells.status) size = share.cells.status->last_size();
  return content_rect(stored, live, size);
}

SessionState::SessionState() : SessionState(process_runtime().executor()) {}

// `turns_` is built from `strand_`, which works because the class declares `strand_` first and
// members are initialised in declaration order.
SessionState::SessionState(Executor executor)
    : strand_(asio::make_strand(executor)), turns_(std::make_shared<detail::TurnQueues>(strand_)) {}

Task<Turn> SessionState::try_turn(Operation kind) {
  // The step is named before it is awaited, here and in the methods below, for the reason given at
  // `in_state`.
  auto step = [this, kind] {
    TAVIX_CHECK(on_strand());
    return turns_->try_take(kind);
  };
  co_return co_await strand_step(task_of(std::move(step)));
}

bool SessionState::is_mic_muted() {
  std::lock_guard lock(mutex_);
  if (joined_ && joined_->microphone) return joined_->microphone->muted.load();
  return mic_muted.load();
}

std::vector<std::uint32_t> SessionState::shared_window_ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  if (!joined_) return out;
  for (const auto& share : joined_->shares) out.push_back(share.window_id);
  return out;
}

// Searches a copy, after `shared_window_ids` has released the mutex. The answer can be out of date
// as soon as it returns.
bool SessionState::is_window_shared(std::uint32_t window_id) {
  auto ids = shared_window_ids();
  return std::find(ids.begin(), ids.end(), window_id) != ids.end();
}

// Answers none also for a joined room that has no connection. The roster is handed out as a shared
// pointer, so the caller sees its later changes, while the name is a copy.
std::optional<CurrentRoom> SessionState::current_room() {
  std::lock_guard lock(mutex_);
  if (!joined_ || !joined_->room) return std::nullopt;
  return CurrentRoom{joined_->room->room(), joined_->participants, joined_->record.name};
}

std::optional<std::string> SessionState::current_room_name() {
  std::lock_guard lock(mutex_);
  if (!joined_) return std::nullopt;
  return joined_->record.name;
}

// Both values come from one locked read, so they belong to the same join. The shared pointer keeps
// the connection alive even if the room is taken out while the caller uses it.
std::optional<std::pair<std::shared_ptr<RoomConnection>, std::string>> SessionState::room_and_identity() {
  std::lock_guard lock(mutex_);
  if (!joined_ || !joined_->room) return std::nullopt;
  return std::make_pair(joined_->room, joined_->identity);
}

bool SessionState::is_joined() {
  std::lock_guard lock(mutex_);
  return joined_.has_value();
}

std::optional<rooms::RoomRecord> SessionState::joined_record() {
  std::lock_guard lock(mutex_);
  if (!joined_) return std::nullopt;
  return joined_->record;
}

std::optional<std::string> SessionState::joined_identity() {
  std::lock_guard lock(mutex_);
  if (!joined_) return std::nullopt;
  return joined_->identity;
}

std::shared_ptr<RoomConnection> SessionState::joined_connection() {
  std::lock_guard lock(mutex_);
  return joined_ ? joined_->room : nullptr;
}

std::shared_ptr<room::RoomView> SessionState::joined_view() {
  std::lock_guard lock(mutex_);
  return joined_ ? joined_->view : nullptr;
}

std::optional<std::pair<std::shared_ptr<room::RoomView>, std::string>> SessionState::view_and_identity() {
  std::lock_guard lock(mutex_);
  if (!joined_ || !joined_->view) return std::nullopt;
  return std::make_pair(joined_->view, joined_->identity);
}

std::pair<std::shared_ptr<LiveMicrophone>, std::shared_ptr<SpeakerPlayout>> SessionState::joined_media() {
  std::lock_guard lock(mutex_);
  if (!joined_) return {};
  return {joined_->microphone, joined_->playout};
}

Task<void> SessionState::set_joined(JoinedRoom room) {
  // By reference: the room lives in this frame while the step runs.
  auto store = [this, &room] {
    TAVIX_CHECK(on_strand());
    // Declared before the lock, so it is destroyed after the mutex is released. The replaced
    // room's destructors therefore run without the mutex, though still on the strand.
    std::optional<JoinedRoom> old;
    std::lock_guard lock(mutex_);
    old.swap(joined_);
    joined_ = std::move(room);
  };
  co_await strand_step(task_of(std::move(store)));
}

Task<std::optional<JoinedRoom>> SessionState::take_joined() {
  auto take = [this] {
    TAVIX_CHECK(on_strand());
    std::optional<JoinedRoom> out;
    std::lock_guard lock(mutex_);
    // The swap leaves `joined_` empty. Moving out of the optional would leave it engaged with a
    // moved-from room, and `is_joined` would still say true.
    out.swap(joined_);
    return out;
  };
  co_return co_await strand_step(task_of(std::move(take)));
}

// The plain fields are a snapshot, but the shared pointers lead to the same records as the room's
// entry, so the remote-control switch and screen rectangle read through the copy stay current.
std::optional<ShareEntry> SessionState::share_entry(std::uint32_t window_id) {
  std::lock_guard lock(mutex_);
  if (!joined_) return std::nullopt;
  for (const auto& share : joined_->shares)
    if (share.window_id == window_id) return share;
  return std::nullopt;
}

Task<TakenShare> SessionState::take_share(std::uint32_t window_id) {
  auto take = [this, window_id] {
    TAVIX_CHECK(on_strand());
    TakenShare out;
    std::lock_guard lock(mutex_);
    if (!joined_) return out;
    // Filled in before the search, so a caller can tell "no room" from "room without this share"
    // and has the connection in the second case.
    out.joined = true;
    out.room = joined_->room;
    auto& shares = joined_->shares;
    auto it = std::find_if(shares.begin(), shares.end(), [&](const auto& s) { return s.window_id == window_id; });
    if (it == shares.end()) return out;
    // Moved out before the erase destroys the element. The remaining shares keep their order.
    out.entry = std::move(*it);
    shares.erase(it);
    return out;
  };
  co_return co_await strand_step(task_of(std::move(take)));
}

bool SessionState::has_camera() {
  std::lock_guard lock(mutex_);
  return joined_ && joined_->camera;
}

Task<std::shared_ptr<CameraPublicationRecord>> SessionState::take_camera() {
  // The return type is spelled out because the two returns, a null pointer and a shared pointer,
  // would not deduce to one type.
  auto take = [this]() -> std::shared_ptr<CameraPublicationRecord> {
    TAVIX_CHECK(on_strand());
    std::lock_guard lock(mutex_);
    if (!joined_) return nullptr;
    // Leaves null behind, so when two callers stop the camera at once only one receives the
    // record.
    return std::exchange(joined_->camera, nullptr);
  };
  co_return co_await strand_step(task_of(std::move(take)));
}

Task<bool> SessionState::set_camera_if_none(std::shared_ptr<CameraPublicationRecord> camera) {
  auto store = [this, &camera] {
    TAVIX_CHECK(on_strand());
    std::lock_guard lock(mutex_);
    // The check and the store form one step, so two starts cannot both succeed. On refusal
    // `camera` is not moved from, and this call's reference to it goes when the coroutine's frame
    // does.
    if (!joined_ || joined_->camera) return false;
    joined_->camera = std::move(camera);
    return true;
  };
  co_return co_await strand_step(task_of(std::move(store)));
}

// Walks the participants after `room_and_identity` has released the mutex. An identity that
// matches no remote participant leaves `name` empty and so gives "A participant".
std::string SessionState::participant_display_name(std::string_view identity) {
  std::string name;
  if (auto joined_room = room_and_identity()) {
    for (const auto& [key, participant] : joined_room->first->room().remote_participants())
      if (participant.identity() == identity) {
        name = participant.name();
        break;
      }
  }
  return display_name_for(name);
}

Task<void> SessionState::begin_rejoin(PendingRejoin pending) {
  auto begin = [this, &pending] {
    TAVIX_CHECK(on_strand());
    std::optional<PendingRejoin> old;
    // Swapped out before the test below, so a loss that stopped no share also drops an older
    // rejoin. No mutex is needed, as `rejoin_` is touched on the strand alone.
    old.swap(rejoin_);
    if (!pending.shares.empty()) rejoin_ = std::move(pending);
  };
  co_await strand_step(task_of(std::move(begin)));
}

Task<std::vector<LostShare>> SessionState::finish_rejoin(std::string room_id) {
  auto finish = [this, &room_id]() -> std::vector<LostShare> {
    TAVIX_CHECK(on_strand());
    std::optional<PendingRejoin> kept;
    kept.swap(rejoin_);
    // The kept rejoin is already gone from the state here, whichever room was joined. With one
    // kept for room "a", joining "b" returns nothing, and a later join of "a" finds nothing
    // either.
    if (!kept || kept->room_id != room_id) return {};
    return std::move(kept->shares);
  };
  co_return co_await strand_step(task_of(std::move(finish)));
}

Task<bool> SessionState::forget_rejoin() {
  auto forget = [this] {
    TAVIX_CHECK(on_strand());
    std::optional<PendingRejoin> kept;
    kept.swap(rejoin_);
    return kept.has_value();
  };
  co_return co_await strand_step(task_of(std::move(forget)));
}

bool SessionState::is_joined_connection(const RoomConnection* connection) {
  std::lock_guard lock(mutex_);
  return joined_ && joined_->room.get() == connection;
}

std::optional<std::string> SessionState::shared_window_title(std::uint32_t window_id) {
  std::lock_guard lock(mutex_);
  if (!joined_) return std::nullopt;
  for (const auto& share : joined_->shares)
    if (share.window_id == window_id) {
      // Trimming serves only the blank test; the title goes out with its own spaces.
      if (trim_white_space(share.title).empty()) return std::nullopt;
      return share.title;
    }
  return std::nullopt;
}

std::optional<ShareTarget> SessionState::resolve_share_target_entry(std::uint32_t window_id,
                                                                    std::string_view share_instance) {
  return resolve_entry(window_id, share_instance, true);
}

// Holds the mutex to the end because `entry` points into the share list. The registry, catalogue
// and desktop are thus asked under the lock and must not call back into a locking method here.
std::optional<ShareTarget> SessionState::resolve_entry(std::uint32_t window_id, std::string_view share_instance,
                                                       bool with_rect) {
  std::lock_guard lock(mutex_);
  if (!joined_) return std::nullopt;
  const ShareEntry* entry = nullptr;
  for (const auto& share : joined_->shares)
    if (share.window_id == window_id && share.share_instance == share_instance) {
      entry = &share;
      break;
    }
  if (entry == nullptr) return std::nullopt;
  auto resolved = registry_of(share_target_sources).resolve(window_id);
  if (!resolved) return std::nullopt;
  // A display share must resolve to a display, and any other kind must not. A region that resolves
  // to a window passes, while a window share whose id now resolves to a display gives none.
  const bool display = resolved->kind == platform::input::TargetKind::display;
  // A region resolves to its region window.
  if ((entry->kind == publisher::ShareKind::display) != display) return std::nullopt;
  ShareTarget out;
  out.share_instance = entry->share_instance;
  out.target = *resolved;
  out.room_generation = room_generation;
  // The value at this moment travels with the counter, so a holder can later compare the two and
  // notice that the room has changed.
  out.generation_value = room_generation->load();
  if (with_rect) out.rect = live_share_rect(*entry, *resolved, share_target_sources);
  out.window_id = window_id;
  // True for displays and regions, false for a window share, whose target has passed the check
  // above.
  out.non_window = entry->kind != publisher::ShareKind::window || display;
  return out;
}

std::optional<std::string> SessionState::share_instance_of(std::uint32_t window_id) {
  std::lock_guard lock(mutex_);
  if (!joined_) return std::nullopt;
  for (const auto& share : joined_->shares)
    if (share.window_id == window_id) return share.share_instance;
  return std::nullopt;
}

std::optional<ScreenRect> SessionState::share_target_for_window(std::uint32_t window_id) {
  auto instance = share_instance_of(window_id);
  if (!instance) return std::nullopt;
  auto target = resolve_share_target_entry(window_id, *instance);
  if (!target) return std::nullopt;
  return target->rect;
}

VisibleShareTarget SessionState::visible_share_target(std::uint32_t window_id) {
  using Kind = VisibleShareTarget::Kind;
  auto instance = share_instance_of(window_id);
  if (!instance) return {Kind::not_shared, {}};
  auto target = resolve_share_target_entry(window_id, *instance);
  // Covers a target that no longer resolves and also a share removed or replaced between the two
  // lookups.
  if (!target) return {Kind::stale, {}};
  if (target->non_window) return {Kind::visible, target->rect};
  const auto shown = desktop_of(share_target_sources).window_shown(target->target.key.handle);
  // Any answer from the desktop other than `shown` counts as hidden, and the rectangle is then
  // left at zeros.
  if (shown != capture::Desktop::Shown::shown) return {Kind::hidden, {}};
  return {Kind::visible, target->rect};
}

std::optional<std::string> SessionState::share_target_for_replay(std::uint32_t window_id) {
  std::optional<std::string> instance;
  {
    // The kind and the instance are read under one lock. The block must close before
    // `resolve_entry`, which takes the same mutex.
    std::lock_guard lock(mutex_);
    if (!joined_) return std::nullopt;
    for (const auto& share : joined_->shares)
      if (share.window_id == window_id) {
        if (share.kind != publisher::ShareKind::window) return std::nullopt;
        instance = share.share_instance;
        break;
      }
  }
  if (!instance || !resolve_entry(window_id, *instance, false)) return std::nullopt;
  return instance;
}

std::optional<std::uint32_t> SessionState::resolve_share_target(std::uint32_t window_id) {
  auto instance = share_instance_of(window_id);
  if (!instance) return std::nullopt;
  auto target = resolve_entry(window_id, *instance, false);
  // An owner process id of 0 means the owner is not known, so it is answered as none.
  if (!target || target->target.key.owner_pid == 0) return std::nullopt;
  return target->target.key.owner_pid;
}

std::string display_name_for(std::string_view name) {
  // Trimmed before the test, so a machine id padded with spaces is still recognised; "  Ana  "
  // becomes "Ana". The result is a new string, since `trimmed` only views the caller's text.
  std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty() || looks_like_machine_id(trimmed)) return "A participant";
  return std::string(trimmed);
}

}  // namespace tavix::session
