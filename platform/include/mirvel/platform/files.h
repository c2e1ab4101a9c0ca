// File operations that must be done with the operating system's help.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace mirvel::platform {

// Replaces the file at `path` with `bytes` so that it is never seen empty or half
// written: the bytes go to a temporary file beside it, are flushed to the disk, and the
// temporary file is renamed over `path`. On failure the old file is untouched and the
// temporary file removed; the error is the operating system's.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` to `to` only when nothing exists at `to`: a file or folder that appeared
// there meanwhile is never replaced (the error is then "file exists"). Both paths must be
// on one file system.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Makes the operating system write the data of the file at `path` to the disk.
std::error_code sync_file(const std::filesystem::path& path);

// The id of the running process (names private work folders).
std::int64_t current_process_id();

}  // namespace mirvel::platform
