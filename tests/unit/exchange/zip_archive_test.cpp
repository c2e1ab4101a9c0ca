/*
 * Tests archive writing and reading, and the lookup of the Downloads folder. Archives are written
 * through zip::Writer into a TempDir. They are then checked either as raw bytes with the test
 * helpers or by reading them back through zip::Reader, where find selects a member that
 * current_info and extract_current then work on. The DownloadsDir fixture points HOME and
 * XDG_CONFIG_HOME at a temporary home, so platform::downloads_dir reads a user-dirs.dirs that the
 * test writes; TearDown puts HOME back and drops XDG_CONFIG_HOME.
 */
#include "core/exchange/zip_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "exchange_fixtures.h"
#include "mirvel/platform/folders.h"
#include "unit/test_support.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ZipArchive, LargeMarkPutsZip64SizesInTheLocalHeaderOnly) {
  TempDir tmp;
  {
    auto writer = zip::Writer::create(tmp / "a.zip");
    ASSERT_TRUE(writer);
    // Only this member sets the third argument, so its header can be compared with the next
    // member's header, which lacks it.
    ASSERT_TRUE(writer->start_member("big", 6, true));
    ASSERT_TRUE(writer->write("data"));
    ASSERT_TRUE(writer->start_member("small", 6, false));
    ASSERT_TRUE(writer->write("data"));
    ASSERT_TRUE(writer->finish());
  }
  // The writer's scope has closed, so finish has run and the file is complete before its bytes are
  // read.
  const std::string bytes = test::read_file(tmp / "a.zip");
  const auto members = test::local_members(bytes);
  ASSERT_EQ(members.size(), 2u);
  // Twenty bytes is a 2-byte id, a 2-byte length and two 8-byte sizes.
  EXPECT_EQ(members[0].extra_length, 20);  // header id 0x0001 with both 64-bit sizes
  // The fixed part of a local file header is 30 bytes and the name big takes 3, so offset 33 is
  // the start of the first extra field, whose id is stored little-endian.
  EXPECT_EQ(bytes.substr(30 + 3, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(members[1].extra_length, 0);
  EXPECT_EQ(test::member_bytes(tmp / "a.zip", "big"), "data");
}

TEST(ZipArchive, ExtractionStopsOneByteBeyondTheLimit) {
  TempDir tmp;
  {
    auto writer = zip::Writer::create(tmp / "a.zip");
    ASSERT_TRUE(writer && writer->start_member("voice.db", 6, false));
    ASSERT_TRUE(writer->write(std::string(100000, 'z')));
    ASSERT_TRUE(writer->finish());
  }
  auto reader = zip::Reader::open(tmp / "a.zip");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(*reader->find("voice.db"));
  auto info = reader->current_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, zip::MemberKind::File);
  EXPECT_EQ(info->declared_size, 100000u);
  EXPECT_FALSE(info->encrypted);

  std::FILE* out = std::fopen((tmp / "out").c_str(), "wb");
  // For a 100000-byte member with a limit of 1000, exactly 1001 bytes are written and counted, not
  // the whole member.
  auto n = reader->extract_current(out, 1000);
  std::fclose(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1001u);
  EXPECT_EQ(fs::file_size(tmp / "out"), 1001u);
  // find's result dereferences to a bool, and the upper-case name finds nothing, so member names
  // must match exactly.
  EXPECT_FALSE(*reader->find("VOICE.DB"));
}

TEST(ZipArchive, DamagedMemberDataIsAnError) {
  TempDir tmp;
  {
    auto writer = zip::Writer::create(tmp / "a.zip");
    ASSERT_TRUE(writer &&
                writer->start_member("voice.db", 0, false));  // stored, so bytes are plain
    ASSERT_TRUE(writer->write("0123456789"));
    ASSERT_TRUE(writer->finish());
  }
  std::string bytes = test::read_file(tmp / "a.zip");
  // Only the first data byte changes, so the headers still parse and find still succeeds, but the
  // data no longer matches the CRC-32 the archive stores for it.
  bytes[bytes.find("0123456789")] = 'X';
  test::write_file(tmp / "a.zip", bytes);
  auto reader = zip::Reader::open(tmp / "a.zip");
  ASSERT_TRUE(reader && *reader->find("voice.db"));
  std::FILE* out = std::fopen((tmp / "out").c_str(), "wb");
  auto n = reader->extract_current(out, 1000);
  std::fclose(out);
  // A damaged member yields an error rather than a byte count.
  EXPECT_FALSE(n);
}

// The Downloads folder from the XDG user directories.
class DownloadsDir : public testing::Test {
 protected:
  void SetUp() override {
    // An unset HOME is saved as an empty string.
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
    // The config folder must exist before any test writes user-dirs.dirs into it.
    fs::create_directories(home_ / "cfg");
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  TempDir home_;
  std::string saved_home_;
};

TEST_F(DownloadsDir, FollowsUserDirsElseHomeDownloads) {
  // With no user-dirs.dirs, the folder is Downloads under HOME.
  EXPECT_EQ(platform::downloads_dir(), home_ / "Downloads");
  test::write_file(home_ / "cfg" / "user-dirs.dirs",
                   "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOME/Λήψεις \\\"new\\\"\"\n");
  // $HOME is expanded, each backslash-quote becomes a quote, the non-ASCII name is kept, and the
  // comment and desktop lines are ignored.
  EXPECT_EQ(platform::downloads_dir(), home_ / "Λήψεις \"new\"");
  test::write_file(home_ / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  // An absolute value is used as it stands.
  EXPECT_EQ(platform::downloads_dir(), fs::path("/srv/dl"));
  // A relative value is not a folder of the XDG rules.
  test::write_file(home_ / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"dl\"\n");
  EXPECT_EQ(platform::downloads_dir(), home_ / "Downloads");
}

}  // namespace
}  // namespace mirvel
