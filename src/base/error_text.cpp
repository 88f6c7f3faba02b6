#include "base/error_text.hpp"

#include <cstring>

namespace tavix {

std::string system_error_text(int err) {
  char buffer[256];
  // GNU strerror_r: returns the text, in `buffer` or in a string of its own.
  return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace tavix
