#pragma once
// One node of another program's accessible tree, as the readers above the
// platform layer walk it. Written as an interface so that a search over the
// tree runs on any tree, including a small fake one in tests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavix::platform::atspi {

// A rectangle in screen pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Every accessor may fail (empty / nullopt): the program behind the node can
// go away or stop answering at any moment.
class AccessibleNode {
 public:
  virtual ~AccessibleNode() = default;
  virtual std::string name() = 0;
  virtual std::string class_name() = 0;
  virtual std::string automation_id() = 0;
  // The text an edit field holds, as the program shows it.
  virtual std::optional<std::string> value() = 0;
  virtual std::optional<Rect> bounds() = 0;
  virtual bool is_edit() = 0;
  virtual std::vector<std::unique_ptr<AccessibleNode>> children() = 0;
};

}  // namespace tavix::platform::atspi
