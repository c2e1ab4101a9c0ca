// Writes a file of the local engine's folders, making its folder first.
#pragma once

#include <filesystem>
#include <string_view>

#include "unit/test_support.h"

namespace mirvel::local {

inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, bytes);
}

}  // namespace mirvel::local
