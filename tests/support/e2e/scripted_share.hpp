#pragma once
// A window share published by a scripted participant of our own signalling
// client, as a sharer's app publishes one: its track at the size and frame
// rate the script names, and its unpublishing. What the script pushes into
// the track, and the metadata that describes the window, are its own.

#include <cstdint>
#include <optional>
#include <utility>

#include "base/expected.hpp"
#include "share/publisher/publication.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::test {

// Publishes the share of window `window_id` from `room`, `width` x `height`
// at `fps` frames a second: its video, or why not.
inline Result<publisher::PublishedVideo> publish_scripted_window(room::Room room, std::uint32_t window_id,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t fps) {
  publisher::WindowShareRequest request;
  request.window_id = window_id;
  request.width = width;
  request.height = height;
  request.requested_fps = fps;
  auto published = room::test::runtime().block_on(
      [](room::Room r, publisher::WindowShareRequest q) -> Task<std::optional<Result<publisher::PublishedVideo>>> {
        co_return co_await publisher::publish_window_share(r, q);
      }(std::move(room), request));
  if (!published) return fail("no answer");
  return std::move(*published);
}

// Takes the share's track away; whether the room answered is not asked.
inline void unpublish_scripted_window(const publisher::PublishedVideo& video) {
  (void)room::test::runtime().block_on([](const publisher::PublishedVideo& v) -> Task<room::RoomResult<>> {
    co_return co_await publisher::unpublish_track(v);
  }(video));
}

}  // namespace tavix::test
