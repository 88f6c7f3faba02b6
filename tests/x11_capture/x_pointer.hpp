#pragma once
// Xlib's macros (None, Bool, Status) clash with GoogleTest's names, so the
// one Xlib call these tests make lives in a file of its own.
namespace tavix::test {
// Moves the pointer to (x, y) of the root on $DISPLAY.
bool warp_pointer(int x, int y);
}  // namespace tavix::test
