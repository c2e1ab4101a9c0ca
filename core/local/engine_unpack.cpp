// The archive comes from the network, so member names are never trusted as paths: only the
// last component of a safe name is used, lower-cased, and only the program and libraries on
// the list are written. The program is stored under its Linux name, "whisper-server".
#include "core/local/engine_unpack.h"

#include <unzip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/i18n.h"
#include "core/local/local_server.h"

namespace mirvel::local {
namespace fs = std::filesystem;

namespace {

// These libraries are never written, even though they end in ".dll". The check compares against
// lower-cased names, so entries must stay lower case.
constexpr std::array<std::string_view, 6> kSkippedLibraries{
    "sdl2.dll",        "llama.dll",         "parakeet.dll",
    "nvblas64_12.dll", "nvrtc64_120_0.dll", "nvrtc-builtins64_124.dll"};
// These are not taken from the archive; they are copied from the processor folder after
// extraction, when they exist there.
constexpr std::array<std::string_view, 4> kRuntimeLibraries{"msvcp140.dll", "vcruntime140.dll",
                                                            "vcruntime140_1.dll", "vcomp140.dll"};
constexpr std::string_view kArchiveProgram = "whisper-server.exe";

// Only ASCII A–Z are changed; other bytes, such as UTF-8 sequences, pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The last component of a safe member name; none for names to skip.
std::optional<std::string> safe_last_component(std::string_view raw) {
  // A name containing NUL is skipped.
  if (raw.find('\0') != std::string_view::npos) return std::nullopt;
  if (raw.empty() || raw.front() == '/' || raw.front() == '\\') return std::nullopt;
  // This also catches forms such as "C:x.dll", which have no slash.
  if (raw.size() >= 2 && raw[1] == ':') return std::nullopt;         // a drive
  if (raw.back() == '/' || raw.back() == '\\') return std::nullopt;  // a folder
  // depth counts the real components so far: "a/../b.dll" runs 1, 0, 1 and gives "b.dll", while
  // "../x.dll" drops below zero and is skipped. Empty parts from "a//b" and "." parts do not
  // count.
  int depth = 0;
  std::string last;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    // last is overwritten on every part, so it ends as the final segment; "a/.." ends as ".." and
    // is rejected below.
    last = std::string(part);
    start = end + 1;
  }
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// Streams the current member in 8 KiB chunks. Both the file and the member are closed before any
// result is checked, so both are released on every path. Closing the member is also the step that
// reports a checksum mismatch.
Result<void> write_member(unzFile zip, const fs::path& target) {
  if (unzOpenCurrentFile(zip) != UNZ_OK) return fail_message("could not read a member");
  std::FILE* out = std::fopen(target.c_str(), "wb");
  if (out == nullptr) {
    unzCloseCurrentFile(zip);
    return fail_message("creating " + path_display_text(target) + ": " +
                        std::error_code(errno, std::generic_category()).message());
  }
  std::vector<char> buffer(8192);
  int got;
  bool written = true;
  while ((got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), out) !=
        static_cast<std::size_t>(got)) {
      written = false;
      break;
    }
  }
  bool closed = std::fclose(out) == 0;
  int crc = unzCloseCurrentFile(zip);
  // Results are checked in a fixed order: read error, then write or close failure, then checksum.
  if (got < 0) return fail_message("could not read a member: error " + std::to_string(got));
  if (!written || !closed) return fail_message("writing " + path_display_text(target));
  if (crc != UNZ_OK) return fail_message("a member is damaged (CRC)");
  return {};
}

Result<void> unpack(const fs::path& archive, const fs::path& engine, const fs::path& processor) {
  // Builds into a sibling folder with the extension "tmp" and first removes anything left there by
  // an earlier run. Only the create_directories result is checked, because the call clears error
  // on success.
  fs::path work = engine;
  work.replace_extension("tmp");
  std::error_code error;
  fs::remove_all(work, error);
  fs::create_directories(work, error);
  if (error) return fail_message("creating " + path_display_text(work) + ": " + error.message());

  unzFile zip = unzOpen64(archive.c_str());
  if (zip == nullptr) return fail_message("could not open the archive");
  // Closes the archive on every return path below.
  struct Closer {
    unzFile zip;
    ~Closer() { unzClose(zip); }
  } closer{zip};

  int step = unzGoToFirstFile(zip);
  while (step == UNZ_OK) {
    unz_file_info64 info{};
    char name[4096];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return fail_message("could not read the archive's directory");
    }
    // The name length is clamped to the buffer minus one, so longer names are cut short.
    std::string_view raw(name, std::min<std::size_t>(info.size_filename, sizeof name - 1));
    // The high 16 bits hold Unix mode bits; members with the symbolic-link file type are skipped.
    bool link = ((info.external_fa >> 16) & 0xA000) == 0xA000;
    auto last = safe_last_component(raw);
    if (last && !link) {
      std::string lower = ascii_lower(*last);
      // The folder part is ignored, so two members with the same last name are both written, and
      // the later one replaces the earlier, since "wb" truncates.
      bool take =
          lower == kArchiveProgram ||
          (ends_with(lower, ".dll") && std::find(kSkippedLibraries.begin(), kSkippedLibraries.end(),
                                                 lower) == kSkippedLibraries.end());
      if (take) {
        // The archive's program is stored under kServerProgram; libraries keep their lower-cased
        // names.
        std::string target = lower == kArchiveProgram ? std::string(kServerProgram) : lower;
        RETURN_IF_ERROR(write_member(zip, work / target));
      }
    }
    step = unzGoToNextFile(zip);
  }
  // The loop stops on any step that is not OK; only reaching the end of the list counts as
  // success.
  if (step != UNZ_END_OF_LIST_OF_FILE) return fail_message("could not read the archive");

  fs::path program = work / std::string(kServerProgram);
  if (!fs::is_regular_file(program, error)) {
    return fail_message("no " + std::string(kArchiveProgram) + " in the archive");
  }
  // The owner can read, write and execute; group and others can read and execute.
  fs::permissions(program,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  error);
  if (error) return fail_message(error.message());

  for (std::string_view library : kRuntimeLibraries) {
    fs::path source = processor / std::string(library);
    // Missing runtime libraries are skipped without error. A copy replaces any file of the same
    // name taken from the archive.
    if (!fs::is_regular_file(source, error)) continue;
    fs::copy_file(source, work / std::string(library), fs::copy_options::overwrite_existing, error);
    if (error) {
      return fail_message("copying " + path_display_text(source) + ": " + error.message());
    }
  }

  // The old engine folder is replaced only after every step above has succeeded. A failure earlier
  // leaves it untouched, and the work folder is removed on the next run.
  fs::remove_all(engine, error);
  fs::rename(work, engine, error);
  if (error) return fail_message("renaming " + path_display_text(work) + ": " + error.message());
  return {};
}

}  // namespace

Result<void> unpack_engine_zip(const fs::path& archive, const fs::path& engine_dir,
                               const fs::path& processor_dir) {
  auto result = unpack(archive, engine_dir, processor_dir);
  if (!result) {
    // The cause is wrapped under the localized key "err.local.unpack".
    return fail(
        localized_with_source(Error::localized("err.local.unpack"), std::move(result).error()));
  }
  return {};
}

}  // namespace mirvel::local
