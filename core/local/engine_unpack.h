// Unpacking the graphics-card engine archive: only the server program and the libraries it
// needs are taken, flattened into one folder, and the finished folder replaces the old one
// as a whole.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace mirvel::local {

// Unpacks `archive` into `engine_dir` through the sibling work folder (engine_dir with the
// extension "tmp"), adding the runtime libraries found in `processor_dir`. Every failure is
// "err.local.unpack" with the cause as its source; the old engine folder stays until the
// new one is complete. Blocking.
Result<void> unpack_engine_zip(const std::filesystem::path& archive,
                               const std::filesystem::path& engine_dir,
                               const std::filesystem::path& processor_dir);

}  // namespace mirvel::local
