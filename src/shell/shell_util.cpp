// Qt-free parts of the shell services, shared with the tests.
#include <cctype>
#include <cstdlib>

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

bool opener_allows(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  return starts("mailto:") || starts("tel:") || starts("http://") || starts("https://");
}

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / std::string(identifier);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local/share" / std::string(identifier);
  return fail("no home directory (neither XDG_DATA_HOME nor HOME is an absolute path)");
}

}  // namespace tavix::shell
