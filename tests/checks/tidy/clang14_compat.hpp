// Read before every file the tidy check analyses (-include). Debian's
// clang-tidy 14 parses with GCC 12's standard library, whose
// std::source_location needs a builtin clang 14 lacks, so <source_location>
// defines nothing there and every file that reaches src/base/check.hpp would
// fail to parse. This stands in for it with the builtins clang 14 has; the
// build itself (GCC) never sees this file.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <source_location>  // its include guard, so a later include adds nothing

namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    here.column_ = column;
    return here;
  }
  constexpr source_location() noexcept = default;
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
}  // namespace std
#endif
