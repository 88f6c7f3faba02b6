#pragma once
// Who holds the CLIPBOARD selection, and how often it changed hands: a count
// of XFixes selection-owner events on a connection of its own, each naming
// the new owner window and the pid the X server recorded for its client.
// A copy answer is sound only when the owner at the moment the text is read
// is the shared window's client and the count has not moved since that
// owner's event: otherwise the text is whatever the host copied meanwhile.
//
// Thread: any. The events are read by a thread of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavix::platform::clipboard {

struct Owner {
  std::uint64_t sequence = 0;  // the count when this owner took it
  std::uint32_t window = 0;    // 0: nobody holds CLIPBOARD
  std::uint32_t pid = 0;       // 0: unknown
  bool operator==(const Owner&) const = default;
};

class ClipboardWatch {
 public:
  // None, with the reason logged, without a display or XFixes.
  static std::unique_ptr<ClipboardWatch> open(const char* display = nullptr);
  ~ClipboardWatch();
  ClipboardWatch(const ClipboardWatch&) = delete;
  ClipboardWatch& operator=(const ClipboardWatch&) = delete;

  // Owner changes seen so far.
  std::uint64_t sequence() const;
  // The latest owner (the one at `sequence()`).
  Owner owner() const;
  // The owner is `pid`'s client and nothing changed hands since.
  bool held_by(std::uint32_t pid) const;
  // The targets the owner offers (asked on the watch's own connection, at
  // most `timeout_ms`); empty without an owner or an answer.
  std::vector<std::string> targets(int timeout_ms = 500);
  // The owner offers a file list (`text/uri-list` or
  // `x-special/gnome-copied-files`).
  bool holds_files(int timeout_ms = 500);

  struct Impl;

 private:
  explicit ClipboardWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::clipboard
