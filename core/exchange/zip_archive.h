// ZIP archives as the export writes them and the import reads them: members written with
// a fixed time stamp, a chosen Deflate level and a per-member large-file mark; members
// found by exact name, with their kind (file, folder, link), declared size and encryption.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mirvel::zip {

// Writes an archive into a new file (created or truncated) through an 8192-byte buffer.
class Writer {
 public:
  static Result<Writer> create(const std::filesystem::path& path);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();  // abandons an unfinished archive (the file stays, incomplete)

  // Starts a member at the root: Deflate at `level`, DOS time 1980-01-01 00:00:00, the
  // default attributes of a plain file, no comment, no encryption; `large` writes ZIP64
  // sizes in its local header (needed for 4 GiB or more of data).
  Result<void> start_member(const std::string& name, int level, bool large);
  Result<void> write(std::string_view bytes);
  // Writes the central directory and closes the file (its data flushed from the buffer).
  Result<void> finish();

 private:
  Writer() = default;
  void* zip_ = nullptr;
  bool member_open_ = false;
};

enum class MemberKind { File, Folder, Link, Other };

struct MemberInfo {
  MemberKind kind = MemberKind::File;
  bool encrypted = false;
  std::uint64_t declared_size = 0;  // uncompressed size from the central directory
};

// Reads one archive.
class Reader {
 public:
  // Fails with the ZIP error when the file is not a readable archive.
  static Result<Reader> open(const std::filesystem::path& path);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Makes the member with exactly this name (case-sensitive, at the root) current;
  // false when the archive has none.
  Result<bool> find(const std::string& name);
  Result<MemberInfo> current_info();
  // Unpacks the current member into `out`, at most `limit` bytes; returns the number of
  // bytes written, which is `limit` + 1 when the member holds more than `limit` (the rest
  // is then not read). Encrypted members and data that fails its checksum are errors;
  // `write_failed` tells a failure to write `out` (the system's error) from those.
  Result<std::uint64_t> extract_current(std::FILE* out, std::uint64_t limit,
                                        bool* write_failed = nullptr);

 private:
  Reader() = default;
  void* unz_ = nullptr;
};

}  // namespace mirvel::zip
