#pragma once
// The crash-report DSN: "<scheme>://<public key>[:<secret>]@<host>[:<port>][/<path>]/<project id>".
// Only http and https are accepted; the project id is numeric.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix::crash_reports {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // as written, brackets kept for IPv6
  std::optional<std::uint16_t> port;
  std::string path;        // "" or "/prefix" (no trailing slash)
  std::string project_id;  // decimal digits
  std::string text;        // the DSN as parsed (trimmed)

  // "<scheme>://<host>[:<port>]<path>/api/<project id>/envelope/"
  std::string envelope_url() const;
  // The X-Sentry-Auth header value for this key.
  std::string auth_header(std::string_view client_name) const;
};

// Parse errors are short texts, used in the start-up message.
Result<Dsn> parse_dsn(std::string_view text);

// `TAVIX_SENTRY_DSN` when it is set, valid UTF-8 and not blank after
// trimming white space; otherwise the built-in DSN. Either way trimmed.
std::string choose_dsn_text();

}  // namespace tavix::crash_reports
