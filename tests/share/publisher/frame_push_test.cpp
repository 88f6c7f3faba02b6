#include "share/publisher/frame_push.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "fake_sender.hpp"
#include "share/publisher/diagnostic_events.hpp"
#include "tavix_test/log_capture.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"

namespace tavix::publisher {
namespace {

using namespace std::chrono_literals;

struct Yuv {
  int y, u, v;
  friend bool operator==(const Yuv&, const Yuv&) = default;
};
std::ostream& operator<<(std::ostream& os, const Yuv& p) { return os << "{" << p.y << "," << p.u << "," << p.v << "}"; }

struct Planes {
  std::uint32_t w, h;
  std::vector<std::uint8_t> y, u, v;
  Planes(std::uint32_t width, std::uint32_t height)
      : w(width),
        h(height),
        y(width * height, 0xAA),
        u(((width + 1) / 2) * ((height + 1) / 2), 0xAA),
        v(u.size(), 0xAA) {}
  I420Planes view() { return {y, u, v, w, (w + 1) / 2, (w + 1) / 2}; }
};

std::vector<std::uint8_t> bgra(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = rgb[2];
    out[i + 1] = rgb[1];
    out[i + 2] = rgb[0];
    out[i + 3] = 255;
  }
  return out;
}

Yuv convert_one(std::array<std::uint8_t, 3> rgb, MatrixCoefficients m, PixelRange r) {
  Planes p(1, 1);
  auto px = bgra(1, 1, rgb);
  bgra_to_i420(px.data(), 4, 1, 1, m, r, p.view());
  return {p.y[0], p.u[0], p.v[0]};
}

TEST(BgraToI420, KnownColoursInEachMatrixAndRange) {
  using M = MatrixCoefficients;
  using R = PixelRange;
  struct Case {
    std::array<std::uint8_t, 3> rgb;
    M matrix;
    R range;
    Yuv want;
  };
  const Case cases[] = {
      {{255, 255, 255}, M::bt709, R::full, {255, 128, 128}}, {{0, 0, 0}, M::bt709, R::full, {0, 128, 128}},
      {{255, 255, 255}, M::bt601, R::full, {255, 128, 128}}, {{255, 255, 255}, M::bt601, R::video, {235, 128, 128}},
      {{0, 0, 0}, M::bt601, R::video, {16, 128, 128}},       {{0, 0, 0}, M::bt709, R::video, {16, 128, 128}},
      {{255, 0, 0}, M::bt709, R::full, {54, 99, 255}},       {{0, 0, 255}, M::bt709, R::full, {18, 255, 116}},
      {{255, 0, 0}, M::bt601, R::video, {81, 90, 240}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_one(c.rgb, c.matrix, c.range), c.want)
        << int(c.rgb[0]) << "," << int(c.rgb[1]) << "," << int(c.rgb[2]) << " matrix " << int(c.matrix) << " range "
        << int(c.range);
  }
}

TEST(BgraToI420, OddSizesAverageTheCutBlocksOverTheirOwnPixels) {
  // 3x3: the right column's blocks hold 2 pixels, the bottom-right 1.
  const std::array<std::array<std::uint8_t, 3>, 9> colours = {{{255, 0, 0},
                                                               {0, 255, 0},
                                                               {0, 0, 255},
                                                               {10, 20, 30},
                                                               {200, 100, 50},
                                                               {255, 255, 0},
                                                               {0, 255, 255},
                                                               {90, 90, 90},
                                                               {255, 0, 255}}};
  std::vector<std::uint8_t> src;
  for (const auto& c : colours) {
    auto px = bgra(1, 1, c);
    src.insert(src.end(), px.begin(), px.end());
  }
  Planes p(3, 3);
  bgra_to_i420(src.data(), 12, 3, 3, MatrixCoefficients::bt709, PixelRange::full, p.view());
  std::vector<Yuv> one;
  for (const auto& c : colours) one.push_back(convert_one(c, MatrixCoefficients::bt709, PixelRange::full));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(p.y[i], one[i].y) << i;
  auto mean = [&](std::initializer_list<int> idx, int Yuv::*plane) {
    int sum = 0;
    for (int i : idx) sum += one[i].*plane;
    const int n = int(idx.size());
    return (sum + n / 2) / n;
  };
  EXPECT_EQ(p.u[0], mean({0, 1, 3, 4}, &Yuv::u));
  EXPECT_EQ(p.v[0], mean({0, 1, 3, 4}, &Yuv::v));
  EXPECT_EQ(p.u[1], mean({2, 5}, &Yuv::u));
  EXPECT_EQ(p.v[1], mean({2, 5}, &Yuv::v));
  EXPECT_EQ(p.u[2], mean({6, 7}, &Yuv::u));
  EXPECT_EQ(p.u[3], one[8].u);
  EXPECT_EQ(p.v[3], one[8].v);
}

TEST(BgraToI420, TheEightPixelPathMatchesThePlainOneForEveryColour) {
  // Without AVX2 both runs take the plain path and agree trivially.
  // 4096 x 4096 pixels hold each of the 2^24 colours once; an odd-sized
  // crop of it checks the edges and the tail of each row.
  std::vector<std::uint8_t> all(std::size_t(4096) * 4096 * 4);
  for (std::uint32_t c = 0; c < (1u << 24); ++c) {
    all[std::size_t(c) * 4] = std::uint8_t(c);
    all[std::size_t(c) * 4 + 1] = std::uint8_t(c >> 8);
    all[std::size_t(c) * 4 + 2] = std::uint8_t(c >> 16);
    all[std::size_t(c) * 4 + 3] = 255;
  }
  struct Size {
    std::uint32_t w, h;
  };
  // Video range vectorises only the chroma blocks' averaging.
  for (auto range : {PixelRange::full, PixelRange::video})
    for (auto matrix : {MatrixCoefficients::bt709, MatrixCoefficients::bt601}) {
      for (const Size& size : {Size{4096, 4096}, Size{1023, 77}, Size{9, 3}}) {
        Planes fast(size.w, size.h), plain(size.w, size.h);
        testing::set_vector_conversion(true);
        bgra_to_i420(all.data(), 4096 * 4, size.w, size.h, matrix, range, fast.view());
        testing::set_vector_conversion(false);
        bgra_to_i420(all.data(), 4096 * 4, size.w, size.h, matrix, range, plain.view());
        EXPECT_TRUE(fast.y == plain.y && fast.u == plain.u && fast.v == plain.v)
            << size.w << "x" << size.h << " matrix " << int(matrix) << " range " << int(range);
      }
    }
  testing::set_vector_conversion(true);
}

TEST(BgraToI420, BandsOnSharedHelpersGiveTheOneThreadPicture) {
  // A frame cut into bands across the helpers, several shares converting at
  // once, must come out byte for byte as one thread converts it: a band's
  // first row pairs with the right neighbour, the odd bottom row and the
  // right edge's half blocks stay where they are.
  struct Size {
    std::uint32_t w, h;
  };
  const Size sizes[] = {{1920, 1080}, {1921, 1081}, {641, 383}, {300, 193}, {64, 2}};
  std::minstd_rand rng(11);
  std::vector<std::vector<std::uint8_t>> sources;
  std::vector<Planes> references;
  const std::uint32_t before = testing::set_conversion_bands(1);
  for (const Size& size : sizes) {
    auto& src = sources.emplace_back(std::size_t(size.w + 3) * 4 * size.h);
    for (auto& b : src) b = std::uint8_t(rng());
    auto& ref = references.emplace_back(size.w, size.h);
    bgra_to_i420(src.data(), (size.w + 3) * 4, size.w, size.h, MatrixCoefficients::bt709, PixelRange::full, ref.view());
  }
  testing::set_conversion_bands(before);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> shares;
  for (int t = 0; t < 4; ++t)
    shares.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::size_t i = std::size_t(t + round) % std::size(sizes);
        Planes out(sizes[i].w, sizes[i].h);
        bgra_to_i420(sources[i].data(), (sizes[i].w + 3) * 4, sizes[i].w, sizes[i].h, MatrixCoefficients::bt709,
                     PixelRange::full, out.view());
        if (out.y != references[i].y || out.u != references[i].u || out.v != references[i].v) ++mismatches;
      }
    });
  for (auto& s : shares) s.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(BgraToI420, ValidationRefusesBadLayouts) {
  Planes p(4, 2);
  struct Case {
    std::uint32_t w, h;
    std::uint64_t stride;
    std::size_t length;
    BgraCheck want;
  };
  const Case cases[] = {
      {4, 2, 16, 32, BgraCheck::Ok},      {4, 2, 16, 33, BgraCheck::Invalid}, {4, 2, 16, 31, BgraCheck::Invalid},
      {0, 2, 16, 32, BgraCheck::Invalid}, {4, 2, 12, 24, BgraCheck::Invalid}, {4, 2, 1u << 31, 0, BgraCheck::Invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_bgra(c.w, c.h, c.stride, c.length, p.view()), c.want) << c.w << "x" << c.h << " " << c.length;
  }
  auto short_chroma = p.view();
  short_chroma.u = short_chroma.u.first(1);
  EXPECT_EQ(check_bgra(4, 2, 16, 32, short_chroma), BgraCheck::ChromaTooSmall);
}

TEST(Letterbox, PlacementAndBarsInTheFramesOwnBlack) {
  EXPECT_EQ(letterbox_placement(1000, 500, 1920, 1080), (LetterboxPlacement{1920, 960, 0, 60}));
  EXPECT_EQ(letterbox_placement(1280, 720, 1920, 1080), (LetterboxPlacement{1920, 1080, 0, 0}));
  EXPECT_EQ(letterbox_placement(100, 1000, 1920, 1080), (LetterboxPlacement{108, 1080, 906, 0}));
  EXPECT_EQ(letterbox_placement(5000, 1, 16, 16), (LetterboxPlacement{16, 1, 0, 7}));

  auto src = rtc::I420Buffer::create(100, 50);
  auto s = src.data_mut();
  std::fill(s.y.begin(), s.y.end(), 200);
  std::fill(s.u.begin(), s.u.end(), 60);
  std::fill(s.v.begin(), s.v.end(), 190);
  for (auto [range, bar] : {std::pair{PixelRange::full, 0}, std::pair{PixelRange::video, 16}}) {
    auto dst = rtc::I420Buffer::create(200, 200);
    ASSERT_TRUE(letterbox_scale_i420(src, dst, range));
    auto d = dst.data();
    // Picture 200x100 at (0, 50).
    EXPECT_EQ(d.y[0], bar);
    EXPECT_EQ(d.y[49 * 200 + 100], bar);
    EXPECT_EQ(d.y[50 * 200 + 100], 200);
    EXPECT_EQ(d.y[149 * 200 + 199], 200);
    EXPECT_EQ(d.y[150 * 200], bar);
    EXPECT_EQ(d.u[0], 128);
    EXPECT_EQ(d.v[0], 128);
    EXPECT_EQ(d.u[25 * 100 + 50], 60);
    EXPECT_EQ(d.v[74 * 100 + 99], 190);
    EXPECT_EQ(d.u[75 * 100], 128);
  }
}

TEST(CopyPlane, StridesAreRoundedToSixtyFourPlusSixtyFour) {
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> src(70 * 2, 7);
  EXPECT_EQ(copy_plane(src, 70, 64, 2, scratch).value(), 128u);
  EXPECT_EQ(copy_plane(src, 70, 65, 2, scratch).value(), 192u);
  EXPECT_EQ(scratch.size(), 384u);
  EXPECT_EQ(scratch[0], 7);
  EXPECT_EQ(scratch[100], 0) << "padding is zero-filled";
  EXPECT_FALSE(copy_plane(src, 70, 71, 2, scratch)) << "the last row runs past the source";
}

TEST(I420Pool, ReusesInTurnButNeverABufferTheEngineStillHolds) {
  I420Pool pool(8, 8);
  const std::uint8_t* first = pool.buffer_for(8, 8).data().y.data();
  const std::uint8_t* second = pool.buffer_for(8, 8).data().y.data();
  pool.buffer_for(8, 8);
  EXPECT_EQ(pool.buffer_for(8, 8).data().y.data(), first) << "the fourth request is the first buffer again";

  // Something (an encoder's queue) keeps the second buffer.
  auto held = pool.buffer_for(8, 8).native_base();
  EXPECT_FALSE(pool.buffer_for(8, 8).sole_reference() == false) << "the third one is free";
  auto& replaced = pool.buffer_for(8, 8);  // the first again: free
  EXPECT_EQ(replaced.data().y.data(), first);
  auto& next = pool.buffer_for(8, 8);  // the second: still held, so a new one
  EXPECT_NE(next.data().y.data(), second);
  EXPECT_TRUE(next.sole_reference());
  EXPECT_EQ(pool.size(), 3u);

  pool.buffer_for(4, 4);
  EXPECT_EQ(pool.size(), 1u) << "a new size releases the old buffers";
}

// ---- pushes ---------------------------------------------------------------------------------

struct Delivered {
  std::uint32_t width, height;
  std::optional<rtc::FrameMetadata> metadata;
  std::int64_t timestamp_us;
  std::vector<std::uint8_t> y;
};

struct Harness {
  ManualClocks clocks;
  std::vector<Delivered> frames;
  std::vector<MonoTime> calls;
  bool accept = true;
  std::vector<std::string> events;
  DiagnosticSink previous;

  Harness() {
    // Every event must fit the typed diagnostic events' schema, as the
    // app's sink turns it into one.
    previous = set_diagnostic_sink([this](std::string_view name, const nlohmann::json& properties) {
      std::vector<std::pair<std::string, std::string>> dimensions;
      for (const auto& [key, value] : properties.items())
        dimensions.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
      auto typed = crash_reports::diagnostic_event_from(name, dimensions);
      EXPECT_TRUE(typed.has_value()) << name << " " << properties.dump() << ": " << typed.error();
      events.emplace_back(name);
    });
  }
  ~Harness() { set_diagnostic_sink(previous); }

  std::unique_ptr<PushState> state(std::string name, std::uint32_t w, std::uint32_t h,
                                   std::shared_ptr<VideoSender> sender = nullptr) {
    PushStateOptions o;
    o.track_name = std::move(name);
    o.width = w;
    o.height = h;
    o.cadence = 30;
    o.sender = std::move(sender);
    o.clocks = &clocks;
    o.sleep = [this](std::chrono::nanoseconds d) { clocks.advance(d); };
    o.sink = [this](const rtc::VideoFrame& frame) {
      calls.push_back(clocks.mono_now());
      auto i420 = frame.buffer->to_i420();
      auto d = i420.data();
      frames.push_back({i420.width(), i420.height(), frame.frame_metadata, frame.timestamp_us,
                        std::vector<std::uint8_t>(d.y.begin(), d.y.end())});
      clocks.advance(200us);  // the source's own time
      return accept;
    };
    return std::make_unique<PushState>(std::move(o));
  }
};

ShareFrame window_frame(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& pixels) {
  ShareFrame f;
  f.width = w;
  f.height = h;
  f.payload = BgraPayload{pixels, w * 4};
  return f;
}

TEST(WindowPush, DeliversTheConvertedFrameWithItsTrailerMetadata) {
  Harness h;
  auto state = h.state("tavix-window-7", 16, 8);
  auto white = bgra(16, 8, {255, 255, 255});
  const std::uint64_t capture = 1'700'000'000'000'000;
  auto first = push_frame(*state, window_frame(16, 8, white), capture);
  auto second = push_frame(*state, window_frame(16, 8, white), capture + 33'000);
  EXPECT_EQ(first.accepted, 1);
  // A frame id of 0 is "no id" to the packet trailer: the first frame needs 1.
  EXPECT_EQ(first.frame_id, 1u);
  EXPECT_EQ(second.frame_id, 2u);
  ASSERT_EQ(h.frames.size(), 2u);
  EXPECT_EQ(h.frames[0].metadata, (rtc::FrameMetadata{capture, 1u}));
  EXPECT_EQ(h.frames[1].metadata, (rtc::FrameMetadata{capture + 33'000, 2u}));
  EXPECT_EQ(h.frames[0].timestamp_us, std::int64_t(capture));
  EXPECT_EQ(h.frames[0].y, std::vector<std::uint8_t>(16 * 8, 255));
  EXPECT_EQ(state->pushed_frames(), 2u);

  // Back to back: the second call waited until 1.1 ms after the first returned.
  EXPECT_GE(h.calls[1] - (h.calls[0] + 200us), 1100us);

  h.accept = false;
  EXPECT_EQ(push_frame(*state, window_frame(16, 8, white), capture).accepted, 0);
  EXPECT_EQ(state->pushed_frames(), 2u);
}

// A track's push path is the thread's that pushes first, as a share's
// push thread takes over a publication the runtime made; other threads
// read only what it publishes, and a push or an outcome from one of them
// is a programming error, not a race on the pool and the delivery state.
TEST(WindowPush, ThePushPathIsTheThreadsThatPushesFirst) {
  Harness h;
  auto state = h.state("tavix-window-7", 16, 8);
  auto white = bgra(16, 8, {255, 255, 255});
  std::thread([&] {
    EXPECT_EQ(push_frame(*state, window_frame(16, 8, white), 1'000).accepted, 1);
    EXPECT_EQ(push_frame(*state, window_frame(16, 8, white), 34'000).accepted, 1);
  }).join();
  EXPECT_EQ(state->pushed_frames(), 2u);
  EXPECT_EQ(state->published_width(), 16u);
  EXPECT_DEATH(push_frame(*state, window_frame(16, 8, white), 67'000), "track 'tavix-window-7' is another thread's");
  EXPECT_DEATH(record_push_outcome(*state, 0, 2), "is another thread's");
}

TEST(WindowPush, BadFramesAreDroppedSilentlyAndStreaksReported) {
  test::LogCapture logs;
  Harness h;
  auto state = h.state("tavix-window-7", 16, 8);
  auto pixels = bgra(16, 8, {1, 2, 3});
  pixels.push_back(0);  // one byte more than stride x height
  EXPECT_EQ(push_frame(*state, window_frame(16, 8, pixels), 1).accepted, 2);
  EXPECT_TRUE(h.frames.empty());
  EXPECT_EQ(logs.count("publisher:"), 0u) << "no log line";

  // 29 failures inside a second emit nothing, the next failure after the
  // streak is a second old does.
  for (int i = 1; i < 30; ++i) push_frame(*state, window_frame(16, 8, pixels), 1);
  EXPECT_TRUE(h.events.empty());
  h.clocks.advance(1s);
  push_frame(*state, window_frame(16, 8, pixels), 1);
  EXPECT_EQ(h.events, std::vector<std::string>{"publish-drop-streak"});
}

TEST(WindowPush, DropStreakSurvivesDegenerateFramesAndEndsOnARefusal) {
  Harness h;
  auto state = h.state("tavix-window-7", 3, 720);
  auto bad = bgra(3, 720, {0, 0, 0});
  bad.pop_back();
  auto narrow = bgra(3, 720, {0, 0, 0});
  for (int i = 0; i < 15; ++i) push_frame(*state, window_frame(3, 720, bad), 1);
  EXPECT_EQ(push_frame(*state, window_frame(3, 720, narrow), 1).accepted, 2) << "degenerate on the width axis";
  for (int i = 0; i < 14; ++i) push_frame(*state, window_frame(3, 720, bad), 1);
  h.clocks.advance(1s);
  push_frame(*state, window_frame(3, 720, bad), 1);
  EXPECT_EQ(h.events.size(), 2u) << "degenerate event, then the streak of 30 around it";
  EXPECT_EQ(h.events.back(), "publish-drop-streak");
}

TEST(WindowPush, DegenerateFramesLogAtMostEveryTenSeconds) {
  test::LogCapture logs;
  Harness h;
  auto state = h.state("tavix-window-9", 3, 720);
  auto narrow = bgra(3, 720, {9, 9, 9});
  push_frame(*state, window_frame(3, 720, narrow), 1);
  h.clocks.advance(5s);
  push_frame(*state, window_frame(3, 720, narrow), 1);
  h.clocks.advance(6s);
  push_frame(*state, window_frame(3, 720, narrow), 1);
  EXPECT_EQ(logs.count("publisher: skipping degenerate window frame (frame tiny, published tiny, axis width); holding "
                       "the last frame"),
            2u);
  EXPECT_EQ(h.events, (std::vector<std::string>{"degenerate-frame-skipped", "degenerate-frame-skipped"}));
  EXPECT_TRUE(h.frames.empty());
}

using test_support::FakeSender;

TEST(WindowPush, AResizedWindowIsLetterboxedForTwoSecondsThenReanchored) {
  test::LogCapture logs;
  Harness h;
  auto sender = std::make_shared<FakeSender>();
  rtc::RtpEncodingParameters top;
  top.max_bitrate = 11'197'440;
  sender->encodings = {top};
  auto state = h.state("tavix-window-1", 1920, 1080, sender);
  state->set_cadence(120);
  auto small = bgra(1280, 720, {255, 255, 255});
  push_frame(*state, window_frame(1280, 720, small), 1);
  h.clocks.advance(1999ms);
  push_frame(*state, window_frame(1280, 720, small), 1);
  ASSERT_EQ(h.frames.size(), 2u);
  EXPECT_EQ(h.frames[1].width, 1920u) << "still letterboxed";
  h.clocks.advance(1ms);
  push_frame(*state, window_frame(1280, 720, small), 1);
  EXPECT_EQ(h.frames[2].width, 1280u);
  EXPECT_EQ(state->published_width(), 1280u);
  EXPECT_EQ(state->cadence(), 120u) << "both sizes allow 120 fps";
  ASSERT_EQ(sender->applied.size(), 1u);
  EXPECT_EQ(sender->applied[0][0].max_framerate, 120);
  EXPECT_EQ(logs.count("publisher: re-anchored 'tavix-window-1' published size to 1280x720 (window settled; one "
                       "encoder recreation)"),
            1u);
  EXPECT_EQ(logs.count("re-anchor cadence"), 0u);

  // A 4K window lowers the cadence to its cap, once.
  auto big = bgra(3840, 2160, {0, 0, 0});
  push_frame(*state, window_frame(3840, 2160, big), 1);
  h.clocks.advance(2s);
  push_frame(*state, window_frame(3840, 2160, big), 1);
  EXPECT_EQ(state->cadence(), 60u);
  EXPECT_EQ(logs.count("publisher: re-anchor cadence 120 -> 60 fps at 3840x2160 for track 'tavix-window-1'"), 1u);

  // Without an encoding that carries a bitrate, the cadence stays and the
  // warning is written once; the size still re-anchors.
  sender->encodings.clear();
  for (int round = 0; round < 2; ++round) {
    auto mid = bgra(640 + round * 2, 480, {0, 0, 0});
    push_frame(*state, window_frame(640 + round * 2, 480, mid), 1);
    h.clocks.advance(2s);
    push_frame(*state, window_frame(640 + round * 2, 480, mid), 1);
  }
  EXPECT_EQ(state->published_width(), 642u);
  EXPECT_EQ(logs.count("the sender reported no encoding with a bitrate to update"), 1u);
}

TEST(WindowPush, LetterboxedWindowBarsAreFullRangeBlack) {
  Harness h;
  auto state = h.state("tavix-window-3", 32, 32);
  auto white = bgra(32, 16, {255, 255, 255});
  push_frame(*state, window_frame(32, 16, white), 1);
  ASSERT_EQ(h.frames.size(), 1u);
  EXPECT_EQ(h.frames[0].width, 32u);
  EXPECT_EQ(h.frames[0].y[0], 0) << "bar";
  EXPECT_EQ(h.frames[0].y[16 * 32 + 16], 255) << "picture";
}

TEST(WindowPush, NativeBuffersAreNeverPublishedAndReprobedWithBackOff) {
  test::LogCapture logs;
  Harness h;
  auto state = h.state("tavix-window-4", 16, 16);
  ShareFrame native;
  native.width = 16;
  native.height = 16;
  native.payload = NativePayload{};
  EXPECT_EQ(push_frame(*state, native, 1).accepted, 2);
  push_frame(*state, native, 1);  // inside the back-off: not tried
  h.clocks.advance(1s);
  push_frame(*state, native, 1);  // re-probe, back-off now 2 s
  h.clocks.advance(1s);
  push_frame(*state, native, 1);
  EXPECT_EQ(logs.count("publisher: disabling native CVPixelBuffer publish path for track 'tavix-window-4'"), 1u);
  EXPECT_EQ(logs.count("publisher: native zero-copy re-probe failed after"), 1u);
  EXPECT_EQ(logs.count("keeping NV12->I420 fallback for 2s"), 1u);
  EXPECT_EQ(logs.count("publisher: native fallback could not copy NV12 payload: native screen capture is not "
                       "implemented for this platform"),
            4u);
  EXPECT_TRUE(h.frames.empty());
}

struct Nv12 {
  std::uint32_t w, h;
  std::vector<std::uint8_t> y, uv;
  Nv12(std::uint32_t width, std::uint32_t height, std::uint8_t luma)
      : w(width), h(height), y(std::size_t(width) * height, luma), uv(std::size_t(width) * ((height + 1) / 2), 128) {}
  Nv12Payload payload() const { return {y, w, uv, w}; }
};

TEST(CameraPush, NewSizeDropsForTheGraceThenReanchorsOnce) {
  test::LogCapture logs;
  Harness h;
  auto state = h.state("tavix-camera-ann", 1280, 720);
  Nv12 hd(1280, 720, 100), vga(640, 480, 100);
  EXPECT_EQ(push_camera_frame(*state, hd.payload(), 1280, 720, 1).accepted, 1);
  EXPECT_EQ(h.frames.back().y[0], 100);
  int dropped = 0;
  while (push_camera_frame(*state, vga.payload(), 640, 480, 1).accepted == 2) ++dropped;
  EXPECT_EQ(dropped, 30) << "30 frames inside the grace";
  EXPECT_EQ(state->published_width(), 640u);
  EXPECT_EQ(logs.count("publisher: camera frame size 640x480 != published 1280x720 past the drop grace; recovering "
                       "via Reanchor"),
            1u);
  EXPECT_EQ(h.events, std::vector<std::string>{"camera-size-mismatch-recovery"});

  // Back to 720p after 1 s but within 5 s of the re-anchor: letterboxed
  // into 640x480 until 5 s have passed, then re-anchored without a new line.
  h.clocks.advance(1s);
  push_camera_frame(*state, hd.payload(), 1280, 720, 1);  // watched from now
  h.clocks.advance(1s);
  EXPECT_EQ(push_camera_frame(*state, hd.payload(), 1280, 720, 1).accepted, 1);
  EXPECT_EQ(h.frames.back().width, 640u) << "letterboxed";
  EXPECT_EQ(h.frames.back().y[0], 16) << "camera bars keep video-range black";
  h.clocks.advance(3s);
  push_camera_frame(*state, hd.payload(), 1280, 720, 1);
  EXPECT_EQ(state->published_width(), 1280u);
  EXPECT_EQ(h.frames.back().width, 1280u);
  EXPECT_EQ(logs.count("recovering via"), 2u) << "one line per episode";
}

TEST(CameraPush, AThirdReanchorInsideThirtySecondsSwitchesReanchoringOff) {
  Harness h;
  auto state = h.state("tavix-camera-bo", 640, 480);
  Nv12 a(320, 240, 50), b(640, 480, 50);
  auto change = [&](const Nv12& f) {
    while (push_camera_frame(*state, f.payload(), f.w, f.h, 1).accepted == 2) {
    }
    h.clocks.advance(6s);
  };
  change(a);
  change(b);
  change(a);
  EXPECT_EQ(state->published_width(), 320u) << "the third re-anchor still happened";
  // From now on a size change is letterboxed at once, without a grace.
  EXPECT_EQ(push_camera_frame(*state, b.payload(), 640, 480, 1).accepted, 1);
  EXPECT_EQ(h.frames.back().width, 320u);
  EXPECT_EQ(state->published_width(), 320u);
}

TEST(CameraPush, BadNv12IsRefusedWithItsLine) {
  test::LogCapture logs;
  Harness h;
  auto state = h.state("tavix-camera-x", 16, 16);
  Nv12 f(16, 16, 1);
  f.uv.pop_back();
  EXPECT_EQ(push_camera_frame(*state, f.payload(), 16, 16, 1).accepted, 2);
  EXPECT_EQ(logs.count("publisher: NV12->I420 conversion failed for 16x16"), 1u);
}

}  // namespace
}  // namespace tavix::publisher
