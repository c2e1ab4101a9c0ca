// What the benchmark programs share: a failed step ends the program with its error, and
// the command line of those that build a store.
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mirvel::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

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

// A memory figure of the process from /proc/self/status in MiB: "VmHWM" (the peak resident
// memory) or "VmRSS" (the resident memory now); 0 when the system does not tell.
inline double memory_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return 0;
}

// Starts the peak (VmHWM) again from the resident memory of now; false when the system
// does not allow it.
inline bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The command line of the benchmarks that build a store: [N ...] [--dir FOLDER] [--keep]
// [--reuse]. --reuse measures a store kept by an earlier run (and keeps it).
struct StoreArgs {
  std::vector<std::int64_t> sizes;  // as given, none when none is
  std::filesystem::path folder = std::filesystem::temp_directory_path();
  bool keep = false;
  bool reuse = false;
};

inline StoreArgs parse_store_args(int argc, char** argv) {
  StoreArgs args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      args.folder = argv[++i];
    } else if (arg == "--keep") {
      args.keep = true;
    } else if (arg == "--reuse") {
      args.reuse = args.keep = true;
    } else {
      args.sizes.push_back(std::stoll(arg));
    }
  }
  return args;
}

}  // namespace mirvel::bench
