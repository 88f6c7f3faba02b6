// Qt-free parts of the shell services, shared with the tests.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

#include "shell/desktop_shell.hpp"

namespace tavix::shell {

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const std::string prefix = std::string(kDeepLinkScheme) + "://";
  for (const auto& a : args) {
    if (a.size() <= prefix.size()) continue;
    std::string head = a.substr(0, prefix.size());
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == prefix) out.push_back(a);
  }
  return out;
}

std::string merge_engine_switches(std::string_view given, std::string_view ours) {
  static constexpr std::string_view kListSwitches[] = {
      "--enable-features=", "--disable-features=", "--enable-blink-features=", "--disable-blink-features="};
  struct Token {
    std::string text;
    int list = -1;  // the index of its list switch, or -1
  };
  std::vector<Token> tokens;
  std::vector<std::vector<std::string>> features(std::size(kListSwitches));
  std::vector<bool> placed(std::size(kListSwitches), false);
  for (const std::string_view part : {given, ours}) {
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
      std::size_t end = i;
      while (end < part.size() && !std::isspace(static_cast<unsigned char>(part[end]))) ++end;
      if (end == i) break;
      const std::string_view word = part.substr(i, end - i);
      i = end;
      int list = -1;
      for (std::size_t k = 0; k < std::size(kListSwitches); ++k)
        if (word.starts_with(kListSwitches[k])) list = static_cast<int>(k);
      if (list < 0) {
        tokens.push_back({std::string(word), -1});
        continue;
      }
      auto& names = features[static_cast<std::size_t>(list)];
      std::string_view rest = word.substr(kListSwitches[static_cast<std::size_t>(list)].size());
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      if (!placed[static_cast<std::size_t>(list)]) {
        placed[static_cast<std::size_t>(list)] = true;
        tokens.push_back({std::string(), list});
      }
    }
  }
  std::string out;
  for (const auto& t : tokens) {
    std::string text = t.text;
    if (t.list >= 0) {
      const auto& names = features[static_cast<std::size_t>(t.list)];
      if (names.empty()) continue;
      text = std::string(kListSwitches[static_cast<std::size_t>(t.list)]);
      for (std::size_t n = 0; n < names.size(); ++n) text += (n > 0 ? "," : "") + names[n];
    }
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

bool opener_allows(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  return starts("mailto:") || starts("tel:") || starts("http://") || starts("https://");
}

namespace {

// The engine's switch with a value: "--remote-debugging-port=PORT" (one dash
// also does, as the engine's command line takes it).
bool is_debugging_port_switch(std::string_view token) {
  if (token.starts_with("--")) token.remove_prefix(2);
  else if (token.starts_with('-')) token.remove_prefix(1);
  else return false;
  constexpr std::string_view kName = "remote-debugging-port=";
  return token.starts_with(kName) && token.size() > kName.size();
}

}  // namespace

bool remote_debugging_on(const char* qt_switch, std::string_view engine_switches,
                         const std::vector<std::string>& args) {
  if (qt_switch != nullptr && qt_switch[0] != '\0') return true;
  for (std::size_t at = 0; at < engine_switches.size();) {
    const auto start = engine_switches.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(engine_switches.find_first_of(" \t\n", start), engine_switches.size());
    if (is_debugging_port_switch(engine_switches.substr(start, end - start))) return true;
    at = end;
  }
  // The first argument is the program; a lone "--" ends the switches.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i)
    if (is_debugging_port_switch(args[i])) return true;
  return false;
}

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / std::string(identifier);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local/share" / std::string(identifier);
  return fail("no home directory (neither XDG_DATA_HOME nor HOME is an absolute path)");
}

}  // namespace tavix::shell
