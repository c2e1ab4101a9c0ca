// The result type of the engine's platform facilities: a value, or the system's
// description of what failed. The core wraps the text into its own errors.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace mirvel::platform {

template <class T>
using IoResult = tl::expected<T, std::string>;

inline tl::unexpected<std::string> io_error(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

}  // namespace mirvel::platform
