// File operations that must be done with the operating system's help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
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

// Whether anything at all is at `path`: a file, a folder, a pipe or a link, also a link to
// nothing. A name in use that way cannot be taken by rename_no_replace.
bool path_taken(const std::filesystem::path& path);

// Makes the operating system write the data of the file at `path` to the disk.
std::error_code sync_file(const std::filesystem::path& path);

// What a path opened to (symbolic links followed).
enum class FileType { none, regular, folder, fifo, other };

// The plain words for a type that is not a regular file ("a folder", ...).
inline std::string_view file_type_text(FileType type) {
  switch (type) {
    case FileType::none:
      return "nothing";
    case FileType::regular:
      return "a file";
    case FileType::folder:
      return "a folder";
    case FileType::fifo:
      return "a named pipe";
    case FileType::other:
      break;
  }
  return "a device or socket";
}

struct RegularFileBytes {
  FileType type = FileType::none;  // none: the path could not be opened (see `error`)
  std::error_code error;           // of the open or of the read
  std::string bytes;               // what was read of a regular file
};

// Reads up to `limit` bytes from the start of the file at `path`, only when it is a regular
// file: the path is opened without waiting (a named pipe with no writer never blocks the
// caller) and what it opened to is checked before anything is read. A missing path gives
// `none` with the error "no such file or directory"; anything but a regular file gives its
// type and no bytes.
RegularFileBytes read_regular_file(const std::filesystem::path& path,
                                   std::size_t limit = std::numeric_limits<std::size_t>::max());

// The id of the running process (names private work folders).
std::int64_t current_process_id();

// An advisory lock on a folder, held as long as the object lives; the system drops it when
// the holding process ends, however it ends. Another holder, in this process or another,
// cannot take it meanwhile. Move-only.
class FolderLock {
 public:
  // Takes the lock without waiting. None when another holder has it, or when the folder
  // cannot be opened (`error` says which: "resource unavailable" for a lock held).
  static std::optional<FolderLock> try_take(const std::filesystem::path& folder,
                                            std::error_code& error);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int handle) : handle_(handle) {}
  int handle_ = -1;
};

}  // namespace mirvel::platform
