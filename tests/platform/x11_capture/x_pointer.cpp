/*
 * Small X11 helpers for tests, each opening its own connection to $DISPLAY and closing it before
 * returning. The mode change is the involved one: it finds or creates a RandR mode, orders the
 * screen and CRTC changes by whether the size grows, and gathers protocol errors through a
 * temporary handler.
 */
#include "x_pointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <cstdio>
#include <string>

namespace tavix::test {

bool warp_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  // With None as the source window the move is unconditional, and x and y count from the root's
  // origin.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

namespace {
// Xlib's error handler takes no user data, so the code goes through a global. Installing this
// handler also replaces the default one, which would end the process on a protocol error.
int g_x_error = 0;
int record_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}
}  // namespace

std::string set_screen_size(int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  g_x_error = 0;
  auto* previous = XSetErrorHandler(record_error);
  if (d == nullptr) return "no X server";
  const Window root = DefaultRootWindow(d);
  std::string error;
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  if (res == nullptr || res->noutput < 1 || res->ncrtc < 1) {
    error = "no RandR outputs";
  } else {
    const RROutput output = res->outputs[0];
    XRROutputInfo* out = XRRGetOutputInfo(d, res, output);
    // An output that is switched off has CRTC 0; the first CRTC is then used to drive it.
    const RRCrtc crtc = out != nullptr && out->crtc != 0 ? out->crtc : res->crtcs[0];
    char name[32];
    std::snprintf(name, sizeof name, "%dx%d_test", width, height);
    XRRModeInfo info{};
    info.width = static_cast<unsigned>(width);
    info.height = static_cast<unsigned>(height);
    info.hTotal = static_cast<unsigned>(width);
    info.vTotal = static_cast<unsigned>(height);
    // With totals equal to the visible size there is no blanking, so the clock is pixels times 60
    // Hz: 1920x1080 gives 124416000.
    info.dotClock = static_cast<unsigned long>(width) * height * 60;
    info.name = name;
    info.nameLength = static_cast<unsigned>(std::string(name).size());
    // A mode of this size that the output has already is used as it is.
    RRMode mode = 0;
    for (int m = 0; out != nullptr && m < out->nmode && mode == 0; ++m)
      for (int k = 0; k < res->nmode; ++k)
        if (res->modes[k].id == out->modes[m] && res->modes[k].width == info.width &&
            res->modes[k].height == info.height)
          mode = res->modes[k].id;
    if (mode == 0) {
      mode = XRRCreateMode(d, root, &info);
      XRRAddOutputMode(d, output, mode);
      XSync(d, False);
      // The resources carry the configuration's time stamp, which the new
      // mode moved on: a CRTC set with the old one is refused.
      XRRFreeScreenResources(res);
      res = XRRGetScreenResources(d, root);
    }
    XRRCrtcInfo* current = XRRGetCrtcInfo(d, res, crtc);
    const bool growing = current == nullptr || width > static_cast<int>(current->width) ||
                         height > static_cast<int>(current->height);
    // 25.4 mm per inch over 96 dpi, in whole numbers: 1920 pixels make 508 mm.
    const int mm_w = width * 254 / 960, mm_h = height * 254 / 960;  // 96 dpi
    if (growing) XRRSetScreenSize(d, root, width, height, mm_w, mm_h);
    RROutput outputs[1] = {output};
    if (XRRSetCrtcConfig(d, res, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, outputs, 1) != 0)
      error = "XRRSetCrtcConfig refused the mode";
    if (!growing) XRRSetScreenSize(d, root, width, height, mm_w, mm_h);
    if (current != nullptr) XRRFreeCrtcInfo(current);
    if (out != nullptr) XRRFreeOutputInfo(out);
  }
  if (res != nullptr) XRRFreeScreenResources(res);
  // Errors arrive asynchronously, so the queue is flushed before the code is read and while the
  // handler is still installed. A reason found earlier wins over the error number.
  XSync(d, False);
  if (error.empty() && g_x_error != 0) error = "X error " + std::to_string(g_x_error);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return error;
}

int input_shape_rectangles(std::uint32_t window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return -1;
  // Starts at -1 so that a query that fills in no count is told apart from an empty input shape,
  // which gives 0.
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, window, ShapeInput, &count, &ordering);
  if (rects != nullptr) XFree(rects);
  XCloseDisplay(d);
  return count;
}

}  // namespace tavix::test
