#pragma once
// The text of an errno value, as std::strerror gives it, without its shared
// buffer: strerror may write the text of an unknown value into one buffer
// that every thread shares, and the app reports errors from many threads.

#include <string>

namespace tavix {

std::string system_error_text(int err);

}  // namespace tavix
