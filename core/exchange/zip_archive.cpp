/*
 * Wraps minizip so the export can write ZIP archives and the import can read them, both through
 * stdio files opened with an 8192-byte full buffer. Writer owns one zipFile handle and keeps at
 * most one member open: start_member closes the previous member, write streams bytes into the open
 * one, and finish closes the member and the archive and drops the handle so the destructor has
 * nothing left to do. Reader owns one unzFile handle; a caller finds a member by name, then reads
 * its info or extracts it. Failures come back as Error messages, built from errno when minizip
 * reports a system error.
 */
#include "core/exchange/zip_archive.h"

#include <unzip.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace mirvel::zip {

namespace {

// Every write of the archive goes through one buffer of this size.
constexpr std::size_t kWriteBuffer = 8192;

// The DOS date and time 1980-01-01 00:00:00: date (0 << 9 | 1 << 5 | 1) in the high half.
constexpr uLong kFixedDosTime = 0x00210000UL;

// minizip reports a failed read or write as Z_ERRNO; the system's reason is in errno.
Error zip_error(const char* what, int code) {
  // Each caller clears errno before its minizip call, so a nonzero errno here belongs to that
  // call. Z_ERRNO without errno, and every other code, gets the numeric form: code -1 with errno 0
  // gives "could not write a member (ZIP error -1)".
  if (code == Z_ERRNO && errno != 0) return Error::message(std::strerror(errno));
  return Error::message(std::string(what) + " (ZIP error " + std::to_string(code) + ")");
}

// The default stdio functions of minizip, with our buffer in front of the file.
voidpf ZCALLBACK open_buffered(voidpf opaque, const void* filename, int mode) {
  (void)opaque;
  // Maps minizip's open mode to an fopen mode: read-only to "rb", an existing file opened for
  // writing to "r+b", a new file to "wb" (created or truncated). Any other mode, or no name,
  // returns null, and the open fails.
  const char* how = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    how = "rb";
  } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
    how = "r+b";
  } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
    how = "wb";
  }
  if (how == nullptr || filename == nullptr) return nullptr;
  std::FILE* f = std::fopen(static_cast<const char*>(filename), how);
  // setvbuf must come before any read or write on the stream; if it fails, the stream keeps its
  // default buffer and the open still succeeds.
  if (f != nullptr) std::setvbuf(f, nullptr, _IOFBF, kWriteBuffer);
  return f;
}

// Starts from minizip's own 64-bit stdio functions and swaps only the open, so reading, writing,
// seeking and closing stay the library's.
zlib_filefunc64_def buffered_file_functions() {
  zlib_filefunc64_def def;
  fill_fopen64_filefunc(&def);
  def.zopen64_file = open_buffered;
  return def;
}

}  // namespace

// --- Writer ----------------------------------------------------------------------------

Result<Writer> Writer::create(const std::filesystem::path& path) {
  zlib_filefunc64_def functions = buffered_file_functions();
  // errno is cleared so that the message reflects this open; when the failure set no errno, the
  // message is that of EIO.
  errno = 0;
  zipFile z = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (z == nullptr) {
    const int err = errno != 0 ? errno : EIO;
    return fail(Error::message(std::strerror(err)));
  }
  Writer w;
  w.zip_ = z;
  return w;
}

// The moved-from writer loses its handle, so only one destructor closes the archive.
Writer::Writer(Writer&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)), member_open_(other.member_open_) {}

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    // An archive this writer still holds is closed, unfinished, before it takes the other's.
    if (zip_ != nullptr) zipClose(static_cast<zipFile>(zip_), nullptr);
    zip_ = std::exchange(other.zip_, nullptr);
    member_open_ = other.member_open_;
  }
  return *this;
}

Writer::~Writer() {
  if (zip_ != nullptr) zipClose(static_cast<zipFile>(zip_), nullptr);
}

Result<void> Writer::start_member(const std::string& name, int level, bool large) {
  zipFile z = static_cast<zipFile>(zip_);
  // member_open_ is cleared before rc is checked, so finish does not try to close a member whose
  // close already failed.
  if (member_open_) {
    errno = 0;
    const int rc = zipCloseFileInZip(z);
    member_open_ = false;
    if (rc != ZIP_OK) return fail(zip_error("could not finish a member", rc));
  }
  zip_fileinfo info{};
  info.dosDate = kFixedDosTime;
  errno = 0;
  // Negative window bits give raw Deflate without a zlib header, as ZIP members need; the last
  // argument sets ZIP64 sizes in the local header.
  const int rc = zipOpenNewFileInZip4_64(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         Z_DEFLATED, level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, large ? 1 : 0);
  if (rc != ZIP_OK) return fail(zip_error("could not start a member", rc));
  member_open_ = true;
  return {};
}

Result<void> Writer::write(std::string_view bytes) {
  zipFile z = static_cast<zipFile>(zip_);
  // minizip takes at most an unsigned int per call.
  constexpr std::size_t kChunk = 1u << 30;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kChunk);
    errno = 0;
    const int rc = zipWriteInFileInZip(z, bytes.data(), static_cast<unsigned>(n));
    if (rc != ZIP_OK) return fail(zip_error("could not write a member", rc));
    bytes.remove_prefix(n);
  }
  return {};
}

Result<void> Writer::finish() {
  // The handle is taken out first, so the destructor never closes it again, whether finish
  // succeeds or fails.
  zipFile z = static_cast<zipFile>(std::exchange(zip_, nullptr));
  errno = 0;
  if (member_open_) {
    member_open_ = false;
    const int rc = zipCloseFileInZip(z);
    if (rc != ZIP_OK) {
      // The archive is still closed to release the file; the member's error is the one reported.
      zipClose(z, nullptr);
      return fail(zip_error("could not finish a member", rc));
    }
  }
  // zipClose writes the central directory, flushes the buffer and closes the file.
  const int rc = zipClose(z, nullptr);
  if (rc != ZIP_OK) return fail(zip_error("could not finish the archive", rc));
  return {};
}

// --- Reader ----------------------------------------------------------------------------

Result<Reader> Reader::open(const std::filesystem::path& path) {
  zlib_filefunc64_def functions = buffered_file_functions();
  // A missing file and a file without a central directory both give a null handle and the same
  // message.
  unzFile u = unzOpen2_64(path.c_str(), &functions);
  if (u == nullptr)
    return fail_message("invalid Zip archive: could not find the central directory");
  Reader r;
  r.unz_ = u;
  return r;
}

Reader::Reader(Reader&& other) noexcept : unz_(std::exchange(other.unz_, nullptr)) {}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (unz_ != nullptr) unzClose(static_cast<unzFile>(unz_));
    unz_ = std::exchange(other.unz_, nullptr);
  }
  return *this;
}

Reader::~Reader() {
  if (unz_ != nullptr) unzClose(static_cast<unzFile>(unz_));
}

Result<bool> Reader::find(const std::string& name) {
  // Case-sensitive: only the member named exactly so counts.
  const int rc = unzLocateFile(static_cast<unzFile>(unz_), name.c_str(), 1);
  if (rc == UNZ_OK) return true;
  // Any other code, such as one for a damaged directory, is an error and not "not found".
  if (rc == UNZ_END_OF_LIST_OF_FILE) return false;
  return fail(zip_error("invalid Zip archive", rc));
}

Result<MemberInfo> Reader::current_info() {
  unz_file_info64 info{};
  char name[1024];
  const int rc = unzGetCurrentFileInfo64(static_cast<unzFile>(unz_), &info, name, sizeof name,
                                         nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return fail(zip_error("invalid Zip archive", rc));
  MemberInfo m;
  // Bit 0 of the general purpose flag marks an encrypted member.
  m.encrypted = (info.flag & 1u) != 0;
  m.declared_size = info.uncompressed_size;
  const std::size_t len = std::strlen(name);
  // The kind: a name ending in "/" or the MS-DOS folder attribute is a folder; archives
  // made on Unix (high byte of "version made by" = 3) carry the file mode in the upper
  // half of the external attributes.
  if ((len > 0 && name[len - 1] == '/') || (info.external_fa & 0x10u) != 0) {
    m.kind = MemberKind::Folder;
  }
  if ((info.version >> 8) == 3) {
    // Example: external attributes 0xA1FF0000 give 0xA1FF, masked to 0120000, a symbolic link.
    // 0100000 is a regular file, and 0 means no mode was stored; both leave the kind as it is.
    const unsigned long mode = (info.external_fa >> 16) & 0170000u;
    if (mode == 0040000u) {
      m.kind = MemberKind::Folder;
    } else if (mode == 0120000u) {
      m.kind = MemberKind::Link;
    } else if (mode != 0 && mode != 0100000u && m.kind == MemberKind::File) {
      m.kind = MemberKind::Other;
    }
  }
  return m;
}

Result<std::uint64_t> Reader::extract_current(std::FILE* out, std::uint64_t limit,
                                              bool* write_failed) {
  // Cleared first, so a caller sees true only for a failed write in this call.
  if (write_failed != nullptr) *write_failed = false;
  unzFile u = static_cast<unzFile>(unz_);
  int rc = unzOpenCurrentFile(u);
  if (rc != UNZ_OK) return fail(zip_error("could not open the member", rc));
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  Result<std::uint64_t> result = 0;
  // The loop asks for at most limit + 1 bytes in all, enough to spot an oversized member without
  // unpacking it whole. Example: with limit 10 and a 25-byte member, want is min(65536, 11) = 11,
  // total becomes 11, the loop stops, and 11 is returned.
  while (total <= limit) {
    const std::uint64_t room = limit + 1 - total;
    const unsigned want = static_cast<unsigned>(std::min<std::uint64_t>(buffer.size(), room));
    errno = 0;
    const int n = unzReadCurrentFile(u, buffer.data(), want);
    if (n < 0) {
      result = fail(zip_error("could not unpack the member", n));
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out) !=
        static_cast<std::size_t>(n)) {
      result = fail(Error::message(std::strerror(errno != 0 ? errno : EIO)));
      if (write_failed != nullptr) *write_failed = true;
      break;
    }
    total += static_cast<std::uint64_t>(n);
  }
  // The member is closed on every path, including after an error, so no member is left open on the
  // handle.
  rc = unzCloseCurrentFile(u);
  // A read or write error is reported ahead of whatever the close returned.
  if (!result) return result;
  // A member read to its end whose data does not match its checksum is damaged.
  if (total <= limit && rc == UNZ_CRCERROR)
    return fail_message("invalid checksum in the Zip member");
  return total;
}

}  // namespace mirvel::zip
