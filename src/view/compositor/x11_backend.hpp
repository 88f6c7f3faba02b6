#pragma once
// The compositor's display: X11 on a connection of the compositor thread.

#include <memory>

#include "base/expected.hpp"
#include "view/compositor/video_backend.hpp"

namespace tavix::compositor {

// `display` null: $DISPLAY.
Result<std::unique_ptr<VideoBackend>> open_x11_backend(const char* display = nullptr);

}  // namespace tavix::compositor
