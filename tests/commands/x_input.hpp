#pragma once
// Pointer and keyboard input injected with XTest on $DISPLAY. Xlib's macros
// clash with GoogleTest's names, so the calls live in a file of their own.
namespace tavix::test {
bool xtest_move(int x, int y);
bool xtest_button(int button, bool down);  // 1 left, 3 right
bool xtest_escape(bool down);
}  // namespace tavix::test
