#pragma once
// What putting a picture into a video child came to: shown (sent, as a put
// does not wait for the display), failed (nothing reached the child), or lost
// (the child's buffer went away under a put that was waited for, so it is
// made again).

namespace tavix::platform::x11_present {

enum class Put { shown, failed, lost };

}  // namespace tavix::platform::x11_present
