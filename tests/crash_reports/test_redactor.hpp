#pragma once
// A stand-in for the logging subsystem's redaction in these tests: it hides
// quoted room names ("room '<name>'") the way the real one does, so a test
// can see that a text went through it.

#include <string>
#include <string_view>

#include "base/hash.hpp"

namespace tavix::test {

inline std::string test_redact(std::string_view text) {
  std::string out(text);
  const std::string prefix = "room '";
  std::size_t at = 0;
  while ((at = out.find(prefix, at)) != std::string::npos) {
    std::size_t start = at + prefix.size();
    std::size_t end = out.find('\'', start);
    if (end == std::string::npos) break;
    std::string token = "<redacted:" + hex32(fnv1a_32(out.substr(start, end - start))) + ">";
    out.replace(start, end - start, token);
    at = start + token.size();
  }
  return out;
}

}  // namespace tavix::test
