/*
 * Puts an X11 presenting connection behind the VideoBackend interface, so that the code above
 * handles its own rectangle, buffer and overlay types and no X11 ones. open_x11_backend opens the
 * connection and hands it to an adapter, which forwards each call to it, converting geometry on
 * the way in and answers on the way out. The adapter keeps no state besides the connection, so
 * what is true of a window is asked for afresh on each call.
 */
#include "view/compositor/x11_backend.hpp"

#include "platform/x11_present/x11_present.hpp"

namespace tavix::compositor {
namespace {

namespace xp = platform::x11_present;

xp::Rect to_x(ScreenRect r) { return xp::Rect{r.x, r.y, r.width, r.height}; }

class X11Backend final : public VideoBackend {
 public:
  explicit X11Backend(std::unique_ptr<xp::X11Present> x) : x_(std::move(x)) {}

  int fd() const override { return x_->fd(); }
  void dispatch() override { x_->dispatch(); }
  std::optional<NativeWindow> create_child(NativeWindow surface, ScreenRect rect) override {
    return x_->create_child(surface, to_x(rect));
  }
  void destroy_child(NativeWindow child) override { x_->destroy_child(child); }
  void show_child(NativeWindow child, bool shown) override { x_->show_child(child, shown); }
  void move_child(NativeWindow child, ScreenRect rect) override { x_->move_child(child, to_x(rect)); }
  // No rectangle from the connection stays no rectangle here; it is not turned into one of zero
  // size, which a caller could take for a real place.
  std::optional<ScreenRect> root_rect(NativeWindow window) override {
    auto r = x_->root_rect(window);
    if (!r) return std::nullopt;
    return ScreenRect{r->x, r->y, r->width, r->height};
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> client_size(NativeWindow window) override {
    return x_->client_size(window);
  }
  bool is_shown(NativeWindow surface) override { return x_->is_shown(surface); }
  // The pointer and pitch are those of the connection's own buffer: no pixels are copied, so what
  // the caller writes goes straight to the memory that put and put_rows work from.
  std::optional<PixelBuffer> buffer(NativeWindow child, std::uint32_t width, std::uint32_t height) override {
    auto b = x_->buffer(child, width, height);
    if (!b) return std::nullopt;
    return PixelBuffer{b->data, b->pitch};
  }
  xp::Put put(NativeWindow child) override { return x_->put(child); }
  xp::Put put_rows(NativeWindow child, std::uint32_t y, std::uint32_t height) override {
    return x_->put_rows(child, y, height);
  }
  void recover() override { x_->recover(); }
  std::vector<NativeWindow> take_exposed() override {
    auto exposed = x_->take_exposed();
    return {exposed.begin(), exposed.end()};
  }
  std::vector<NativeWindow> take_lost() override {
    auto lost = x_->take_lost();
    return {lost.begin(), lost.end()};
  }
  std::vector<NativeWindow> stacking_order() override { return x_->stacking_order(); }
  void place(NativeWindow window, ScreenRect rect) override { x_->place(window, to_x(rect)); }
  void restack_above(NativeWindow window, NativeWindow sibling) override { x_->restack_above(window, sibling); }
  void flush() override { x_->flush(); }
  bool compositing_manager() override { return x_->compositing_manager(); }
  bool redirect_overlay(NativeWindow window) override { return x_->redirect(window); }
  void release_overlay(NativeWindow window) override { x_->unredirect(window); }
  std::optional<OverlayPixels> overlay_pixels(NativeWindow window) override {
    auto c = x_->contents(window);
    if (!c) return std::nullopt;
    // Filled by position, so the order here has to follow the order of the fields in
    // OverlayPixels.
    return OverlayPixels{c->data,    c->pitch, c->width,         c->height,
                         c->version, c->holds, c->changed_first, c->changed_end};
  }

 private:
  // Sole owner of the connection, which goes when the backend does.
  std::unique_ptr<xp::X11Present> x_;
};

}  // namespace

Result<std::unique_ptr<VideoBackend>> open_x11_backend(const char* display) {
  auto x = xp::X11Present::open(display);
  // A display that cannot be opened yields the connection's own error, and no backend is made.
  if (!x) return fail(x.error());
  return std::unique_ptr<VideoBackend>(new X11Backend(std::move(*x)));
}

}  // namespace tavix::compositor
