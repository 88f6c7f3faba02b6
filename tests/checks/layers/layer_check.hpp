#pragma once
// The include-layer check: every `#include` of the scanned folders must point
// at the including file's own layer or at a layer ranked below it. Qt headers
// and the desktop's native headers (X11, PulseAudio, AT-SPI, GLib, V4L2) may
// appear only in the layers the rules name for them.
//
// The rules (layers.txt) and the allow-list (allowed.txt) are small text
// files; their grammar is described at the top of each. A file belongs to the
// layer of the longest layer folder that contains it. An include is resolved
// like the compiler does with our include path: a quoted one beside the
// including file first, then either kind under src/, then under the tree
// root. An include that resolves to no file of the tree (a system, engine or
// generated header) is judged only by the Qt and desktop-header rules.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::layer_check {

struct Layer {
  std::string name;
  int rank = 0;                   // lower ranks come first; equal ranks are siblings
  std::vector<std::string> dirs;  // folders relative to the tree root, "/"-separated
};

struct Rules {
  std::vector<Layer> layers;
  std::vector<std::string> scan;         // folders whose files are checked
  std::set<std::string> qt_layers;       // layers that may include Qt
  std::set<std::string> desktop_layers;  // layers that may include desktop headers
};

// One deliberate exception: any file at or under `from` may include any
// header at or under `to` (both relative to the tree root).
struct Allowance {
  std::string from;
  std::string to;
  int line = 0;  // in the allow-list, for the report of one that matches nothing
};

struct Violation {
  std::string file;     // relative to the tree root
  int line = 0;         // 1-based; 0 for a finding about the whole file or the allow-list
  std::string include;  // the text between the quotes or brackets
  std::string message;  // e.g. "platform includes browser_url"
};

// Parse errors name the line; an empty `errors` means the text was good.
struct ParsedRules {
  Rules rules;
  std::vector<std::string> errors;
};
struct ParsedAllowances {
  std::vector<Allowance> allowances;
  std::vector<std::string> errors;
};

ParsedRules parse_rules(std::string_view text);
ParsedAllowances parse_allowances(std::string_view text);

// The layer a tree-relative path belongs to, or null.
const Layer* layer_of(const Rules& rules, std::string_view relative_path);

// Which class of outside header an include names: "Qt", "desktop" or "".
std::string_view header_class(std::string_view include);

// Checks every C++ file under the scanned folders of `root`, in path order.
// Allowances that excuse nothing are reported too, so the list shrinks when
// an exception is mended.
std::vector<Violation> check_tree(const std::filesystem::path& root, const Rules& rules,
                                  const std::vector<Allowance>& allowances);

// "src/a/b.cpp:12: platform includes browser_url (\"browser_url/x.hpp\")"
std::string describe(const Violation& v);

}  // namespace tavix::layer_check
