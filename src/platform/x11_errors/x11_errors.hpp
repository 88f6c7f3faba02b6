#pragma once
// Xlib has one error handler per process. The connections this program opens
// through here share one trap: it records the calling thread's first error on
// our own connections and hands other connections' errors to the handler that
// was there before. A lost server (killed, or the session ended) must not end
// the process, which is Xlib's default: the connection is marked broken
// instead, and callers check that before every request.

#include <X11/Xlib.h>

#include <vector>

namespace tavix::platform::x11_errors {

// XOpenDisplay with the trap installed (once) and the connection counted as
// ours; nullptr when the display cannot be opened.
Display* connect(const char* display);
// XCloseDisplay, and forgets the connection. Null is ignored.
void disconnect(Display* d);

bool is_broken(Display* d);

// The calling thread's recorded error, which this resets to none.
int take_error();
void clear_error();

// Requests sent without waiting for the server's answer: an error one of
// them causes arrives later, under whatever call reads from the connection
// then, and would count as that call's own. The serials [first, last] are
// set apart: their errors are kept for `take_queued_errors` instead.
void expect_queued(Display* d, unsigned long first, unsigned long last);
struct QueuedError {
  unsigned long serial = 0;
  int code = 0;
};
// The errors of set-apart requests that arrived since the last call; the
// requests the server has answered by now (LastKnownRequestProcessed) are
// no longer set apart.
std::vector<QueuedError> take_queued_errors(Display* d);

// Runs `f`, whose last request waits for its reply, and returns the first X
// error it caused (0 for none); BadImplementation at once on a broken
// connection. A request's error comes before its reply, in place of it, so
// the reply stands in for a sync and the check costs no round trip of its
// own; the errors of anything `f` sent before that request are counted too.
template <class F>
int replied(Display* d, F&& f) {
  if (is_broken(d)) return BadImplementation;
  clear_error();
  f();
  return take_error();
}

// `replied` for any requests: waits for the server to answer them.
template <class F>
int checked(Display* d, F&& f) {
  return replied(d, [&] {
    f();
    XSync(d, False);
  });
}

}  // namespace tavix::platform::x11_errors
