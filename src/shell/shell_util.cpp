// Qt-free parts of the shell services, shared with the tests.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <optional>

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

std::vector<std::string_view> engine_switch_words(std::string_view switches) {
  // The ASCII white space, spelled out: the locale the application object
  // sets must not change where a word ends.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < switches.size();) {
    const std::size_t start = switches.find_first_not_of(kSpace, at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(switches.find_first_of(kSpace, start), switches.size());
    words.push_back(switches.substr(start, end - start));
    at = end;
  }
  return words;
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
    for (const std::string_view word : engine_switch_words(part)) {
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

// The value of the engine's switch --remote-debugging-port in `token` (one
// dash also does, as the engine's command line takes it): empty when it has
// none, no value when the token is another word.
std::optional<std::string_view> debugging_port_value(std::string_view token) {
  if (token.starts_with("--")) token.remove_prefix(2);
  else if (token.starts_with('-')) token.remove_prefix(1);
  else return std::nullopt;
  constexpr std::string_view kName = "remote-debugging-port";
  if (!token.starts_with(kName)) return std::nullopt;
  token.remove_prefix(kName.size());
  if (token.empty()) return token;
  if (token.front() != '=') return std::nullopt;  // a longer name
  return token.substr(1);
}

// Whether one command line's words give the engine a debugging port. The
// engine keeps the last of several switches of one name, so the last one
// decides, and a lone "--" ends the switches.
bool debugging_port_among(const std::vector<std::string_view>& words) {
  std::optional<std::string_view> port;
  for (const std::string_view word : words) {
    if (word == "--") break;
    if (auto value = debugging_port_value(word)) port = value;
  }
  return port && !port->empty();
}

}  // namespace

bool remote_debugging_on(const char* qt_switch, std::string_view engine_switches,
                         const std::vector<std::string>& args) {
  if (qt_switch != nullptr && qt_switch[0] != '\0') return true;
  if (debugging_port_among(engine_switch_words(engine_switches))) return true;
  // The first argument is the program.
  std::vector<std::string_view> launch;
  for (std::size_t i = 1; i < args.size(); ++i) launch.emplace_back(args[i]);
  return debugging_port_among(launch);
}

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / std::string(identifier);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local/share" / std::string(identifier);
  return fail("no home directory (neither XDG_DATA_HOME nor HOME is an absolute path)");
}

}  // namespace tavix::shell
