// Verified downloads against the fake host: resume, restart, cut-off bodies, wrong bytes,
// refusals, room, cancel and progress.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/i18n.h"
#include "core/local/local_files.h"
#include "fake_provider.h"
#include "unit/test_support.h"

namespace mirvel::local {
namespace {

namespace fs = std::filesystem;

// Writes the file, creating its folders.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  test::write_file(path, bytes);
}

std::string generated_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

std::string digest_of(const test::TempDir& dir, std::string_view bytes) {
  fs::path path = dir / "digest-input";
  put(path, bytes);
  auto digest = sha256_file_hex(path);
  fs::remove(path);
  return *digest;
}

LocalFiles::Config config_at(const fs::path& base, const fs::path& engine) {
  LocalFiles::Config config;
  config.base = base;
  config.processor_engine_dir = engine;
  return config;
}

fake::Reply bytes_reply(int status, std::string body) {
  return fake::Reply::text(status, "application/octet-stream", std::move(body));
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host.start(), "");
    host.set_contract_replies(false);
    content = generated_bytes(5000);
    spec = DownloadSpec{host.base_url("/files/model.bin"), digest_of(dir, content), content.size()};
    dest = dir / "models" / "model.bin";
    options.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  }

  Result<void> download(std::uint64_t extra = 0) {
    return download_file_checked(
        spec, dest, cancel,
        [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); },
        extra, options);
  }

  std::string key_of(const Error& error) {
    return error.localized_key() ? error.localized_key()->key : "(plain) " + error.text();
  }

  test::TempDir dir;
  fake::FakeProvider host;
  std::string content;
  DownloadSpec spec;
  fs::path dest;
  std::atomic<bool> cancel{false};
  DownloadOptions options;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST(Sha256, KnownDigestAndUnreadableFile) {
  test::TempDir dir;
  put(dir / "abc", "abc");
  EXPECT_EQ(*sha256_file_hex(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(sha256_file_hex(dir / "missing"));
}

TEST(SizeText, GigabytesWithOneDecimalMegabytesRounded) {
  EXPECT_EQ(size_text(1'624'555'275), "1.6 GB");
  EXPECT_EQ(size_text(1'824'555'275), "1.8 GB");
  EXPECT_EQ(size_text(1'500'000'000), "1.5 GB");
  EXPECT_EQ(size_text(367'690'215), "368 MB");
  EXPECT_EQ(size_text(999'499'999), "999 MB");
}

TEST_F(DownloadTest, FreshDownloadIsVerifiedAndRenamed) {
  host.push_reply(bytes_reply(200, content));
  ASSERT_TRUE(download());
  EXPECT_EQ(test::read_file(dest), content);
  EXPECT_FALSE(fs::exists(partial_download_path(dest)));
  ASSERT_EQ(host.request_count(), 1u);
  EXPECT_FALSE(host.requests()[0].header("Range"));
  EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>(0, 5000)));
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>(5000, 5000)));
}

TEST_F(DownloadTest, ResumesAPartFileWithARangeRequest) {
  put(partial_download_path(dest), content.substr(0, 1000));
  host.push_reply(bytes_reply(206, content.substr(1000)));
  ASSERT_TRUE(download());
  EXPECT_EQ(host.requests()[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(test::read_file(dest), content);
}

TEST_F(DownloadTest, A200ToARangeRequestRestartsFromZero) {
  put(partial_download_path(dest), std::string(1000, 'x'));
  host.push_reply(bytes_reply(200, content));
  ASSERT_TRUE(download());
  EXPECT_EQ(test::read_file(dest), content);
}

TEST_F(DownloadTest, APartLargerThanTheFileIsDiscarded) {
  put(partial_download_path(dest), std::string(6000, 'x'));
  host.push_reply(bytes_reply(200, content));
  ASSERT_TRUE(download());
  EXPECT_FALSE(host.requests()[0].header("Range"));
  EXPECT_EQ(test::read_file(dest), content);
}

TEST_F(DownloadTest, AnEarlyCloseKeepsThePartAndReportsNoConnection) {
  auto reply = bytes_reply(200, content);
  reply.cut = fake::Reply::Cut::MidBody;
  host.push_reply(reply);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(key_of(result.error()), "err.local.download.no_connection");
  EXPECT_NE(result.error().source(), nullptr);
  EXPECT_TRUE(fs::exists(partial_download_path(dest)));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, AShortCompleteBodyReportsNoConnectionWithoutSource) {
  host.push_reply(bytes_reply(200, content.substr(0, 3000)));
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(key_of(result.error()), "err.local.download.no_connection");
  EXPECT_EQ(result.error().source(), nullptr);
  EXPECT_EQ(fs::file_size(partial_download_path(dest)), 3000u);
}

TEST_F(DownloadTest, WrongBytesDeleteThePartAndReportTheWrongFile) {
  std::string wrong = content;
  wrong[100] ^= 1;
  host.push_reply(bytes_reply(200, wrong));
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(key_of(result.error()), "err.local.download.wrong_file");
  EXPECT_FALSE(fs::exists(partial_download_path(dest)));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, UpperCaseDigestIsAccepted) {
  for (auto& c : spec.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  host.push_reply(bytes_reply(200, content));
  EXPECT_TRUE(download());
}

TEST_F(DownloadTest, RefusalsGiveTheStatusText) {
  host.push_reply(fake::Reply::json(404, "{}"));
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(localized_error_text(Language::English, result.error()),
            "The download failed (404 Not Found).");
  host.push_reply(fake::Reply::json(599, "{}"));
  result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(localized_error_text(Language::English, result.error()),
            "The download failed (599 <unknown status code>).");
}

TEST_F(DownloadTest, NoAnswerAtAllReportsNoConnection) {
  host.stop();
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(key_of(result.error()), "err.local.download.no_connection");
}

TEST_F(DownloadTest, FileAlreadyInPlaceIsCheckedNotFetched) {
  put(dest, content);
  ASSERT_TRUE(download());
  EXPECT_EQ(host.request_count(), 0u);

  // Same size, other bytes: never used, deleted as the wrong file.
  std::string tampered = content;
  tampered[0] ^= 1;
  put(dest, tampered);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(key_of(result.error()), "err.local.download.wrong_file");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(host.request_count(), 0u);
}

TEST_F(DownloadTest, AFileOfAnotherSizeIsReplaced) {
  put(dest, "old");
  host.push_reply(bytes_reply(200, content));
  ASSERT_TRUE(download());
  EXPECT_EQ(test::read_file(dest), content);
}

TEST_F(DownloadTest, NotEnoughRoomNamesBothSizes) {
  spec.size = 1'624'555'275;
  options.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1'500'000'000); };
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(localized_error_text(Language::English, result.error()),
            "Not enough room on the disk: 1.8 GB needed, 1.5 GB free.");
  EXPECT_EQ(host.request_count(), 0u);

  // The part already on disk and the extra room both count.
  spec.size = 300'000'000;
  options.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(700'000'000); };
  result = download(250'000'000);
  ASSERT_FALSE(result);
  EXPECT_EQ(localized_error_text(Language::English, result.error()),
            "Not enough room on the disk: 750 MB needed, 700 MB free.");
}

TEST_F(DownloadTest, CancelStopsTheTransferAndKeepsThePart) {
  auto reply = bytes_reply(206, content.substr(1000));
  reply.body_delay = std::chrono::milliseconds(10'000);
  host.push_reply(reply);
  put(partial_download_path(dest), content.substr(0, 1000));
  std::thread canceller([this] {
    host.wait_for_requests(1, std::chrono::milliseconds(5000));
    cancel.store(true);
  });
  auto started = std::chrono::steady_clock::now();
  auto result = download();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_cancelled_error(result.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(fs::file_size(partial_download_path(dest)), 1000u);
}

TEST(DownloadSlot, ProgressIsReportedOncePerPercent) {
  DownloadSlot slot;
  ASSERT_TRUE(slot.begin(1000));
  EXPECT_FALSE(slot.begin(1000));  // a download already runs
  int reports = 0;
  for (std::uint64_t done = 0; done <= 1000; ++done) reports += slot.report_progress(done, 1000);
  EXPECT_EQ(reports, 100);  // 0 % is where the download began
  EXPECT_FALSE(slot.report_progress(5, 0));
}

TEST(DownloadSlot, CancelGoesBackToIdleAndFailureKeepsBothLanguages) {
  DownloadSlot slot;
  slot.begin(10);
  Error cancelled = cancelled_error();
  slot.finish(&cancelled);
  EXPECT_EQ(slot.view(false, false).kind, DownloadState::Kind::Missing);
  EXPECT_EQ(slot.view(true, false).kind, DownloadState::Kind::Ready);

  slot.begin(10);
  Error failed = Error::localized("err.local.download.wrong_file");
  slot.finish(&failed);
  auto view = slot.view(false, false);
  EXPECT_EQ(
      view.to_json().dump(),
      R"({"state":"failed","message":"The downloaded file is not the expected one. Try again."})");
  EXPECT_NE(slot.view(false, true).message, view.message);
  EXPECT_EQ(slot.view(true, true).kind, DownloadState::Kind::Ready);
  slot.begin(10);
  slot.report_progress(4, 10);
  EXPECT_EQ(slot.view(false, false).to_json().dump(),
            R"({"state":"downloading","done":4,"total":10})");
}

TEST(LocalFiles, PathsDiskBytesAndRemoval) {
  test::TempDir dir;
  int changed = 0;
  LocalFiles files(config_at(dir.path(), dir / "resources" / "engine"));
  files.set_changed_callback([&] { ++changed; });
  EXPECT_EQ(files.model_file_path(LocalModel::Turbo), dir / "models" / "ggml-large-v3-turbo.bin");
  EXPECT_TRUE(files.remove_downloaded_files());  // nothing downloaded yet
  EXPECT_EQ(changed, 1);

  put(dir / "models" / "a.bin.part", std::string(10, 'a'));
  put(dir / "engine-cuda" / "whisper-server", std::string(20, 'b'));
  put(dir / "engine-cuda.zip.part", std::string(5, 'c'));
  put(dir / "voice.db", std::string(100, 'd'));
  EXPECT_TRUE(files.cuda_engine_installed());
  EXPECT_EQ(files.local_disk_bytes(), 35u);
  files.model_slot(LocalModel::Turbo).begin(10);
  ASSERT_TRUE(files.remove_downloaded_files());
  EXPECT_TRUE(files.model_slot(LocalModel::Turbo).cancel_flag().load());
  EXPECT_EQ(files.model_slot(LocalModel::Turbo).state().kind, SlotState::Kind::Idle);
  EXPECT_FALSE(fs::exists(dir / "models"));
  EXPECT_FALSE(fs::exists(dir / "engine-cuda"));
  EXPECT_TRUE(fs::exists(dir / "voice.db"));
  EXPECT_EQ(files.local_disk_bytes(), 0u);
}

TEST(LocalFiles, SelectingAModelCancelsTheOther) {
  test::TempDir dir;
  LocalFiles files(config_at(dir.path(), dir / "engine"));
  files.model_slot(LocalModel::TurboQ3k).begin(10);
  files.select_model(LocalModel::Turbo);
  EXPECT_EQ(files.selected_model(), LocalModel::Turbo);
  EXPECT_TRUE(files.model_slot(LocalModel::TurboQ3k).cancel_flag().load());
  EXPECT_FALSE(files.model_slot(LocalModel::Turbo).cancel_flag().load());
  EXPECT_EQ(local_model_of_setting("Turbo"), LocalModel::TurboQ3k);
  EXPECT_FALSE(parse_local_model("Turbo"));
}

}  // namespace
}  // namespace mirvel::local
