// Figures for the compositor's drawing: I420 to BGRA conversion beside
// libyuv's I420ToARGB, and the cost of presenting one frame (1080p and 4K)
// into a 1401x788 video child, for each way of drawing:
//   (a) the compositor thread's own X connection: libyuv I420Scale to the
//       child's size, our conversion, MIT-SHM XShmPutImage (XPutImage when
//       MIT-SHM is off), as the compositor does it;
//   (c) the baseline: conversion at full size, then QImage painting scaled
//       in a widget on the GUI thread.
// Runs on its own Xvfb unless --display is given. Prints ms per frame.
// Conversion, p50 on one core of the shared build machine: 1080p 0.69 ms
// (plain path 13.5 ms, libyuv I420ToARGB 0.59 ms), 4K 5.5 ms (plain 53 ms,
// libyuv 3.3 ms); presenting (a) 1080p 5.6 ms, 4K 7.9 ms (13.9 and 15.8 ms
// with the plain conversion).

#include <libyuv/convert_argb.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compositor/compositor.hpp"
#include "compositor/registry.hpp"
#include "compositor/video_color.hpp"
#include "compositor/x11_backend.hpp"
#include "tavix_test/xvfb.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

using namespace tavix;
using namespace tavix::compositor;
using Clock = std::chrono::steady_clock;

namespace {

DecodedFrame make_frame(std::uint32_t w, std::uint32_t h) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.stride_y = w;
  f.stride_u = f.stride_v = (w + 1) / 2;
  f.y.resize(std::size_t{w} * h);
  f.u.resize(f.stride_u * ((h + 1) / 2));
  f.v.resize(f.u.size());
  for (std::size_t i = 0; i < f.y.size(); ++i) f.y[i] = static_cast<std::uint8_t>(i * 31 % 251);
  for (std::size_t i = 0; i < f.u.size(); ++i) {
    f.u[i] = static_cast<std::uint8_t>(i * 7 % 253);
    f.v[i] = static_cast<std::uint8_t>(i * 13 % 241);
  }
  return f;
}

struct Stats {
  double mean = 0, p50 = 0, p99 = 0;
};

template <class F>
Stats measure(int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs + 3; ++i) {
    const auto t0 = Clock::now();
    f(i);
    const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i >= 3) ms.push_back(d);  // the first runs warm caches and allocate
  }
  std::sort(ms.begin(), ms.end());
  Stats s;
  for (double d : ms) s.mean += d;
  s.mean /= ms.size();
  s.p50 = ms[ms.size() / 2];
  s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return s;
}

void print(const char* what, const char* size, Stats s) {
  std::printf("%-44s %-5s mean %7.2f ms  p50 %7.2f ms  p99 %7.2f ms\n", what, size, s.mean, s.p50, s.p99);
}

class NullHost final : public WebViewHost {
 public:
  void resize_surface(const WindowKey&, std::uint32_t, std::uint32_t) override {}
  void reveal_surface(const WindowKey&) override {}
  void fit_surface_height(const WindowKey&, std::uint32_t, std::uint32_t) override {}
  void set_overlays_shown(const WindowKey&, bool) override {}
  void close_overlays(const WindowKey&) override {}
};

class ImageWidget : public QWidget {
 public:
  QImage image;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(rect(), image);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 60;
  std::string display;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--display") == 0 && i + 1 < argc) display = argv[++i];
  }
  std::unique_ptr<test::Xvfb> xvfb;
  if (display.empty()) {
    xvfb = std::make_unique<test::Xvfb>(1920, 1080);
    if (!xvfb->ok()) {
      std::fprintf(stderr, "no Xvfb: %s\n", xvfb->error().c_str());
      return 1;
    }
    display = xvfb->display();
  }
  ::setenv("DISPLAY", display.c_str(), 1);

  const std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>> sizes[] = {{"1080p", {1920, 1080}},
                                                                                   {"4K", {3840, 2160}}};
  std::printf("I420 -> BGRA conversion, full frame (%d runs)\n", runs);
  for (const auto& [name, wh] : sizes) {
    const auto f = make_frame(wh.first, wh.second);
    std::vector<std::uint8_t> out(std::size_t{wh.first} * wh.second * 4);
    const video_color::I420View view{f.y, f.stride_y, f.u, f.stride_u, f.v, f.stride_v, f.width, f.height};
    print("  video_color::i420_to_bgra (bt709 full)", name,
          measure(runs, [&](int) { video_color::i420_to_bgra_into(view, {}, out.data(), wh.first * 4); }));
    {
      const bool was = video_color::testing::set_vector_conversion(false);
      print("  video_color::i420_to_bgra, plain path", name,
            measure(runs, [&](int) { video_color::i420_to_bgra_into(view, {}, out.data(), wh.first * 4); }));
      video_color::testing::set_vector_conversion(was);
    }
    print("  video_color::i420_to_bgra, allocating", name, measure(runs, [&](int) {
            auto v = video_color::i420_to_bgra(view, {});
            (void)v;
          }));
    print("  libyuv::I420ToARGB (bt601 video)", name, measure(runs, [&](int) {
            libyuv::I420ToARGB(f.y.data(), static_cast<int>(f.stride_y), f.u.data(), static_cast<int>(f.stride_u),
                               f.v.data(), static_cast<int>(f.stride_v), out.data(), static_cast<int>(wh.first * 4),
                               static_cast<int>(wh.first), static_cast<int>(wh.second));
          }));
  }

  // (a): a surface of 1401 x 832, the video child 1401 x 788 below the header.
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", display.c_str());
    return 1;
  }
  const Window surface = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1401, 832, 0, 0, 0);
  XMapWindow(dpy, surface);
  XSync(dpy, False);
  std::printf("\nPresent one frame into a 1401x788 video child (%d runs; conversion, scaling and the put)\n", runs);
  {
    auto backend = open_x11_backend(display.c_str());
    if (!backend) {
      std::fprintf(stderr, "%s\n", backend.error().c_str());
      return 1;
    }
    NullHost host;
    CommandQueue queue;
    FrameInbox inbox;
    Compositor comp(**backend, host, queue, inbox);
    const WindowKey key{"bench", 1};
    comp.apply(command::Create{key, "bench", std::nullopt, static_cast<NativeWindow>(surface), std::nullopt,
                               ShareSourceKind::window});
    comp.apply(command::RepositionVideo{key, 1401, 832});
    for (const auto& [name, wh] : sizes) {
      const auto f = make_frame(wh.first, wh.second);
      print("  (a) X child, I420Scale + convert + XShmPutImage", name, measure(runs, [&](int) {
              inbox.put(key, f);
              comp.tick();
            }));
    }
    std::printf("      frames presented: %llu\n", static_cast<unsigned long long>(comp.window(key)->presented));
  }

  {
    int qargc = 1;
    char app_name[] = "tavix_compositor_bench";
    char* qargv[] = {app_name, nullptr};
    QApplication app(qargc, qargv);
    ImageWidget widget;
    widget.resize(1401, 788);
    widget.show();
    for (int i = 0; i < 20; ++i) app.processEvents();
    for (const auto& [name, wh] : sizes) {
      const auto f = make_frame(wh.first, wh.second);
      const video_color::I420View view{f.y, f.stride_y, f.u, f.stride_u, f.v, f.stride_v, f.width, f.height};
      widget.image = QImage(static_cast<int>(wh.first), static_cast<int>(wh.second), QImage::Format_RGB32);
      print("  (c) GUI thread, convert + QImage painting", name, measure(runs, [&](int) {
              video_color::i420_to_bgra_into(view, {}, widget.image.bits(),
                                             static_cast<std::size_t>(widget.image.bytesPerLine()));
              widget.repaint();
              app.processEvents();
            }));
    }
  }
  XDestroyWindow(dpy, surface);
  XCloseDisplay(dpy);
  return 0;
}
