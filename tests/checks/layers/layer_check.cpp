/*
 * Checks that the includes in a source tree respect a layer order. The two parsers turn text into
 * rules and allowances, collecting errors beside a partial result, so a caller has to look at
 * `errors` before relying on it. check_tree then lists the files under the scan folders, finds
 * each file's layer, resolves its includes to files of the tree and compares the ranks. Paths are
 * compared as text relative to the root, with forward slashes.
 */
#include "layer_check.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace tavix::layer_check {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> words_of(std::string_view line) {
  // A # starts a comment anywhere in the line, so a line of comment alone gives no words and the
  // parsers skip it.
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "a/b/" and "./a/b" both become "a/b".
std::string clean_dir(std::string dir) {
  std::string out = fs::path(dir).lexically_normal().generic_string();
  while (!out.empty() && out.back() == '/') out.pop_back();
  // The root itself, ".", becomes "", which `within` takes as containing every path.
  return out == "." ? "" : out;
}

// True when `path` is `dir` or lies under it.
bool within(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  if (!path.starts_with(dir)) return false;
  // The next character must be a slash, so "src/net" holds "src/net/a.hpp" but not
  // "src/network/a.hpp".
  return path.size() == dir.size() || path[dir.size()] == '/';
}

bool is_source(const fs::path& p) {
  static const std::set<std::string> kExtensions = {".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".ipp"};
  return kExtensions.contains(p.extension().string());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tree-relative path an include resolves to, or "" when it names no file
// of the tree. Only a quoted include is looked for beside its includer.
std::string resolve(const fs::path& root, const std::string& including, const std::string& include, bool quoted) {
  // Tried in order, first hit wins: the includer's folder, src, then the root. From src/a/x.cpp, a
  // quoted "../b/y.hpp" becomes src/b/y.hpp.
  std::vector<fs::path> bases;
  if (quoted) bases.push_back(fs::path(including).parent_path());
  bases.push_back("src");
  bases.push_back(fs::path());
  for (const fs::path& base : bases) {
    fs::path rel = (base / include).lexically_normal();
    // A path that climbs out of the root names no file of the tree.
    if (rel.empty() || *rel.begin() == "..") continue;
    std::error_code ec;
    if (fs::is_regular_file(root / rel, ec)) return rel.generic_string();
  }
  return {};
}

}  // namespace

ParsedRules parse_rules(std::string_view text) {
  ParsedRules out;
  std::istringstream in{std::string(text)};
  int n = 0;
  std::vector<std::pair<std::string, int>> named;  // qt / desktop entries, checked once all layers are known
  std::vector<std::string> kinds;
  for (std::string line; std::getline(in, line);) {
    ++n;
    auto w = words_of(line);
    if (w.empty()) continue;
    auto error = [&](const std::string& what) { out.errors.push_back("line " + std::to_string(n) + ": " + what); };
    if (w[0] == "layer") {
      if (w.size() < 4) {
        error("a layer needs a rank, a name and at least one folder");
        continue;
      }
      Layer layer;
      try {
        std::size_t used = 0;
        layer.rank = std::stoi(w[1], &used);
        // stoi stops at the first non-digit, so "12abc" would pass as 12; the count of used
        // characters, 2 of 5, exposes it. The throw joins the handler for stoi's own failures.
        if (used != w[1].size()) throw std::invalid_argument(w[1]);
      } catch (const std::exception&) {
        error("the rank \"" + w[1] + "\" is not a number");
        continue;
      }
      layer.name = w[2];
      for (std::size_t i = 3; i < w.size(); ++i) layer.dirs.push_back(clean_dir(w[i]));
      // Runs before the new layer is added, or it would clash with itself. A clash is recorded but
      // the layer is still kept, so later lines are checked against it too.
      for (const Layer& other : out.rules.layers) {
        if (other.name == layer.name) error("the layer \"" + layer.name + "\" is named twice");
        for (const auto& d : other.dirs)
          if (std::find(layer.dirs.begin(), layer.dirs.end(), d) != layer.dirs.end())
            error("the folder \"" + d + "\" belongs to two layers");
      }
      out.rules.layers.push_back(std::move(layer));
    } else if (w[0] == "scan") {
      for (std::size_t i = 1; i < w.size(); ++i) out.rules.scan.push_back(clean_dir(w[i]));
    } else if (w[0] == "qt" || w[0] == "desktop") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        // `named` and `kinds` grow in step: the same index in both describes one entry.
        named.emplace_back(w[i], n);
        kinds.push_back(w[0]);
      }
    } else {
      error("unknown keyword \"" + w[0] + "\"");
    }
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    const auto& [name, line] = named[i];
    bool known = std::any_of(out.rules.layers.begin(), out.rules.layers.end(),
                             [&](const Layer& l) { return l.name == name; });
    if (!known) {
      out.errors.push_back("line " + std::to_string(line) + ": no layer is named \"" + name + "\"");
      continue;
    }
    (kinds[i] == "qt" ? out.rules.qt_layers : out.rules.desktop_layers).insert(name);
  }
  if (out.rules.scan.empty()) out.errors.push_back("no folder to scan");
  return out;
}

ParsedAllowances parse_allowances(std::string_view text) {
  ParsedAllowances out;
  std::istringstream in{std::string(text)};
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    auto w = words_of(line);
    if (w.empty()) continue;
    if (w.size() != 2) {
      out.errors.push_back("line " + std::to_string(n) + ": an allowance is two paths, the includer and the included");
      continue;
    }
    // The second path may also be a library header or its folder: "gio" excuses gio/gio.h.
    out.allowances.push_back({clean_dir(w[0]), clean_dir(w[1]), n});
  }
  return out;
}

const Layer* layer_of(const Rules& rules, std::string_view relative_path) {
  const Layer* best = nullptr;
  std::size_t best_length = 0;
  for (const Layer& layer : rules.layers) {
    for (const std::string& dir : layer.dirs) {
      // The longest folder wins whatever the order of the layers: with "src" and "src/net",
      // src/net/a.cpp belongs to the second. `!best` lets the empty folder match, as its length 0
      // is never greater than `best_length`.
      if (within(relative_path, dir) && (!best || dir.size() > best_length)) {
        best = &layer;
        best_length = dir.size();
      }
    }
  }
  return best;
}

std::string_view header_class(std::string_view include) {
  // Qt's module folders (QtCore/qstring.h) and its class headers (QString).
  static const std::regex kQt(R"(^(Qt[A-Za-z0-9]*/.*|Q[A-Z][A-Za-z0-9]*(\.h)?)$)");
  static const std::regex kDesktop(
      R"(^(X11/.*|xcb/.*|pulse/.*|atspi/.*|at-spi-2\.0/.*|gio/.*|glib/.*|glib\.h|glib-object\.h|gobject/.*|)"
      R"(dbus/.*|libsecret/.*|libv4l2\.h|libv4lconvert\.h|linux/videodev2\.h)$)");
  std::string s(include);
  // The whole name must match, and a class header needs a capital after the Q: QString matches,
  // Queue.h does not.
  if (std::regex_match(s, kQt)) return "Qt";
  if (std::regex_match(s, kDesktop)) return "desktop";
  return "";
}

std::vector<Violation> check_tree(const fs::path& root, const Rules& rules, const std::vector<Allowance>& allowances) {
  // Matches line by line without preprocessing: an include under a false #if counts, one after //
  // or naming a macro does not.
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^">]+)[">])");
  std::vector<Violation> out;
  std::vector<bool> used(allowances.size(), false);

  std::vector<std::string> files;
  for (const std::string& dir : rules.scan) {
    std::error_code ec;
    if (!fs::is_directory(root / dir, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root / dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() && is_source(it->path()))
        files.push_back(it->path().lexically_relative(root).generic_string());
    }
  }
  // Overlapping scan folders list a file twice, which would double its violations. unique needs
  // the sort, which also fixes the order of the report.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());

  for (const std::string& file : files) {
    const Layer* from = layer_of(rules, file);
    if (!from) {
      out.push_back({file, 0, "", "belongs to no layer"});
      continue;
    }
    std::istringstream text(read_file(root / file));
    int n = 0;
    for (std::string line; std::getline(text, line);) {
      ++n;
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string include = m[2];
      const bool quoted = m[1] == "\"";

      auto excused = [&](const std::string& target) {
        bool any = false;
        // No early exit: each allowance that covers the pair is marked used. Call this only for an
        // include that breaks a rule, otherwise a needless allowance would look used.
        for (std::size_t i = 0; i < allowances.size(); ++i) {
          if (within(file, allowances[i].from) && within(target, allowances[i].to)) used[i] = any = true;
        }
        return any;
      };

      // Library headers are judged by the name as written, before any lookup in the tree.
      if (auto kind = header_class(include); !kind.empty()) {
        const auto& allowed = kind == "Qt" ? rules.qt_layers : rules.desktop_layers;
        if (!allowed.contains(from->name) && !excused(include))
          out.push_back({file, n, include, from->name + " includes a " + std::string(kind) + " header"});
        continue;
      }
      std::string target = resolve(root, file, include, quoted);
      if (target.empty()) continue;
      const Layer* to = layer_of(rules, target);
      if (!to) {
        if (!excused(target)) out.push_back({file, n, include, from->name + " includes a file of no layer"});
        continue;
      }
      // A file may include its own layer and lower ranks: rank 2 may include rank 1, but not rank
      // 3 or another layer of rank 2. Comparing pointers works because both lead into
      // `rules.layers`.
      if (to == from || to->rank < from->rank) continue;
      if (excused(target)) continue;
      std::string how = to->rank == from->rank ? " (a sibling of the same rank)" : " (a later layer)";
      out.push_back({file, n, include, from->name + " includes " + to->name + how});
    }
  }
  for (std::size_t i = 0; i < allowances.size(); ++i) {
    if (!used[i])
      out.push_back({"allowed.txt", allowances[i].line, "",
                     "the allowance \"" + allowances[i].from + " " + allowances[i].to + "\" excuses nothing; drop it"});
  }
  return out;
}

std::string describe(const Violation& v) {
  std::string out = v.file;
  if (v.line > 0) out += ":" + std::to_string(v.line);
  out += ": " + v.message;
  if (!v.include.empty()) out += " (\"" + v.include + "\")";
  return out;
}

}  // namespace tavix::layer_check
