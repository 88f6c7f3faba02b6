#pragma once
// Moving, sizing, mapping and stacking one window that bypasses the window
// manager (the hover tab) on a connection of the caller's own, each request
// checked, so that once a call returns the X server has done it: a query on
// any connection sees it at once. The toolkit that owns the window is told
// the same separately; its own requests, sent later, change nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavix::platform::tab_window {

class TabWindowConnection {
 public:
  static std::unique_ptr<TabWindowConnection> open(const char* display = nullptr);
  ~TabWindowConnection();
  TabWindowConnection(const TabWindowConnection&) = delete;
  TabWindowConnection& operator=(const TabWindowConnection&) = delete;

  // Geometry, then the map, then the place right above `sibling` (or on top
  // of all without one). The error's text on failure.
  std::optional<std::string> show_at(std::uint32_t window, std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height, std::optional<std::uint32_t> sibling);
  std::optional<std::string> unmap(std::uint32_t window);
  bool broken() const;

  struct Impl;

 private:
  explicit TabWindowConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::tab_window
