// What the benchmark programs share: a failed step ends the program with its error.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/error.h"

namespace mirvel::bench {

[[noreturn]] inline void die(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(),
               error.chain_text().c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> result, const std::string& what) {
  if (!result) die(what, result.error());
  return std::move(*result);
}

inline void must(Result<void> result, const std::string& what) {
  if (!result) die(what, result.error());
}

}  // namespace mirvel::bench
