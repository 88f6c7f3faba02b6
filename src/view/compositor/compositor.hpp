#pragma once
// The compositor thread's own state and work: each remote window's video
// child and crop state, the tick (drain the commands, present each window's
// newest waiting frame) and the three jobs after it (visibility table, coalesced geometry,
// overlay stacking). Everything here runs on the compositor thread alone;
// other threads reach it through the command queue and the frame inbox.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/content_crop.hpp"
#include "view/compositor/frame_inbox.hpp"
#include "view/compositor/overlay_layer.hpp"
#include "view/compositor/types.hpp"
#include "view/compositor/video_backend.hpp"

namespace tavix::compositor {

// What the compositor thread asks of the web views. Every request is
// posted to the GUI thread and never awaited.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // The surface's first size for a source of width x height.
  virtual void resize_surface(const WindowKey& key, std::uint32_t width, std::uint32_t height) = 0;
  virtual void reveal_surface(const WindowKey& key) = 0;
  // Keeps the surface's width and sets its height for this content size
  // (a committed content crop, or the canonical size when a crop ends).
  virtual void fit_surface_height(const WindowKey& key, std::uint32_t content_width, std::uint32_t content_height) = 0;
  virtual void set_overlay_shown(const WindowKey& key, Overlay which, bool shown) = 0;
  virtual void close_overlays(const WindowKey& key) = 0;
};

// Requests through the shell in the application-handle slot; nothing while
// the slot is empty.
WebViewHost& shell_web_view_host();

inline constexpr std::uint32_t kInitialVideoWidth = 800;
inline constexpr std::uint32_t kInitialVideoHeight = 600;

struct CompositorWindow {
  WindowKey key;
  std::string title;
  std::optional<DecodedFrame> retained_frame;
  std::optional<std::string> share_instance_id;
  CropState crop;
  NativeWindow surface = 0;
  NativeWindow video = 0;
  // The picture as presented (the crop in force, else the frame) and the
  // last presented frame's size.
  std::pair<std::uint32_t, std::uint32_t> back_buffer{kInitialVideoWidth, kInitialVideoHeight};
  std::pair<std::uint32_t, std::uint32_t> frame_size{kInitialVideoWidth, kInitialVideoHeight};
  // The video child's size in pixels.
  std::pair<std::uint32_t, std::uint32_t> child_size{kInitialVideoWidth, kInitialVideoHeight};
  // The surface's client size as its last resize event reported it.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reported_client_size;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> canonical_size;
  bool video_settled = false;
  bool hidden = false;
  publisher::ShareKind source_kind = publisher::ShareKind::window;
  // What each overlay (pointer, control) was last asked to be; none before
  // the first ask.
  std::optional<bool> overlay_shown[2];
  std::uint64_t presented = 0;
  // The child's buffer as the last full present of an unscaled picture
  // left it (none after any other present): a next frame of the same size
  // redraws only the rows that differ from the frame painted there, which
  // `retained_painted` says the retained frame is. Once a while the whole
  // picture is put again.
  const std::uint8_t* painted = nullptr;
  std::pair<std::uint32_t, std::uint32_t> painted_size{0, 0};
  MonoTime painted_full_at{};
  bool retained_painted = false;
  // Where no compositing manager runs: the overlay windows (pointer,
  // control) redirected for this window (0: none), whether a refusal was
  // told, and what each draws. What they drew anew since the picture was
  // last put is to be put again: the rows [first, end) of the child that it
  // touched, or the whole picture (`layers_whole`: an overlay moved over
  // the video, came, went or was redirected anew).
  NativeWindow redirected[2] = {0, 0};
  bool redirect_refused[2] = {false, false};
  OverlayLayer layers[2];
  bool layers_whole = false;
  std::pair<std::uint32_t, std::uint32_t> layer_rows{0, 0};
  // The display exposed the video child: its whole picture is to be put
  // again, whether or not a frame comes.
  bool exposed = false;

  bool layers_pending() const { return layers_whole || layer_rows.first < layer_rows.second; }
};

// The placeholder colour a window shows until its first frame (BGRA).
inline constexpr std::uint8_t kPlaceholderBgra[4] = {54, 46, 41, 255};

// Hands the allocator's free pages back to the system (malloc_trim).
using HeapTrim = std::function<void()>;
HeapTrim system_heap_trim();

// A closed window's memory goes back to the system this long after the
// last window closed, or this long after the first one closed, whichever
// comes first (see Compositor::release_freed_memory).
inline constexpr auto kTrimAfterLastClose = std::chrono::seconds(5);
inline constexpr auto kTrimAfterFirstClose = std::chrono::seconds(30);

class Compositor {
 public:
  // Borrowed: all must outlive the compositor.
  Compositor(VideoBackend& backend, WebViewHost& host, CommandQueue& queue, FrameInbox& inbox,
             Clocks& clocks = system_clocks(), HeapTrim trim = system_heap_trim());
  ~Compositor();  // removes every window

  // Drain and apply every command, then present the newest waiting frame of
  // each window that has one.
  void tick();
  // Visibility table, coalesced geometry, overlay stacking, in this order;
  // then the memory of windows closed a while ago goes back.
  void after_tick();

  void apply(CompositorCommand command);
  void apply_remove_all();

  // Follows the display's compositing manager coming or going: with none,
  // the overlays are redirected and blended into the video here; with one,
  // they are left to it. The thread calls this as soon as the display's
  // events are read (a manager that starts must find the overlays
  // released), and every tick does too.
  void follow_compositing();
  // Whether the overlays are blended here (no compositing manager).
  bool blends_overlays() const { return !composited_; }

  // Reads for tests and the benchmark.
  const CompositorWindow* window(const WindowKey& key) const;
  std::size_t window_count() const { return windows_.size(); }
  std::uint64_t restack_count() const { return restacks_; }

 private:
  void create(command::Create& c);
  void set_hidden(const WindowKey& key, bool hidden);
  void update_canonical(const WindowKey& key, std::uint32_t width, std::uint32_t height);
  void reposition_video(const WindowKey& key, std::uint32_t width, std::uint32_t height);
  void place_overlays(const WindowKey& key);
  // Shows or hides each overlay that has a handle; one whose page has not
  // loaded yet stays hidden.
  void set_overlays_shown(CompositorWindow& w, bool shown);
  void destroy_remote_window(const WindowKey& key);
  void publish_registry();
  std::vector<ContentFrame> collect_content_frames();
  // Presents the newest waiting frame of every window that has one.
  void frame_step();
  void present_waiting(const WindowKey& key, DecodedFrame frame);
  // True when the display connection was lost under the present.
  // `previous`, when given, is the frame the child's buffer shows now.
  bool present_frame(CompositorWindow& w, const DecodedFrame& frame, const DecodedFrame* previous = nullptr);
  void recover_device(CompositorWindow& current);
  void present_placeholder(CompositorWindow& w);
  void rebuild_visibility();
  void refit_pending_geometry();
  void restack_overlays();
  // Restacks the window's overlays above its surface if they do not stand
  // there; true when it asked for a change.
  bool stack_group(const CompositorWindow& w, const std::vector<NativeWindow>& order);
  void send_self(CompositorCommand command);
  void release_freed_memory();
  // The overlays' redirection and layers where no compositing manager runs.
  void adopt_overlays(CompositorWindow& w);
  void release_overlays(CompositorWindow& w);
  void refresh_layers(CompositorWindow& w);
  void blend_layers(CompositorWindow& w, const PixelBuffer& buf, std::uint32_t width, std::uint32_t height,
                    std::uint32_t row_first, std::uint32_t row_end);
  // The rows [first, end) of a layer (lying `dy` rows down the video) to be
  // put again.
  static void mark_layer_rows(CompositorWindow& w, std::int64_t first, std::int64_t end, std::int32_t dy);
  // Puts the retained frame again, whole, where the window is visible.
  void repaint(CompositorWindow& w);

  VideoBackend& backend_;
  WebViewHost& host_;
  CommandQueue& queue_;
  FrameInbox& inbox_;
  Clocks& clocks_;
  HeapTrim trim_;
  // Since the first and the last window closed that the heap has not been
  // trimmed after.
  std::optional<MonoTime> first_close_, last_close_;
  std::unordered_map<WindowKey, std::unique_ptr<CompositorWindow>, WindowKeyHash> windows_;
  // The window that stood above each group at its last stacking (0: none).
  std::unordered_map<WindowKey, NativeWindow, WindowKeyHash> anchors_;
  std::vector<std::uint8_t> scratch_;
  std::uint64_t restacks_ = 0;
  // What the display last said of a compositing manager (none known before
  // the first tick).
  bool composited_ = true;
  bool compositing_known_ = false;
};

// The first window above `surface` in a bottom-first stacking order that is
// neither of the window's own overlays; 0 when none (or no surface).
NativeWindow window_above_group(const std::vector<NativeWindow>& order, NativeWindow surface,
                                std::optional<NativeWindow> control, std::optional<NativeWindow> pointer);

// The overlays that exist stand directly above the surface, the pointer
// overlay above the control overlay.
bool group_in_order(const std::vector<NativeWindow>& order, NativeWindow surface, std::optional<NativeWindow> control,
                    std::optional<NativeWindow> pointer);

// Told on the compositor thread, right after each frame reaches the screen,
// which window it was and the sharer's capture time the frame carried: how
// glass-to-glass latency and presented frame rates are measured. Empty by
// default; set it before frames flow.
using PresentObserver = std::function<void(const WindowKey& key, std::optional<std::uint64_t> user_timestamp_us)>;
void set_present_observer(PresentObserver observer);

// Starts the compositor thread "tavix-compositor" on `queue` with a display
// connection of its own. Used once, by the process's queue.
void spawn_compositor_thread(CommandQueue& queue);

}  // namespace tavix::compositor
