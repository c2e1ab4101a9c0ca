// File operations that must be done with the operating system's help.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace mirvel::platform {

// Replaces the file at `path` with `bytes` so that it is never seen empty or half
// written: the bytes go to a temporary file beside it, are flushed to the disk, and the
// temporary file is renamed over `path`. On failure the old file is untouched and the
// temporary file removed; the error is the operating system's.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mirvel::platform
