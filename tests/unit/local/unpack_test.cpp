// Unpacking synthetic engine archives: what is taken, flattened and lower-cased, what is
// skipped, and that a failed unpack keeps the installed engine.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "core/i18n.h"
#include "core/local/engine_unpack.h"
#include "unit/test_support.h"

namespace mirvel::local {
namespace {

namespace fs = std::filesystem;

// One archive entry to write. link marks the entry as a symbolic link through its external
// attributes.
struct Member {
  std::string name;
  std::string data;
  bool link = false;
};

void make_zip(const fs::path& path, const std::vector<Member>& members) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const auto& member : members) {
    zip_fileinfo info{};
    // For link entries, a mode is set in the high 16 bits of external_fa, where zip archives keep
    // Unix mode bits.
    if (member.link) info.external_fa = 0xA1FFu << 16;
    // Each entry is deflated at level 6, with no extra fields and no comment.
    ASSERT_EQ(zipOpenNewFileInZip64(zip, member.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                    nullptr, Z_DEFLATED, 6, 0),
              ZIP_OK);
    ASSERT_EQ(
        zipWriteInFileInZip(zip, member.data.data(), static_cast<unsigned>(member.data.size())),
        ZIP_OK);
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
}

// Sorting makes the comparison independent of the order in which directory entries come back.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UnpackEngine, TakesTheProgramAndTheNeededLibrariesFlattened) {
  test::TempDir dir;
  fs::create_directories(dir / "processor");
  test::write_file(dir / "processor" / "vcomp140.dll", "runtime");
  test::write_file(dir / "processor" / "msvcp140.dll", "runtime-msvcp");
  // This archive mixes entries that are kept with entries that are skipped. The program, ggml and
  // cublas files are kept. llama, nvrtc and README files, the directory entry, paths that are
  // relative-escaping, absolute or drive-rooted, and the link are all dropped. Folders are
  // flattened, so "other/ggml-cuda.dll" overwrites the "Release" copy.
  make_zip(dir / "engine-cuda.zip", {{"Release/Whisper-Server.EXE", "program"},
                                     {"Release/ggml-cuda.dll", "ggml"},
                                     {"Release/cublas64_12.dll", "cublas"},
                                     {"Release/LLAMA.DLL", "skip"},
                                     {"Release/nvrtc64_120_0.dll", "skip"},
                                     {"Release/README.md", "skip"},
                                     {"Release/", ""},
                                     {"../evil.dll", "outside"},
                                     {"/abs.dll", "absolute"},
                                     {"C:/drive.dll", "drive"},
                                     {"Release/link.dll", "target", true},
                                     {"Release/vcomp140.dll", "from the archive"},
                                     {"other/ggml-cuda.dll", "later one wins"}});
  // A leftover work file next to the target must be gone after a successful unpack.
  test::write_file(dir / "engine-cuda.tmp", "stale work file");
  auto result = unpack_engine_zip(dir / "engine-cuda.zip", dir / "engine-cuda", dir / "processor");
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(names_in(dir / "engine-cuda"),
            (std::vector<std::string>{"cublas64_12.dll", "ggml-cuda.dll", "msvcp140.dll",
                                      "vcomp140.dll", "whisper-server"}));
  EXPECT_EQ(test::read_file(dir / "engine-cuda" / "whisper-server"), "program");
  EXPECT_EQ(test::read_file(dir / "engine-cuda" / "ggml-cuda.dll"), "later one wins");
  // The processor folder's vcomp140.dll wins over the archive's copy.
  EXPECT_EQ(test::read_file(dir / "engine-cuda" / "vcomp140.dll"), "runtime");
  EXPECT_FALSE(fs::exists(dir / "evil.dll"));
  EXPECT_FALSE(fs::exists(dir / "engine-cuda.tmp"));
  auto perms = fs::status(dir / "engine-cuda" / "whisper-server").permissions();
  // The unpacked program is given the owner execute bit.
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
}

TEST(UnpackEngine, FailuresKeepTheInstalledEngine) {
  test::TempDir dir;
  fs::create_directories(dir / "engine-cuda");
  test::write_file(dir / "engine-cuda" / "whisper-server", "old");
  // An archive with no program fails, and the old whisper-server stays in place.
  make_zip(dir / "no-program.zip", {{"ggml.dll", "x"}});
  auto result = unpack_engine_zip(dir / "no-program.zip", dir / "engine-cuda", dir / "none");
  ASSERT_FALSE(result);
  EXPECT_EQ(localized_error_text(Language::English, result.error()),
            "Could not unpack the engine for the graphics card: no whisper-server.exe in the "
            "archive");
  EXPECT_EQ(test::read_file(dir / "engine-cuda" / "whisper-server"), "old");

  test::write_file(dir / "garbage.zip", "not a zip at all");
  // Bytes that are not a zip fail with the err.local.unpack key and also leave the installed
  // engine untouched.
  result = unpack_engine_zip(dir / "garbage.zip", dir / "engine-cuda", dir / "none");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().localized_key()->key, "err.local.unpack");
  EXPECT_EQ(test::read_file(dir / "engine-cuda" / "whisper-server"), "old");
}

}  // namespace
}  // namespace mirvel::local
