#pragma once
// The CLIPBOARD selection's plain text, read and written on connections of
// our own, for remote control's copy and paste: no GUI thread is involved,
// so a blocking worker may read the text a shared window just copied, or
// put a controller's text on the clipboard before the paste shortcut.
//
// Reading asks the owner for its targets, then for UTF8_STRING (STRING when
// that is all it offers), following the incremental transfer of large
// texts. Writing takes the selection and answers every request from a
// thread of its own until another client takes it.
//
// Thread: any; reads are serialised among themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"

namespace tavix::platform::clipboard {

struct ClipboardReading {
  std::optional<std::string> text;  // absent: no plain text offered
  bool files = false;               // the owner offers a file list
};

class X11Clipboard {
 public:
  // None, with the reason logged, without a display.
  static std::unique_ptr<X11Clipboard> open(const char* display = nullptr);
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // What the owner offers now; an error when the owner does not answer
  // within `timeout_ms` or the connection is gone. Nobody holding the
  // selection reads as no text.
  Result<ClipboardReading> read(int timeout_ms = 1000);
  // Takes CLIPBOARD with `text` as UTF8_STRING (and STRING, TEXT).
  Result<void> write(std::string text);
  // Whether we hold the selection now.
  bool owns() const;

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::clipboard
