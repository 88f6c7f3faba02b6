#pragma once
// Xlib's macros (None, Bool, Status) clash with GoogleTest's names, so the
// Xlib calls these tests make live in a file of their own.
#include <cstdint>
#include <string>

namespace tavix::test {
// Moves the pointer to (x, y) of the root on $DISPLAY.
bool warp_pointer(int x, int y);
// Gives the screen a new size the way a user's display settings would:
// Xvfb knows no mode of an arbitrary size, so one is made and added to the
// output first, then the CRTC is set to it and the screen resized (in the
// order that keeps the CRTC inside the screen). Empty on success, else why not.
std::string set_screen_size(int width, int height);
// The number of rectangles of the window's input shape; -1 without one.
int input_shape_rectangles(std::uint32_t window);
}  // namespace tavix::test
