// Figures for the compositor's drawing: I420 to BGRA conversion (the
// integer reference, and libyuv's BT.709 full-range conversion the
// compositor runs), libyuv's scaling filters from 1080p into a 1401x788
// child with the error each leaves on text-like content against the exact
// area average, and the cost of presenting one frame (1080p and 4K) into a
// 1401x788 video child, for each way of drawing:
//   (a) the compositor thread's own X connection: libyuv I420Scale to the
//       child's size, libyuv's conversion, MIT-SHM XShmPutImage (XPutImage when
//       MIT-SHM is off), as the compositor does it;
//   (b) a native child QWindow of the surface, drawn from a thread of its
//       own with its own QOpenGLContext: the planes as textures, a shader
//       converting and scaling, the swap waited for (then a flat frame read
//       back from the child shows the shader drew);
//   (c) the baseline: conversion at full size, then QImage painting scaled
//       in a widget on the GUI thread.
// Runs on its own Xvfb unless --display is given. Prints ms per frame.
// p50 on the shared build machine (load about 13), the compositor drawing
// with libyuv's conversion and the box filter: conversion 1080p 0.63 ms
// (our integer reference 0.81 ms, its plain path 9.7 ms), 4K 3.4 to 4.3 ms
// (reference 4.6 to 5.1 ms, plain 41 ms); presenting (a) 1080p 4.4 to
// 4.8 ms, 4K 8.2 to 11.2 ms; (b) 7.5 to 9.1 and 9.9 to 15.9 ms under Mesa's
// software rasteriser; (c) 4.1 to 5.9 and 11.6 to 12.0 ms. The CPU figures
// of the compositor's libyuv conversion and box filter are in
// bench/README.md.

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <time.h>

#include <QApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tavix_test/xvfb.hpp"
#include "view/compositor/compositor.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/video_color.hpp"
#include "view/compositor/x11_backend.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// Thread CPU time: the machine is shared, so wall time counts the others.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template <class F>
double cpu_p50(int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs + 3; ++i) {
    const double t0 = thread_cpu_ms();
    f();
    if (i >= 3) ms.push_back(thread_cpu_ms() - t0);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A 1080p picture like a page of text: lines of glyphs drawn with strokes
// one pixel thick on white, and coloured blocks in the chroma.
DecodedFrame text_frame(std::uint32_t w, std::uint32_t h) {
  DecodedFrame f = make_frame(w, h);
  std::fill(f.y.begin(), f.y.end(), std::uint8_t(235));
  std::fill(f.u.begin(), f.u.end(), std::uint8_t(128));
  std::fill(f.v.begin(), f.v.end(), std::uint8_t(128));
  std::uint32_t seed = 1;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (std::uint32_t line = 20; line + 11 < h - 20; line += 18)
    for (std::uint32_t x = 10; x + 16 < w - 10;) {
      const std::uint32_t glyph = 6 + next() % 5;
      for (std::uint32_t gy = 0; gy < 11; ++gy)
        for (std::uint32_t gx = 0; gx < glyph; ++gx) {
          const bool bar = gy == 0 || gy == 5 || gy == 10;
          const bool ink = bar ? next() % 3 == 0 : (gx == 0 || gx == glyph - 1) && next() % 2;
          if (ink) f.y[(line + gy) * w + x + gx] = 20;
        }
      x += glyph + 2 + (next() % 8 == 0 ? 6 : 0);
    }
  for (std::uint32_t j = 0; j < h / 2; j += 60)
    for (std::uint32_t i = 0; i < w / 2; ++i)
      if ((i / 40) % 3 == 0) {
        f.u[j * f.stride_u + i] = 200;
        f.v[j * f.stride_v + i] = 60;
      }
  return f;
}

// The exact area average of a plane scaled to dw x dh: each target pixel the
// mean of the source it covers, partial pixels weighted by their share.
std::vector<double> area_average(const std::uint8_t* src, std::size_t stride, std::uint32_t sw, std::uint32_t sh,
                                 std::uint32_t dw, std::uint32_t dh) {
  auto weights = [](std::uint32_t s, std::uint32_t d) {
    std::vector<std::vector<std::pair<std::uint32_t, double>>> out(d);
    const double step = double(s) / d;
    for (std::uint32_t i = 0; i < d; ++i) {
      const double a = i * step, b = (i + 1) * step;
      for (auto k = static_cast<std::uint32_t>(a); k < s && k < b; ++k)
        out[i].emplace_back(k, (std::min(b, k + 1.0) - std::max(a, double(k))) / step);
    }
    return out;
  };
  const auto wx = weights(sw, dw), wy = weights(sh, dh);
  std::vector<double> rows(std::size_t{dw} * sh), out(std::size_t{dw} * dh);
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < dw; ++x) {
      double v = 0;
      for (auto [k, wt] : wx[x]) v += wt * src[y * stride + k];
      rows[std::size_t{y} * dw + x] = v;
    }
  for (std::uint32_t y = 0; y < dh; ++y)
    for (std::uint32_t x = 0; x < dw; ++x) {
      double v = 0;
      for (auto [k, wt] : wy[y]) v += wt * rows[std::size_t{k} * dw + x];
      out[std::size_t{y} * dw + x] = v;
    }
  return out;
}

void print(const char* what, const char* size, Stats s) {
  std::printf("%-44s %-5s mean %7.2f ms  p50 %7.2f ms  p99 %7.2f ms\n", what, size, s.mean, s.p50, s.p99);
}

class NullHost final : public WebViewHost {
 public:
  void resize_surface(const WindowKey&, std::uint32_t, std::uint32_t) override {}
  void reveal_surface(const WindowKey&) override {}
  void fit_surface_height(const WindowKey&, std::uint32_t, std::uint32_t) override {}
  void set_overlay_shown(const WindowKey&, Overlay, bool) override {}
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

// (b): a native child QWindow of the surface, drawn from a thread of its
// own (standing in for the compositor thread) with its own GL context: the
// three planes go up as textures each frame and a shader converts (BT.709
// full range, the compositor's profile) and scales to the child. Here the
// context is Mesa's software rasteriser under Xvfb, so the figure is what a
// machine without a GPU driver pays.
class GlChild {
 public:
  static constexpr const char* kVertex = R"(#version 120
attribute vec2 pos;
varying vec2 uv;
void main() {
  uv = vec2((pos.x + 1.0) * 0.5, (1.0 - pos.y) * 0.5);
  gl_Position = vec4(pos, 0.0, 1.0);
})";
  static constexpr const char* kFragment = R"(#version 120
uniform sampler2D ty, tu, tv;
varying vec2 uv;
void main() {
  float y = texture2D(ty, uv).r;
  float u = texture2D(tu, uv).r - 0.5;
  float v = texture2D(tv, uv).r - 0.5;
  gl_FragColor = vec4(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u, 1.0);
})";

  // On the drawing thread: false when no context can be made current.
  bool start(QWindow& window, std::string& error) {
    context_.setFormat(window.requestedFormat());
    if (!context_.create()) return error = "no GL context", false;
    if (!context_.makeCurrent(&window)) return error = "the context cannot be made current", false;
    gl_ = context_.functions();
    auto shader = [&](GLenum kind, const char* text) {
      const GLuint sh = gl_->glCreateShader(kind);
      gl_->glShaderSource(sh, 1, &text, nullptr);
      gl_->glCompileShader(sh);
      GLint ok = 0;
      gl_->glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
      if (!ok) error = "a shader did not compile";
      return sh;
    };
    program_ = gl_->glCreateProgram();
    gl_->glAttachShader(program_, shader(GL_VERTEX_SHADER, kVertex));
    gl_->glAttachShader(program_, shader(GL_FRAGMENT_SHADER, kFragment));
    gl_->glBindAttribLocation(program_, 0, "pos");
    gl_->glLinkProgram(program_);
    GLint linked = 0;
    gl_->glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (!linked || !error.empty()) return error = error.empty() ? "the program did not link" : error, false;
    gl_->glUseProgram(program_);
    const char* names[3] = {"ty", "tu", "tv"};
    gl_->glGenTextures(3, textures_);
    for (int i = 0; i < 3; ++i) {
      gl_->glActiveTexture(GL_TEXTURE0 + i);
      gl_->glBindTexture(GL_TEXTURE_2D, textures_[i]);
      gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      gl_->glUniform1i(gl_->glGetUniformLocation(program_, names[i]), i);
    }
    const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    gl_->glGenBuffers(1, &vbo_);
    gl_->glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    gl_->glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    gl_->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    gl_->glEnableVertexAttribArray(0);
    gl_->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    return true;
  }

  // Uploads, draws, swaps and waits until the picture is done.
  void present(QWindow& window, const DecodedFrame& f, int width, int height) {
    const std::uint8_t* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
    const std::size_t strides[3] = {f.stride_y, f.stride_u, f.stride_v};
    for (int i = 0; i < 3; ++i) {
      const int w = i == 0 ? int(f.width) : int((f.width + 1) / 2);
      const int h = i == 0 ? int(f.height) : int((f.height + 1) / 2);
      gl_->glActiveTexture(GL_TEXTURE0 + i);
      gl_->glBindTexture(GL_TEXTURE_2D, textures_[i]);
      gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(strides[i]));
      if (sizes_[i] != std::make_pair(w, h)) {
        gl_->glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, planes[i]);
        sizes_[i] = {w, h};
      } else {
        gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_LUMINANCE, GL_UNSIGNED_BYTE, planes[i]);
      }
    }
    gl_->glViewport(0, 0, width, height);
    gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    context_.swapBuffers(&window);
    gl_->glFinish();
  }

  void stop() { context_.doneCurrent(); }

 private:
  QOpenGLContext context_;
  QOpenGLFunctions* gl_ = nullptr;
  GLuint program_ = 0, vbo_ = 0;
  GLuint textures_[3] = {};
  std::pair<int, int> sizes_[3] = {};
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
    print("  the compositor's: libyuv, bt709 full", name,
          measure(runs, [&](int) { video_color::bt709_full_i420_to_bgra_into(view, out.data(), wh.first * 4); }));
    std::printf("      thread CPU p50: reference %.2f ms, the compositor's %.2f ms\n",
                cpu_p50(runs, [&] { video_color::i420_to_bgra_into(view, {}, out.data(), wh.first * 4); }),
                cpu_p50(runs, [&] { video_color::bt709_full_i420_to_bgra_into(view, out.data(), wh.first * 4); }));
  }

  // Scaling a page of text from 1080p and 4K into the 1401x788 child: the cost of
  // each of libyuv's filters (all three planes, thread CPU time), and the
  // luma each leaves against the exact area average. Point sampling drops
  // rows and columns, and "linear" (horizontal only) drops rows: one pixel
  // strokes vanish or double.
  for (const auto& [size_name, wh] : sizes) {
    const auto f = text_frame(wh.first, wh.second);
    constexpr std::uint32_t dw = 1401, dh = 788, cw = (dw + 1) / 2, ch = (dh + 1) / 2;
    const auto exact = area_average(f.y.data(), f.stride_y, f.width, f.height, dw, dh);
    std::vector<std::uint8_t> y(std::size_t{dw} * dh), u(std::size_t{cw} * ch), v(u.size());
    std::printf("\nScaling %s text into 1401x788 (libyuv I420Scale, %d runs)\n", size_name, runs);
    for (auto [name, filter] : {std::pair{"none", libyuv::kFilterNone},
                                {"linear", libyuv::kFilterLinear},
                                {"bilinear", libyuv::kFilterBilinear},
                                {"box", libyuv::kFilterBox}}) {
      auto scale = [&, filter = filter] {
        libyuv::I420Scale(f.y.data(), int(f.stride_y), f.u.data(), int(f.stride_u), f.v.data(), int(f.stride_v),
                          int(f.width), int(f.height), y.data(), int(dw), u.data(), int(cw), v.data(), int(cw), int(dw),
                          int(dh), filter);
      };
      const double ms = cpu_p50(runs, scale);
      scale();
      double sum = 0;
      std::size_t far = 0;
      for (std::size_t i = 0; i < y.size(); ++i) {
        const double d = std::abs(double(y[i]) - exact[i]);
        sum += d;
        if (d > 48) ++far;
      }
      std::printf("  %-9s CPU p50 %5.2f ms   luma against the area average: mean %5.2f, off by more than 48: %5.2f%%\n",
                  name, ms, sum / double(y.size()), 100.0 * double(far) / double(y.size()));
    }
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
                               publisher::ShareKind::window});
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

  int qargc = 1;
  char app_name[] = "tavix_compositor_bench";
  char* qargv[] = {app_name, nullptr};
  QApplication app(qargc, qargv);
  {
    QWindow* parent = QWindow::fromWinId(static_cast<WId>(surface));
    // The parent owns the child and deletes it with itself.
    auto* child_window = new QWindow(parent);
    QWindow& child = *child_window;
    child.setSurfaceType(QSurface::OpenGLSurface);
    child.setGeometry(0, 44, 1401, 788);
    child.show();
    for (int i = 0; i < 20; ++i) app.processEvents();
    if (!QOpenGLContext::supportsThreadedOpenGL()) {
      std::printf("  (b) not measured: this platform has no GL contexts on other threads\n");
    } else {
      // The window is the GUI thread's; the context is made, made current
      // and drawn with on the drawing thread alone.
      std::string error;
      std::vector<std::pair<const char*, Stats>> figures;
      std::thread drawing([&] {
        GlChild gl;
        if (!gl.start(child, error)) return;
        for (const auto& [name, wh] : sizes) {
          const auto f = make_frame(wh.first, wh.second);
          figures.emplace_back(name, measure(runs, [&](int) { gl.present(child, f, 1401, 788); }));
        }
        // A flat frame last, for the check below that the shader drew.
        auto flat = make_frame(640, 360);
        std::fill(flat.y.begin(), flat.y.end(), std::uint8_t(200));
        std::fill(flat.u.begin(), flat.u.end(), std::uint8_t(128));
        std::fill(flat.v.begin(), flat.v.end(), std::uint8_t(128));
        gl.present(child, flat, 1401, 788);
        gl.stop();
      });
      drawing.join();
      if (!error.empty()) std::printf("  (b) not measured: %s\n", error.c_str());
      for (const auto& [name, stats] : figures) print("  (b) child QWindow, own GL context, shader", name, stats);
      if (error.empty()) {
        XSync(dpy, False);
        if (XImage* img = XGetImage(dpy, static_cast<Window>(child.winId()), 700, 394, 1, 1, AllPlanes, ZPixmap)) {
          const unsigned long p = XGetPixel(img, 0, 0);
          std::printf("      check: a flat frame of Y 200 reads %lu,%lu,%lu in the child\n", (p >> 16) & 0xFF,
                      (p >> 8) & 0xFF, p & 0xFF);
          XDestroyImage(img);
        }
      }
    }
    delete parent;
  }
  {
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
