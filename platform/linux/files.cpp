#include "mirvel/platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace mirvel::platform {

namespace {

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  // Make the rename itself durable.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace mirvel::platform

namespace mirvel::platform {

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return std::error_code(err, std::generic_category());
  // File systems without RENAME_NOREPLACE: a hard link fails when the name is taken, and
  // the old name goes only once the new one exists.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

std::error_code sync_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

RegularFileBytes read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  RegularFileBytes out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    out.error = last_error();
    return out;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    out.error = last_error();
    ::close(fd);
    return out;
  }
  if (S_ISREG(info.st_mode)) {
    out.type = FileType::regular;
  } else if (S_ISDIR(info.st_mode)) {
    out.type = FileType::folder;
  } else if (S_ISFIFO(info.st_mode)) {
    out.type = FileType::fifo;
  } else {
    out.type = FileType::other;
  }
  if (out.type != FileType::regular) {
    ::close(fd);
    return out;
  }
  // Room for what the file holds now, so that a large file is not copied as it grows.
  if (info.st_size > 0) {
    out.bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), limit));
  }
  char buffer[64 * 1024];
  while (out.bytes.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = last_error();
      break;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::int64_t current_process_id() {
  return static_cast<std::int64_t>(::getpid());
}

std::optional<FolderLock> FolderLock::try_take(const std::filesystem::path& folder,
                                               std::error_code& error) {
  error.clear();
  // flock belongs to the open folder, not to the process: a second open in this process
  // is refused as another process would be.
  const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (handle < 0) {
    error = last_error();
    return std::nullopt;
  }
  while (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    error = errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again)
                                 : last_error();
    ::close(handle);
    return std::nullopt;
  }
  return FolderLock(handle);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (handle_ >= 0) ::close(handle_);
}

}  // namespace mirvel::platform
