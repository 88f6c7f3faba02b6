#include "telemetry/crash_reports/dsn.hpp"

#include <cstdlib>

#include "base/unicode.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {

namespace {
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

Result<Dsn> parse_dsn(std::string_view raw) {
  std::string_view text = trim_white_space(raw);
  if (text.empty()) return fail("empty DSN");
  Dsn dsn;
  dsn.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("relative URL without a base");
  dsn.scheme = std::string(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https") return fail("unsupported scheme");
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?# \t") != std::string_view::npos) return fail("invalid characters in DSN");
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return fail("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  dsn.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
  if (dsn.public_key.empty()) return fail("missing public key");
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    dsn.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port number");
      port_text = after.substr(1);
      if (port_text.empty()) return fail("invalid port number");
    }
  } else {
    auto colon = hostport.find(':');
    dsn.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = hostport.substr(colon + 1);
      if (port_text.empty()) return fail("invalid port number");
    }
  }
  if (dsn.host.empty()) return fail("empty host");
  if (!port_text.empty()) {
    if (!all_digits(port_text) || port_text.size() > 5) return fail("invalid port number");
    unsigned long p = std::strtoul(std::string(port_text).c_str(), nullptr, 10);
    if (p == 0 || p > 65535) return fail("invalid port number");
    dsn.port = static_cast<std::uint16_t>(p);
  }
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return fail("missing project id");
  std::string_view project = path.substr(last + 1);
  if (project.empty()) return fail("missing project id");
  if (!all_digits(project)) return fail("invalid project id");
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  url += path + "/api/" + project_id + "/envelope/";
  return url;
}

std::string Dsn::auth_header(std::string_view client_name) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client_name) + ", sentry_key=" + public_key;
}

std::string choose_dsn_text() {
  if (const char* env = std::getenv("TAVIX_SENTRY_DSN")) {
    std::string_view v(env);
    if (is_valid_utf8(v)) {
      auto trimmed = trim_white_space(v);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(trim_white_space(telemetry::settings::builtin_sentry_dsn()));
}

}  // namespace tavix::crash_reports
