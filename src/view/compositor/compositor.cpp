#include "view/compositor/compositor.hpp"

#include <libyuv/scale.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/frame_timeline.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/log.hpp"
#include "view/compositor/plane_pool.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/sizing.hpp"
#include "view/compositor/video_color.hpp"

namespace tavix::compositor {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string format_size(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& s) {
  if (!s) return "None";
  return fmt::format("Some(({}, {}))", s->first, s->second);
}

std::size_t slot(Overlay which) { return which == Overlay::pointer ? 0 : 1; }

// The overlay's handle while it is shown: only shown overlays are placed in
// the stacking order.
std::optional<NativeWindow> shown_overlay(const CompositorWindow& w, Overlay which) {
  if (!w.overlay_shown[slot(which)].value_or(false)) return std::nullopt;
  return overlay_handle(which, w.key);
}

bool any_overlay_shown(const CompositorWindow& w) {
  return w.overlay_shown[0].value_or(false) || w.overlay_shown[1].value_or(false);
}

std::ptrdiff_t index_of(const std::vector<NativeWindow>& order, NativeWindow w) {
  auto it = std::find(order.begin(), order.end(), w);
  return it == order.end() ? -1 : it - order.begin();
}

}  // namespace

NativeWindow window_above_group(const std::vector<NativeWindow>& order, NativeWindow surface,
                                std::optional<NativeWindow> control, std::optional<NativeWindow> pointer) {
  const auto at = index_of(order, surface);
  if (at < 0) return 0;
  for (std::size_t i = static_cast<std::size_t>(at) + 1; i < order.size(); ++i) {
    if ((control && order[i] == *control) || (pointer && order[i] == *pointer)) continue;
    return order[i];
  }
  return 0;
}

bool group_in_order(const std::vector<NativeWindow>& order, NativeWindow surface, std::optional<NativeWindow> control,
                    std::optional<NativeWindow> pointer) {
  auto below = index_of(order, surface);
  if (below < 0) return false;
  for (auto overlay : {control, pointer}) {
    if (!overlay) continue;
    const auto at = index_of(order, *overlay);
    if (at != below + 1) return false;
    below = at;
  }
  return true;
}

HeapTrim system_heap_trim() {
  return [] { malloc_trim(0); };
}

Compositor::Compositor(VideoBackend& backend, WebViewHost& host, CommandQueue& queue, FrameInbox& inbox, Clocks& clocks,
                       HeapTrim trim)
    : backend_(backend), host_(host), queue_(queue), inbox_(inbox), clocks_(clocks), trim_(std::move(trim)) {}

Compositor::~Compositor() { apply_remove_all(); }

const CompositorWindow* Compositor::window(const WindowKey& key) const {
  auto it = windows_.find(key);
  return it == windows_.end() ? nullptr : it->second.get();
}

void Compositor::send_self(CompositorCommand command) {
  // One try: the compositor never waits on its own queue.
  (void)queue_.try_send(command);
}

void Compositor::tick() {
  follow_compositing();
  auto commands = queue_.drain();
  for (auto& c : commands) apply(std::move(c));
  // A put that went out without waiting and lost its buffer is found only
  // later: that window's picture is put again.
  for (const NativeWindow child : backend_.take_lost()) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& kv) { return kv.second->video == child; });
    if (it != windows_.end() && it->second->retained_frame) recover_device(*it->second);
    else backend_.recover();
  }
  // The child has no background, so the display leaves what it exposes as
  // it is. A compositing manager that starts redirects the surfaces after
  // it took its selection (picom 9.1: 70-100 ms after, past the repaint
  // when this thread heard of the selection), and a surface's new pixmap
  // is filled from the screen as it is at that moment: where our overlays
  // lay, just let go and not yet composed, black. A picture that rests stayed black
  // until a frame came, and one that changes in a few rows (which alone are
  // put) until the next whole put. The redirection exposes the child, so
  // the picture is put again then, whenever it comes.
  for (const NativeWindow child : backend_.take_exposed())
    for (auto& [k, w] : windows_)
      if (w->video == child) w->exposed = true;
  if (!composited_)
    for (auto& [k, w] : windows_) refresh_layers(*w);
  frame_step();
  // An overlay that drew anew over a video that did not, or a child that
  // was exposed: its picture again.
  for (auto& [k, w] : windows_) {
    if (w->exposed && !w->retained_frame) present_placeholder(*w);
    if (w->exposed || (!composited_ && w->layers_pending())) repaint(*w);
    // One that is not shown now is exposed anew when it is.
    w->exposed = false;
  }
  backend_.flush();
}

void Compositor::after_tick() {
  rebuild_visibility();
  refit_pending_geometry();
  restack_overlays();
  backend_.flush();
  release_freed_memory();
}

// What a remote window holds is freed all over the process: its decoder and
// its stream's buffers on the engine's threads, its three web views on the
// GUI thread, its picture here. With the arenas bounded (main.cpp) those
// frees land between blocks still in use, and glibc gives back only what
// lies free at an arena's top, so the memory stayed with the process: a
// participant who shared 64 small windows and stopped left the viewer at
// 2.5 GiB of anonymous memory, 0.26 GiB after one malloc_trim (measured with
// the hostile-room case of 64 windows, three rounds). The trim waits until
// the closing is over: the web views and decoders go a moment after the
// window, and a burst of closes is trimmed once.
void Compositor::release_freed_memory() {
  if (!last_close_) return;
  const MonoTime now = clocks_.mono_now();
  if (now - *last_close_ < kTrimAfterLastClose && now - *first_close_ < kTrimAfterFirstClose) return;
  first_close_.reset();
  last_close_.reset();
  if (trim_) trim_();
  TAVIX_INFO(kLogTarget, "windows compositor: gave the memory of closed windows back");
}

void Compositor::apply(CompositorCommand command) {
  std::visit(Overloaded{
                 [&](command::Create& c) { create(c); },
                 [&](command::UpdateMetadata& c) {
                   auto it = windows_.find(c.key);
                   if (it == windows_.end()) return;
                   it->second->title = std::move(c.title);
                   it->second->share_instance_id = std::move(c.share_instance_id);
                   it->second->source_kind = c.source_kind;
                   publish_registry();
                 },
                 [&](command::UpdateCanonicalSourceSize& c) { update_canonical(c.key, c.width, c.height); },
                 [&](command::SetHidden& c) { set_hidden(c.key, c.hidden); },
                 [&](command::Activate& c) { set_hidden(c.key, false); },
                 [&](command::ResizeWebview& c) { host_.resize_surface(c.key, c.width, c.height); },
                 [&](command::RevealWebview& c) { host_.reveal_surface(c.key); },
                 [&](command::RepositionVideo& c) {
                   if (auto it = windows_.find(c.key); it != windows_.end())
                     it->second->reported_client_size = std::make_pair(c.width, c.height);
                   reposition_video(c.key, c.width, c.height);
                 },
                 [&](command::SyncPointerOverlay& c) {
                   const bool held = windows_.count(c.key) != 0;
                   place_overlays(c.key);
                   c.reply.send(held);
                 },
                 [&](command::SnapshotContentFrames& c) { c.reply.send(collect_content_frames()); },
                 [&](command::Remove& c) { destroy_remote_window(c.key); },
                 [&](command::RemoveAllFor& c) {
                   std::vector<WindowKey> keys;
                   for (const auto& [k, w] : windows_)
                     if (k.owner_identity == c.owner_identity) keys.push_back(k);
                   for (const auto& k : keys) destroy_remote_window(k);
                 },
                 [&](command::RemoveAll&) { apply_remove_all(); },
                 [&](command::Shutdown&) {},
             },
             command);
}

void Compositor::create(command::Create& c) {
  if (windows_.count(c.key) == 0) {
    const ScreenRect rect{0, kHeaderHeight, static_cast<std::int32_t>(kInitialVideoWidth),
                          static_cast<std::int32_t>(kInitialVideoHeight)};
    if (auto child = backend_.create_child(c.surface, rect)) {
      auto w = std::make_unique<CompositorWindow>();
      w->key = c.key;
      w->title = c.title;
      w->share_instance_id = c.share_instance_id;
      w->surface = c.surface;
      w->video = *child;
      w->canonical_size = c.source_size;
      w->source_kind = c.source_kind;
      present_placeholder(*w);
      backend_.show_child(w->video, true);
      auto* raw = w.get();
      windows_.emplace(c.key, std::move(w));
      TAVIX_INFO(kLogTarget, "windows compositor: created remote window for {} ({}) as '{}'", format_key(c.key),
                 logging::neutralize(raw->title), remote_window_label(c.key));
      place_overlays(c.key);
      publish_registry();
    } else {
      TAVIX_ERROR(kLogTarget, "windows compositor: failed to create video child for {}", format_key(c.key));
    }
  }
  // A duplicate or failed Create still sizes and reveals the surface.
  if (c.source_size) host_.resize_surface(c.key, c.source_size->first, c.source_size->second);
  host_.reveal_surface(c.key);
}

void Compositor::present_placeholder(CompositorWindow& w) {
  auto buf = backend_.buffer(w.video, w.child_size.first, w.child_size.second);
  if (!buf) return;
  for (std::uint32_t row = 0; row < w.child_size.second; ++row) {
    std::uint8_t* p = buf->data + row * buf->pitch;
    for (std::uint32_t x = 0; x < w.child_size.first; ++x, p += 4) std::memcpy(p, kPlaceholderBgra, 4);
  }
  if (backend_.put(w.video) != platform::x11_present::Put::shown)
    TAVIX_WARN(kLogTarget, "windows compositor: placeholder present failed: {}", "the image was not put");
}

void Compositor::set_hidden(const WindowKey& key, bool hidden) {
  auto it = windows_.find(key);
  if (it == windows_.end()) return;
  auto& w = *it->second;
  w.hidden = hidden;
  backend_.show_child(w.video, !hidden);
  set_overlays_shown(w, w.video_settled && !hidden);
  publish_registry();
}

void Compositor::update_canonical(const WindowKey& key, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return;
  auto it = windows_.find(key);
  if (it == windows_.end()) return;
  auto& w = *it->second;
  if (w.canonical_size == std::make_pair(width, height)) return;
  w.canonical_size = std::make_pair(width, height);
  record_canonical_source_size(key, width, height);
  send_self(command::ResizeWebview{key, width, height});
}

void Compositor::reposition_video(const WindowKey& key, std::uint32_t width, std::uint32_t height) {
  auto it = windows_.find(key);
  if (it == windows_.end()) return;
  auto& w = *it->second;
  const std::uint32_t video_h = height > static_cast<std::uint32_t>(kHeaderHeight) ? height - kHeaderHeight : 0;
  backend_.move_child(
      w.video, ScreenRect{0, kHeaderHeight, static_cast<std::int32_t>(width), static_cast<std::int32_t>(video_h)});
  const bool changed = w.child_size != std::make_pair(width, video_h);
  w.child_size = {width, video_h};
  if (!w.video_settled && w.retained_frame) {
    const auto source = w.canonical_size.value_or(std::make_pair(w.retained_frame->width, w.retained_frame->height));
    const auto initial = std::make_pair(kInitialVideoWidth, kInitialVideoHeight);
    if (w.child_size != initial || source == initial) w.video_settled = true;
  }
  // The picture follows the child's new size at once, not at the next frame.
  if (changed && w.retained_frame && !w.hidden && w.video_settled) {
    DecodedFrame frame = std::move(*w.retained_frame);
    w.retained_frame.reset();
    (void)present_frame(w, frame);
    w.retained_frame = std::move(frame);
  }
  place_overlays(key);
}

void Compositor::set_overlays_shown(CompositorWindow& w, bool shown) {
  for (const auto which : {Overlay::pointer, Overlay::control}) {
    if (!overlay_handle(which, w.key)) continue;
    // Shown before its page has loaded, an overlay shows what the page paints
    // before it is styled, over the video.
    const bool wanted = shown && overlay_page_loaded(which, w.key);
    auto& last = w.overlay_shown[slot(which)];
    if (last == wanted) continue;
    last = wanted;
    host_.set_overlay_shown(w.key, which, wanted);
  }
}

void Compositor::place_overlays(const WindowKey& key) {
  auto it = windows_.find(key);
  if (it == windows_.end()) return;
  auto& w = *it->second;
  const auto rect = backend_.root_rect(w.video);
  if (!rect) return;
  const auto pointer = overlay_handle(Overlay::pointer, key);
  const auto control = overlay_handle(Overlay::control, key);
  if (!pointer && !control) return;
  if (control) backend_.place(*control, *rect);
  if (pointer) backend_.place(*pointer, *rect);
  set_overlays_shown(w, w.video_settled && !w.hidden);
  if (any_overlay_shown(w)) {
    const auto order = backend_.stacking_order();
    stack_group(w, order);
    anchors_[key] = window_above_group(order, w.surface, shown_overlay(w, Overlay::control),
                                       shown_overlay(w, Overlay::pointer));
  }
}

bool Compositor::stack_group(const CompositorWindow& w, const std::vector<NativeWindow>& order) {
  const auto pointer = shown_overlay(w, Overlay::pointer);
  const auto control = shown_overlay(w, Overlay::control);
  if (group_in_order(order, w.surface, control, pointer)) return false;
  NativeWindow below = w.surface;
  for (auto overlay : {control, pointer}) {
    if (!overlay) continue;
    backend_.restack_above(*overlay, below);
    below = *overlay;
  }
  ++restacks_;
  return true;
}

void Compositor::restack_overlays() {
  if (windows_.empty()) {
    anchors_.clear();
    return;
  }
  std::optional<std::vector<NativeWindow>> order;
  for (auto& [key, wp] : windows_) {
    auto& w = *wp;
    if (!any_overlay_shown(w)) continue;
    if (!order) order = backend_.stacking_order();
    const auto pointer = shown_overlay(w, Overlay::pointer);
    const auto control = shown_overlay(w, Overlay::control);
    // The window manager places a window as it maps it, and a surface's move
    // may have been coalesced: the overlays go back over the video.
    if (const auto video = backend_.root_rect(w.video))
      for (auto overlay : {control, pointer})
        if (overlay && backend_.root_rect(*overlay) != video) backend_.place(*overlay, *video);
    const NativeWindow above = window_above_group(*order, w.surface, control, pointer);
    auto anchor = anchors_.find(key);
    if (anchor != anchors_.end() && anchor->second == above && group_in_order(*order, w.surface, control, pointer))
      continue;
    stack_group(w, *order);
    anchors_[key] = above;
  }
  std::erase_if(anchors_, [&](const auto& kv) { return windows_.count(kv.first) == 0; });
}

void Compositor::destroy_remote_window(const WindowKey& key) {
  inbox_.remove(key);
  auto it = windows_.find(key);
  if (it == windows_.end()) return;
  auto w = std::move(it->second);
  windows_.erase(it);
  if (w->retained_frame) plane_pool().give(std::move(*w->retained_frame));
  release_overlays(*w);
  backend_.destroy_child(w->video);
  forget_canonical_source_size(key);
  forget_overlay_handle(Overlay::pointer, key);
  forget_overlay_handle(Overlay::control, key);
  host_.close_overlays(key);
  TAVIX_INFO(kLogTarget, "windows compositor: removed remote window for {}", format_key(key));
  publish_registry();
  last_close_ = clocks_.mono_now();
  if (!first_close_) first_close_ = last_close_;
}

void Compositor::apply_remove_all() {
  inbox_.clear();
  std::vector<WindowKey> keys;
  for (const auto& [k, w] : windows_) keys.push_back(k);
  for (const auto& k : keys) destroy_remote_window(k);
}

void Compositor::publish_registry() {
  std::vector<RemoteWindowEntry> list;
  list.reserve(windows_.size());
  for (const auto& [k, wp] : windows_) {
    const auto& w = *wp;
    RemoteWindowEntry e;
    e.window_id = k.window_id;
    e.owner_identity = k.owner_identity;
    e.owner_display_name = k.owner_identity;
    e.source_title = w.title;
    e.hidden = w.hidden;
    e.source_kind = w.source_kind;
    e.share_instance_id = w.share_instance_id;
    if (w.crop.active) {
      const double fw = w.frame_size.first == 0 ? 1.0 : w.frame_size.first;
      const double fh = w.frame_size.second == 0 ? 1.0 : w.frame_size.second;
      const auto& r = w.crop.active_rect;
      e.content_crop = ContentCrop{r.x / fw, r.y / fh, r.width / fw, r.height / fh};
    }
    list.push_back(std::move(e));
  }
  replace_registry(std::move(list));
}

std::vector<ContentFrame> Compositor::collect_content_frames() {
  std::vector<ContentFrame> out;
  for (const auto& [k, wp] : windows_) {
    const auto& w = *wp;
    if (w.hidden) continue;
    const auto rect = backend_.root_rect(w.video);
    if (!rect || w.surface == 0) continue;
    ContentFrame f;
    f.owner_identity = k.owner_identity;
    f.handles.push_back(w.surface);
    if (auto p = overlay_handle(Overlay::pointer, k)) f.handles.push_back(*p);
    if (auto c = overlay_handle(Overlay::control, k)) f.handles.push_back(*c);
    f.x = rect->x;
    f.y = rect->y;
    f.width = rect->width;
    f.height = rect->height;
    f.window_id = k.window_id;
    out.push_back(std::move(f));
  }
  return out;
}

void Compositor::frame_step() {
  // Every window with a new frame is served in this tick: one present per
  // tick for all windows together would hold three 30 fps windows to about
  // 20 fps each.
  for (auto& [key, frame] : inbox_.take_all()) present_waiting(key, std::move(frame));
}

void Compositor::present_waiting(const WindowKey& key, DecodedFrame frame) {
  auto it = windows_.find(key);
  const std::uint32_t fw = frame.width, fh = frame.height;
  if (it == windows_.end()) {
    record_canonical_source_size(key, fw, fh);
    plane_pool().give(std::move(frame));
    return;
  }
  auto& w = *it->second;
  bool canonical_changed = false;
  if (w.source_kind == publisher::ShareKind::display_region && fw != 0 && fh != 0 &&
      w.canonical_size != std::make_pair(fw, fh)) {
    canonical_changed = true;
  } else if (w.canonical_size && fw != 0 && fh != 0 && w.canonical_size->first != 0 && w.canonical_size->second != 0) {
    const double aspect = static_cast<double>(fw) / fh;
    const double canonical = static_cast<double>(w.canonical_size->first) / w.canonical_size->second;
    canonical_changed = std::abs(aspect - canonical) / canonical > 0.05;
  }
  if (canonical_changed) w.canonical_size = std::make_pair(fw, fh);
  const auto recorded = w.canonical_size.value_or(std::make_pair(fw, fh));
  record_canonical_source_size(key, recorded.first, recorded.second);
  if (canonical_changed) send_self(command::ResizeWebview{key, fw, fh});

  const bool visible = !w.hidden && w.surface != 0 && backend_.is_shown(w.surface);
  bool first = false;
  // The frame the child shows, while it is the one replaced here.
  std::optional<DecodedFrame> previous;
  if (!w.retained_frame) {
    first = true;
    w.retained_frame = std::move(frame);
    if (!w.hidden) {
      const auto size = w.canonical_size.value_or(std::make_pair(fw, fh));
      send_self(command::ResizeWebview{key, size.first, size.second});
      send_self(command::RevealWebview{key});
      const auto initial = std::make_pair(kInitialVideoWidth, kInitialVideoHeight);
      if ((w.child_size == initial) == (size == initial)) {
        w.video_settled = true;
        place_overlays(key);
      }
    }
  } else {
    previous = std::exchange(*w.retained_frame, std::move(frame));
    if (!w.retained_painted) {
      plane_pool().give(std::move(*previous));
      previous.reset();
    }
    w.retained_painted = false;
  }
  auto give_previous = [&] {
    if (previous) plane_pool().give(std::move(*previous));
  };
  if (!(visible || (first && !w.hidden))) {
    give_previous();
    return;
  }
  DecodedFrame retained = std::move(*w.retained_frame);
  w.retained_frame.reset();
  const bool lost = present_frame(w, retained, previous ? &*previous : nullptr);
  w.retained_frame = std::move(retained);
  give_previous();
  if (lost) recover_device(w);
}

void Compositor::recover_device(CompositorWindow& current) {
  TAVIX_WARN(kLogTarget, "windows compositor: recreating device after DXGI device loss");
  backend_.recover();
  // Every buffer is made anew: none holds a picture to draw changes into.
  for (auto& [k, window] : windows_) window->painted = nullptr;
  DecodedFrame retained = std::move(*current.retained_frame);
  current.retained_frame.reset();
  (void)present_frame(current, retained);
  current.retained_frame = std::move(retained);
}

namespace {

std::mutex& present_observer_mutex() {
  static std::mutex m;
  return m;
}
PresentObserver& present_observer() {
  static PresentObserver observer;
  return observer;
}

void notify_present(const WindowKey& key, std::optional<std::uint64_t> user_timestamp_us) {
  std::lock_guard lock(present_observer_mutex());
  if (present_observer()) present_observer()(key, user_timestamp_us);
}

}  // namespace

void set_present_observer(PresentObserver observer) {
  std::lock_guard lock(present_observer_mutex());
  present_observer() = std::move(observer);
}

// How the picture reaches the screen, measured with bench/compositor on this
// machine (Xvfb, 15 cores shared with other builds, load about 12; ms per
// frame, p50, into a 1401x788 video child, conversion and scaling included):
//   (a) this thread's own X connection: libyuv I420Scale to the child's
//       size, conversion, XShmPutImage:              1080p 3.6, 4K  7.7
//   (b) a native child QWindow drawn from a thread of its own with its own
//       GL context (Mesa's software rasteriser here: no GPU driver), the
//       planes as textures, a shader converting:     1080p 5.4, 4K  8.7
//   (c) conversion at full size and QImage painting in a widget on the GUI
//       thread (the baseline):                       1080p 3.3, 4K  9.0
// (a) is the cheapest at 4K, level with (c) at 1080p, and the only one that
// costs the GUI thread nothing and never re-composes the web view, so it is
// what runs. Scaling first makes its cost follow the child's size, not the
// source's.
//
// Scaling is about half of a present. Of libyuv's filters, only an area
// average keeps text right: on a page of text from 1080p into 1401x788,
// point sampling leaves 14 % of the luma more than 48 levels off the exact
// area average and "linear" (horizontal only) 7.6 %, since both drop rows
// and with them one-pixel strokes; bilinear 0.95 % (CPU 0.9, 2.0 and 2.3 ms
// under load 46). libyuv's box filter is its bilinear one down to half the
// size and a true area average below it, where bilinear drops lines too
// (4K into 1401x788: 9.4 % against 1.8 %, for 3.1 against 6.6 ms), so the
// box filter is asked for: the same cost where bilinear is right. The
// conversion is libyuv's (see video_color::bt709_full_i420_to_bgra_into):
// 1.5 ms of CPU for a 1080p frame against the integer reference's 2.0.
namespace {

// The whole picture is put again at least this often, whatever changed.
constexpr auto kFullRepaintEvery = std::chrono::milliseconds(500);

struct RowSpan {
  std::uint32_t first = 0, end = 0;  // luma rows [first, end), both even or end the height
};

// The rows where `now` differs from `before` (same size), widened to whole
// chroma rows; an empty span when nothing differs.
RowSpan changed_rows(const DecodedFrame& before, const DecodedFrame& now) {
  const std::uint32_t w = now.width, h = now.height, cw = (w + 1) / 2;
  auto row_differs = [&](std::uint32_t r) {
    if (std::memcmp(before.y.data() + std::size_t{r} * before.stride_y, now.y.data() + std::size_t{r} * now.stride_y,
                    w) != 0)
      return true;
    const std::size_t c = r / 2;
    return std::memcmp(before.u.data() + c * before.stride_u, now.u.data() + c * now.stride_u, cw) != 0 ||
           std::memcmp(before.v.data() + c * before.stride_v, now.v.data() + c * now.stride_v, cw) != 0;
  };
  std::uint32_t first = 0;
  while (first < h && !row_differs(first)) ++first;
  if (first == h) return {};
  std::uint32_t last = h - 1;
  while (last > first && !row_differs(last)) --last;
  return {first & ~1u, std::min(h, (last + 2) & ~1u)};
}

bool same_layout(const DecodedFrame& a, const DecodedFrame& b) {
  auto fits = [](const DecodedFrame& f) {
    const std::size_t cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
    return f.height > 0 && f.stride_y >= f.width && f.stride_u >= cw && f.stride_v >= cw &&
           f.y.size() >= std::size_t{f.stride_y} * (f.height - 1) + f.width &&
           f.u.size() >= f.stride_u * (ch - 1) + cw && f.v.size() >= f.stride_v * (ch - 1) + cw;
  };
  return a.width == b.width && a.height == b.height && fits(a) && fits(b);
}

}  // namespace

bool Compositor::present_frame(CompositorWindow& w, const DecodedFrame& frame, const DecodedFrame* previous) {
  const std::uint32_t fw = frame.width, fh = frame.height;
  if (frame.user_timestamp_us) frame_timeline::note_now("presenting", *frame.user_timestamp_us, w.key.window_id);
  // Size switch: a receiver layer change or a sender republish.
  if (w.frame_size != std::make_pair(fw, fh)) {
    TAVIX_INFO(kLogTarget,
               "windows compositor: window {} decoded frame switched {}x{} -> {}x{} (canonical {}) — receiver layer "
               "change or sender republish",
               format_key(w.key), w.frame_size.first, w.frame_size.second, fw, fh, format_size(w.canonical_size));
    const bool had_crop = w.crop.active;
    w.back_buffer = w.frame_size = {fw, fh};
    w.crop = CropState{};
    if (had_crop && w.canonical_size)
      host_.fit_surface_height(w.key, w.canonical_size->first, w.canonical_size->second);
  }
  const auto candidate = scan_dark_bars(frame, w.source_kind);
  const auto decision = decide_crop(w.crop, w.back_buffer.first, w.back_buffer.second, fw, fh, candidate,
                                    clocks_.mono_now());
  w.back_buffer = {decision.buffer_width, decision.buffer_height};
  if (decision.crop_changed) {
    // The surface keeps its width and takes the height that shows the crop
    // (or the whole source again) undistorted.
    if (w.crop.active) host_.fit_surface_height(w.key, w.crop.active_rect.width, w.crop.active_rect.height);
    else if (w.canonical_size) host_.fit_surface_height(w.key, w.canonical_size->first, w.canonical_size->second);
    else host_.fit_surface_height(w.key, fw, fh);
  }

  const video_color::I420View view{frame.y, frame.stride_y, frame.u, frame.stride_u, frame.v, frame.stride_v, fw, fh};
  if (!video_color::i420_input_valid(view)) {
    TAVIX_WARN(kLogTarget, "windows compositor: I420→BGRA conversion failed for {}", w.video);
    return false;
  }
  const PixelRect s = w.crop.active ? w.crop.active_rect : PixelRect{0, 0, fw, fh};
  // Named one by one, not bound: the lambdas below capture them, which the
  // tidy check's parser (clang 14) refuses for a structured binding.
  const std::uint32_t cw = w.child_size.first, ch = w.child_size.second;
  if (cw == 0 || ch == 0) return false;
  auto buf = backend_.buffer(w.video, cw, ch);
  if (!buf) {
    TAVIX_WARN(kLogTarget, "windows compositor: Map failed: {}", "no image for the video child");
    return false;
  }
  // The source rectangle of the picture: x and y of a crop are even, so the
  // chroma planes start on a whole sample.
  video_color::I420View src = view;
  src.y = view.y.subspan(s.y * view.stride_y + s.x);
  src.u = view.u.subspan((s.y / 2) * view.stride_u + s.x / 2);
  src.v = view.v.subspan((s.y / 2) * view.stride_v + s.x / 2);
  src.width = s.width;
  src.height = s.height;
  bool converted = false;
  // Only the rows that changed since the picture the buffer holds, when it
  // holds this window's last frame unscaled: for a page of text with a
  // blinking caret that is a few rows, not a whole frame for this thread,
  // the X server and the compositing manager.
  std::optional<RowSpan> rows;
  const auto now = clocks_.mono_now();
  const bool unscaled = s.width == cw && s.height == ch;
  if (unscaled && previous && !candidate && !w.crop.active && !decision.crop_changed && !w.layers_whole && !w.exposed &&
      w.painted == buf->data && w.painted_size == std::make_pair(cw, ch) &&
      now - w.painted_full_at < kFullRepaintEvery && same_layout(*previous, frame)) {
    rows = changed_rows(*previous, frame);
    // With the rows an overlay drew anew over.
    const std::uint32_t le = std::min(ch, w.layer_rows.second), lf = std::min(w.layer_rows.first, le);
    if (lf < le) {
      const bool none = rows->first == rows->end;
      rows = RowSpan{none ? lf : std::min(rows->first, lf), none ? le : std::max(rows->end, le)};
    }
  }
  if (rows && rows->first == rows->end) {
    // Nothing changed: the child shows this frame already.
    ++w.presented;
    w.retained_painted = true;
    if (frame.user_timestamp_us) frame_timeline::note_now("presented", *frame.user_timestamp_us, w.key.window_id);
    notify_present(w.key, frame.user_timestamp_us);
    return false;
  }
  if (rows) {
    video_color::I420View part = src;
    part.y = src.y.subspan(std::size_t{rows->first} * src.stride_y);
    part.u = src.u.subspan(std::size_t{rows->first / 2} * src.stride_u);
    part.v = src.v.subspan(std::size_t{rows->first / 2} * src.stride_v);
    part.height = rows->end - rows->first;
    converted = video_color::bt709_full_i420_to_bgra_into(part, buf->data + std::size_t{rows->first} * buf->pitch,
                                                          buf->pitch);
  } else if (unscaled) {
    converted = video_color::bt709_full_i420_to_bgra_into(src, buf->data, buf->pitch);
  } else {
    // Scaled in I420 first: fewer pixels to convert when shrinking.
    const std::size_t ccw = cw - cw / 2, cch = ch - ch / 2;
    scratch_.resize(std::size_t{cw} * ch + 2 * ccw * cch);
    std::uint8_t* y = scratch_.data();
    std::uint8_t* u = y + std::size_t{cw} * ch;
    std::uint8_t* v = u + ccw * cch;
    libyuv::I420Scale(src.y.data(), static_cast<int>(src.stride_y), src.u.data(), static_cast<int>(src.stride_u),
                      src.v.data(), static_cast<int>(src.stride_v), static_cast<int>(s.width),
                      static_cast<int>(s.height), y, static_cast<int>(cw), u, static_cast<int>(ccw), v,
                      static_cast<int>(ccw), static_cast<int>(cw), static_cast<int>(ch), libyuv::kFilterBox);
    const video_color::I420View scaled{{y, std::size_t{cw} * ch}, cw, {u, ccw * cch}, ccw, {v, ccw * cch}, ccw, cw, ch};
    converted = video_color::bt709_full_i420_to_bgra_into(scaled, buf->data, buf->pitch);
  }
  if (!converted) {
    w.painted = nullptr;  // what the buffer holds is no picture any more
    TAVIX_WARN(kLogTarget, "windows compositor: I420→BGRA conversion failed for {}", w.video);
    return false;
  }
  if (candidate) {
    // Blank what lies outside the candidate, mapped onto the child.
    const auto& r = *candidate;
    const std::int64_t x0 = std::max<std::int64_t>(r.x, s.x), x1 = std::min<std::int64_t>(r.x + r.width, s.x + s.width);
    const std::int64_t y0 = std::max<std::int64_t>(r.y, s.y),
                       y1 = std::min<std::int64_t>(r.y + r.height, s.y + s.height);
    auto map_x = [&](std::int64_t x) { return std::clamp<std::int64_t>((x - s.x) * cw / s.width, 0, cw); };
    auto map_y = [&](std::int64_t y) { return std::clamp<std::int64_t>((y - s.y) * ch / s.height, 0, ch); };
    const std::int64_t cx0 = x0 < x1 ? map_x(x0) : 0, cx1 = x0 < x1 ? map_x(x1) : 0;
    const std::int64_t cy0 = y0 < y1 ? map_y(y0) : 0, cy1 = y0 < y1 ? map_y(y1) : 0;
    for (std::int64_t row = 0; row < ch; ++row) {
      std::uint8_t* p = buf->data + row * buf->pitch;
      if (row < cy0 || row >= cy1) {
        std::memset(p, 0, std::size_t{cw} * 4);
        continue;
      }
      std::memset(p, 0, static_cast<std::size_t>(cx0) * 4);
      std::memset(p + cx1 * 4, 0, static_cast<std::size_t>(cw - cx1) * 4);
    }
  }
  if (!composited_) blend_layers(w, *buf, cw, ch, rows ? rows->first : 0, rows ? rows->end : ch);
  const auto put = rows ? backend_.put_rows(w.video, rows->first, rows->end - rows->first) : backend_.put(w.video);
  w.retained_painted = put == platform::x11_present::Put::shown;
  if (put == platform::x11_present::Put::shown) {
    w.layers_whole = false;
    w.layer_rows = {0, 0};
    w.exposed = false;
  }
  if (put != platform::x11_present::Put::shown || (!rows && (!unscaled || candidate))) {
    w.painted = nullptr;
  } else if (!rows) {
    w.painted = buf->data;
    w.painted_size = {cw, ch};
    w.painted_full_at = now;
  }
  if (put == platform::x11_present::Put::shown) {
    if (frame.user_timestamp_us) frame_timeline::note_now("presented", *frame.user_timestamp_us, w.key.window_id);
    ++w.presented;
    notify_present(w.key, frame.user_timestamp_us);
  }
  return put == platform::x11_present::Put::lost;
}

// Where no compositing manager runs, X draws the overlays' transparent
// pixels black: 0.8 s after a remote window opened, its whole video turned
// black under the control overlay, and the pointer overlay drew its remote
// pointers on black. So the overlays are redirected (XComposite, manually):
// X then draws nothing of them, the video beneath shows where they lie, and
// their pixels, read back on damage, are blended into the video's own
// picture before it is put. The overlays stay the web views they are, where
// they are: input over the video still reaches the control page (clicks,
// hover, keys, the input method, its cursors) and its stacking and focus go
// on as with a compositing manager. The other way, an input-only window
// over the video with the drawings painted here, would have meant drawing
// the pages' pointers, strokes, banner and hint natively, and forwarding
// every input event and cursor into the control page by hand.
//
// Only one client may redirect a window manually: a compositing manager
// that starts redirects every top-level window and fails while one of ours
// is held (picom 9 logs "Another composite manager is already running" and
// tries again until it is let go). Its taking of the _NET_WM_CM_Sn
// selection reaches this thread first, which lets go at once.
void Compositor::follow_compositing() {
  const bool composed = backend_.compositing_manager();
  if (compositing_known_ && composed == composited_) return;
  const bool first = !compositing_known_;
  compositing_known_ = true;
  composited_ = composed;
  if (composed) {
    if (!first)
      TAVIX_INFO(kLogTarget, "windows compositor: a compositing manager runs now: it composes the overlays again");
    for (auto& [k, w] : windows_) release_overlays(*w);
    backend_.flush();
    for (auto& [k, w] : windows_) repaint(*w);
    return;
  }
  TAVIX_INFO(kLogTarget,
             "windows compositor: no compositing manager runs: the overlays are drawn into the video of each remote "
             "window");
  for (auto& [k, w] : windows_) {
    adopt_overlays(*w);
    w->layers_whole = true;
  }
}

void Compositor::adopt_overlays(CompositorWindow& w) {
  for (const auto which : {Overlay::pointer, Overlay::control}) {
    const std::size_t s = slot(which);
    const NativeWindow handle = overlay_handle(which, w.key).value_or(0);
    if (handle == w.redirected[s]) continue;
    if (w.redirected[s] != 0) {
      backend_.release_overlay(w.redirected[s]);
      w.redirected[s] = 0;
      w.layers[s] = OverlayLayer{};
      w.layers_whole = true;
    }
    if (handle == 0) continue;
    if (backend_.redirect_overlay(handle)) {
      w.redirected[s] = handle;
      w.redirect_refused[s] = false;
      w.layers_whole = true;
    } else if (!w.redirect_refused[s]) {
      // Asked again at every tick: a compositing manager that holds it goes
      // with its selection, which this thread hears of.
      w.redirect_refused[s] = true;
      TAVIX_WARN(kLogTarget,
                 "windows compositor: the {} overlay of {} cannot be redirected; without a compositing manager it "
                 "shows black over the video",
                 which == Overlay::pointer ? "pointer" : "control", format_key(w.key));
    }
  }
}

void Compositor::release_overlays(CompositorWindow& w) {
  for (std::size_t s = 0; s < 2; ++s) {
    if (w.redirected[s] != 0) backend_.release_overlay(w.redirected[s]);
    w.redirected[s] = 0;
    w.redirect_refused[s] = false;
    if (w.layers[s].painted()) w.layers_whole = true;
    w.layers[s] = OverlayLayer{};
  }
}

void Compositor::refresh_layers(CompositorWindow& w) {
  adopt_overlays(w);
  const auto video = backend_.root_rect(w.video);
  for (std::size_t s = 0; s < 2; ++s) {
    auto& layer = w.layers[s];
    const bool was = layer.painted();
    const std::uint32_t was_first = layer.painted_first, was_end = layer.painted_end;
    // A hidden overlay draws nothing on screen, whatever its page last drew;
    // nor does one whose page has not painted its document at its size yet.
    const Overlay which = s == slot(Overlay::pointer) ? Overlay::pointer : Overlay::control;
    std::optional<OverlayPixels> px;
    if (w.redirected[s] != 0 && w.overlay_shown[s].value_or(false) && overlay_page_painted(which, w.key))
      px = backend_.overlay_pixels(w.redirected[s]);
    if (!px) {
      if (was) mark_layer_rows(w, was_first, was_end, layer.dy);
      layer = OverlayLayer{};
      continue;
    }
    // Redirected anew, the overlay may have been drawn black over the video
    // meanwhile, which the video child does not draw again by itself.
    if (px->holds != layer.holds) w.layers_whole = true;
    layer.holds = px->holds;
    // Where it lies over the video: moved, all it paints moved with it.
    std::int32_t dx = 0, dy = 0;
    if (video)
      if (const auto at = backend_.root_rect(w.redirected[s])) {
        dx = at->x - video->x;
        dy = at->y - video->y;
      }
    if ((dx != layer.dx || dy != layer.dy) && was) w.layers_whole = true;
    layer.dx = dx;
    layer.dy = dy;
    const bool same_image = px->data == layer.data && px->pitch == layer.pitch && px->width == layer.width &&
                            px->height == layer.height;
    if (px->version == layer.version && same_image) continue;
    // The reading after the one held here: only its changed rows differ.
    const bool next = same_image && layer.data != nullptr && px->version == layer.version + 1;
    layer.data = px->data;
    layer.pitch = px->pitch;
    layer.width = px->width;
    layer.height = px->height;
    layer.version = px->version;
    if (next) {
      const auto first = static_cast<std::uint32_t>(std::max(px->changed_first, 0));
      const auto end = static_cast<std::uint32_t>(std::max(px->changed_end, px->changed_first));
      if (update_painted_spans(layer, first, end)) mark_layer_rows(w, first, end, dy);
    } else {
      find_painted_spans(layer);
      if (was) mark_layer_rows(w, was_first, was_end, dy);
      if (layer.painted()) mark_layer_rows(w, layer.painted_first, layer.painted_end, dy);
    }
  }
}

void Compositor::mark_layer_rows(CompositorWindow& w, std::int64_t first, std::int64_t end, std::int32_t dy) {
  const std::int64_t h = w.child_size.second;
  // Even rows first: a changed row is converted with its chroma row's pair.
  first = std::clamp<std::int64_t>(first + dy, 0, h) & ~std::int64_t{1};
  end = std::min<std::int64_t>(h, (std::clamp<std::int64_t>(end + dy, 0, h) + 1) & ~std::int64_t{1});
  if (first >= end) return;
  auto& rows = w.layer_rows;
  if (rows.first >= rows.second) rows = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)};
  else
    rows = {std::min<std::uint32_t>(rows.first, static_cast<std::uint32_t>(first)),
            std::max<std::uint32_t>(rows.second, static_cast<std::uint32_t>(end))};
}

void Compositor::blend_layers(CompositorWindow& w, const PixelBuffer& buf, std::uint32_t width, std::uint32_t height,
                              std::uint32_t row_first, std::uint32_t row_end) {
  // The control overlay first: the pointer overlay stands above it.
  for (const auto which : {Overlay::control, Overlay::pointer}) {
    const auto& layer = w.layers[slot(which)];
    if (layer.painted()) blend_layer(layer, buf.data, buf.pitch, width, height, layer.dx, layer.dy, row_first, row_end);
  }
}

void Compositor::repaint(CompositorWindow& w) {
  if (!w.retained_frame || w.hidden || w.surface == 0 || !backend_.is_shown(w.surface)) return;
  DecodedFrame frame = std::move(*w.retained_frame);
  w.retained_frame.reset();
  // The child shows this very frame: only the rows the overlays drew over
  // anew, unless the whole picture is due.
  const bool lost = present_frame(w, frame, w.retained_painted ? &frame : nullptr);
  w.retained_frame = std::move(frame);
  if (lost) recover_device(w);
}

void Compositor::rebuild_visibility() {
  std::vector<std::pair<WindowKey, bool>> table;
  for (const auto& [k, wp] : windows_) {
    const auto& w = *wp;
    bool visible = true;
    if (w.retained_frame) visible = !w.hidden && w.surface != 0 && backend_.is_shown(w.surface);
    table.emplace_back(k, visible);
  }
  replace_visibility(std::move(table));
}

void Compositor::refit_pending_geometry() {
  for (const auto& pending : take_pending_geometry()) {
    auto it = windows_.find(pending.key);
    if (it == windows_.end()) continue;
    auto& w = *it->second;
    if (pending.client_size) w.reported_client_size = pending.client_size;
    // The size the surface's resize events reported, before the one the
    // display has: the shell reports a resize it asked for as soon as it
    // asks, and the window manager applies it later, seconds later on a
    // loaded machine. Read from the display in the same tick as the event,
    // the old size put the video child back to it, and no later event came
    // to correct it (a 1920 x 1124 surface kept an 800 x 600 child).
    auto size = w.reported_client_size;
    if (!size) size = backend_.client_size(w.surface);
    if (!size) continue;
    reposition_video(pending.key, size->first, size->second);
  }
}

}  // namespace tavix::compositor
