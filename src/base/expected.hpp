#pragma once
// Errors are values. Every fallible operation returns `Result<T>` (or an
// `expected` with an error record of its own); exceptions stay inside modules.

#include <string>
#include <tl/expected.hpp>

namespace tavix {

template <class T, class E>
using expected = tl::expected<T, E>;
using tl::unexpected;

// A short, fixed English error text, as the pages and logs show it.
template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace tavix
