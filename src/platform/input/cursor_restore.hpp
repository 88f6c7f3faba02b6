#pragma once
// Cursor-preserving control: the host's cursor point saved at a press,
// the path the injected input took the pointer along since, and putting the
// cursor back at the release unless the host user moved it meanwhile.
//
// XSync only says the server has our XTest input, not that it moved the
// pointer: while a client's synchronous grab (the window manager's
// click-to-focus) freezes it, our events wait in the server's queue and the
// pointer still reads a point of ours from before them. So a reading on our
// path but short of its end is waited out; one off the path is someone
// else's move.
//
// Thread: the injector's, one call at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/input/injector_display.hpp"

namespace tavix::platform::input {

// The pointer may drift this far from where injection left it and still be
// put back; beyond it the host user is taken to have moved it.
inline constexpr int kRestoreSlack = 6;

enum class Settled : std::uint8_t { ours, moved, lagging };

// Where the pointer is, judged against the points our input took it to
// (oldest first, the last where it ends up); waits up to a second for a
// lagging pointer.
Settled settle(InjectorDisplay& x, const std::vector<Point>& path);

class CursorRestores {
 public:
  explicit CursorRestores(InjectorDisplay& x) : x_(x) {}

  bool active(std::uint32_t window_id) const { return entries_.contains(window_id); }
  // A press: the cursor is saved where it is now.
  void begin(std::uint32_t window_id);
  // Our input took the pointer to `p`.
  void note(std::uint32_t window_id, Point p);
  // The path so far; empty without a press in progress.
  std::vector<Point> path(std::uint32_t window_id) const;
  void set_host_moved(std::uint32_t window_id, bool moved);
  // The release: puts the cursor back unless the host moved it.
  void restore(std::uint32_t window_id);

 private:
  struct Entry {
    Point saved;
    std::vector<Point> path;  // starts at `saved`
    bool host_moved = false;  // seen when the release arrived
  };

  InjectorDisplay& x_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace tavix::platform::input
