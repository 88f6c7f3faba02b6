#pragma once
// The share-border colour the sharer last gave in a valid form: a share
// whose page names no colour takes it. It outlasts rooms; only a valid
// colour replaces it.

#include <mutex>
#include <optional>
#include <string>

namespace tavix::session {

class KeptBorderColor {
 public:
  // Keeps `valid` when there is one; the colour kept now either way.
  std::optional<std::string> keep(std::optional<std::string> valid) {
    std::lock_guard lock(mutex_);
    if (valid) color_ = std::move(valid);
    return color_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> color_;
};

}  // namespace tavix::session
