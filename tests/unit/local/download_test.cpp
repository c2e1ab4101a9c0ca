// Verified downloads against the fake host: resume, restart, cut-off bodies, wrong bytes,
// refusals, room, cancel and progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/i18n.h"
#include "core/local/local_files.h"
#include "core/net/url.h"
#include "fake_provider.h"
#include "put_file.h"
#include "unit/test_support.h"

namespace mirvel::local {
namespace {

namespace fs = std::filesystem;

// Writes the file, creating its folders.
std::string generated_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A repeating pattern of values 0 to 250: byte 0 is 7, byte 1 is 138, and byte 2 is (262 + 7) %
  // 251 = 18.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

// sha256_file_hex works on files, so the bytes go to a scratch file that is removed right after
// hashing.
std::string digest_of(const test::TempDir& dir, std::string_view bytes) {
  fs::path path = dir / "digest-input";
  put(path, bytes);
  auto digest = sha256_file_hex(path);
  fs::remove(path);
  return *digest;
}

// Only the folders are set; model specs and the selection keep the defaults the program builds.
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
    // start returns an empty string on success and the error text otherwise.
    ASSERT_EQ(host.start(), "");
    host.set_contract_replies(false);
    content = generated_bytes(5000);
    // A 5000-byte file with its own digest and size, served from the fake host.
    spec = DownloadSpec{host.base_url("/files/model.bin"), digest_of(dir, content), content.size()};
    dest = dir / "models" / "model.bin";
    // An empty answer means free space is unknown; the downloads below still go ahead with it, so
    // only the room test supplies a number.
    options.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  }

  // extra is passed on as additional room the caller needs; each progress pair is recorded for the
  // checks.
  Result<void> download(std::uint64_t extra = 0) {
    return download_file_checked(
        spec, dest, cancel,
        [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); },
        extra, options);
  }

  std::string key_of(const Error& error) {
    // Errors without a localization key are prefixed, so a failed comparison shows which kind came
    // back.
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
  // A missing file gives an error rather than a digest.
  EXPECT_FALSE(sha256_file_hex(dir / "missing"));
}

TEST(SizeText, GigabytesWithOneDecimalMegabytesRounded) {
  EXPECT_EQ(size_text(1'624'555'275), "1.6 GB");
  EXPECT_EQ(size_text(1'824'555'275), "1.8 GB");
  // Gigabytes are 10^9 bytes: 1,500,000,000 shows as 1.5, where units of 2^30 would give 1.4.
  EXPECT_EQ(size_text(1'500'000'000), "1.5 GB");
  EXPECT_EQ(size_text(367'690'215), "368 MB");
  // 999,499,999 is 999.499999 MB and rounds to 999; below 10^9 the text stays in megabytes.
  EXPECT_EQ(size_text(999'499'999), "999 MB");
}

TEST_F(DownloadTest, FreshDownloadIsVerifiedAndRenamed) {
  host.push_reply(bytes_reply(200, content));
  ASSERT_TRUE(download());
  EXPECT_EQ(test::read_file(dest), content);
  EXPECT_FALSE(fs::exists(partial_download_path(dest)));
  ASSERT_EQ(host.request_count(), 1u);
  // No part file exists, so the first request asks for the whole body.
  EXPECT_FALSE(host.requests()[0].header("Range"));
  // Progress starts at 0 of the total and ends at the full size.
  EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>(0, 5000)));
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>(5000, 5000)));
}

TEST_F(DownloadTest, ResumesAPartFileWithARangeRequest) {
  put(partial_download_path(dest), content.substr(0, 1000));
  host.push_reply(bytes_reply(206, content.substr(1000)));
  ASSERT_TRUE(download());
  // The 1000 bytes already on disk set the start of the range, and the 206 body is appended to
  // them.
  EXPECT_EQ(host.requests()[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(test::read_file(dest), content);
}

TEST_F(DownloadTest, A200ToARangeRequestRestartsFromZero) {
  put(partial_download_path(dest), std::string(1000, 'x'));
  // The server ignores the range and sends everything, so the junk part is dropped and writing
  // starts over, as the verified result shows.
  host.push_reply(bytes_reply(200, content));
  ASSERT_TRUE(download());
  EXPECT_EQ(test::read_file(dest), content);
}

TEST_F(DownloadTest, APartLargerThanTheFileIsDiscarded) {
  put(partial_download_path(dest), std::string(6000, 'x'));
  host.push_reply(bytes_reply(200, content));
  ASSERT_TRUE(download());
  // A part bigger than the expected size cannot be resumed, so no range is asked for.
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
  // The transport failure is kept as the source, and the part stays for a later resume.
  EXPECT_NE(result.error().source(), nullptr);
  EXPECT_TRUE(fs::exists(partial_download_path(dest)));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, AShortCompleteBodyReportsNoConnectionWithoutSource) {
  host.push_reply(bytes_reply(200, content.substr(0, 3000)));
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(key_of(result.error()), "err.local.download.no_connection");
  // Here the body ended cleanly but short, so there is no transport error to attach; the 3000
  // bytes stay in the part.
  EXPECT_EQ(result.error().source(), nullptr);
  EXPECT_EQ(fs::file_size(partial_download_path(dest)), 3000u);
}

TEST_F(DownloadTest, WrongBytesDeleteThePartAndReportTheWrongFile) {
  std::string wrong = content;
  // One flipped bit at byte 100 keeps the size but changes the digest.
  wrong[100] ^= 1;
  host.push_reply(bytes_reply(200, wrong));
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(key_of(result.error()), "err.local.download.wrong_file");
  // The mismatching part is deleted rather than kept for a resume.
  EXPECT_FALSE(fs::exists(partial_download_path(dest)));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, UpperCaseDigestIsAccepted) {
  // The digest comparison ignores letter case.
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
  // A status with no standard reason phrase gets the placeholder text.
  host.push_reply(fake::Reply::json(599, "{}"));
  result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(localized_error_text(Language::English, result.error()),
            "The download failed (599 <unknown status code>).");
}

TEST_F(DownloadTest, NoAnswerAtAllReportsNoConnection) {
  // With the host stopped the connection is refused, which is also reported as no connection.
  host.stop();
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(key_of(result.error()), "err.local.download.no_connection");
}

TEST_F(DownloadTest, AFileOfTheRightSizeCountsAsPresentAndStays) {
  // Whatever its bytes: a file the user put there is neither fetched again nor deleted.
  std::string own = content;
  // Same size, different first byte: for a file already in place only the size is checked.
  own[0] ^= 1;
  put(dest, own);
  ASSERT_TRUE(download());
  EXPECT_EQ(test::read_file(dest), own);
  EXPECT_EQ(host.request_count(), 0u);
}

TEST_F(DownloadTest, ASpecWithoutASourceFetchesNothing) {
  // An empty URL means the spec has no source, which is refused before anything is written.
  spec.url.clear();
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "there is no download of model.bin whose contents can be checked");
  EXPECT_FALSE(fs::exists(partial_download_path(dest)));
  EXPECT_FALSE(fs::exists(dest));
  // A file of the right size is still present.
  put(dest, content);
  EXPECT_TRUE(download());
  EXPECT_EQ(host.request_count(), 0u);
}

TEST_F(DownloadTest, AFileOfAnotherSizeIsReplaced) {
  // A 3-byte file does not match the 5000 bytes expected, so it is fetched again and overwritten.
  put(dest, "old");
  host.push_reply(bytes_reply(200, content));
  ASSERT_TRUE(download());
  EXPECT_EQ(test::read_file(dest), content);
}

TEST_F(DownloadTest, NotEnoughRoomNamesBothSizes) {
  // Both expected texts equal size plus extra plus 200,000,000 bytes. 1,624,555,275 + 200,000,000
  // = 1,824,555,275 shows as 1.8 GB, as in the size_text test, and 300,000,000 + 250,000,000 +
  // 200,000,000 shows as 750 MB.
  spec.size = 1'624'555'275;
  options.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1'500'000'000); };
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(localized_error_text(Language::English, result.error()),
            "Not enough room on the disk: 1.8 GB needed, 1.5 GB free.");
  // The room check refuses before any request is sent.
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
  // The body would take 10 seconds, so finishing in under 5 shows the cancel flag is watched
  // during the transfer.
  reply.body_delay = std::chrono::milliseconds(10'000);
  host.push_reply(reply);
  put(partial_download_path(dest), content.substr(0, 1000));
  std::thread canceller([this] {
    // Waits until the request has reached the host, so the cancel lands during the transfer.
    host.wait_for_requests(1, std::chrono::milliseconds(5000));
    cancel.store(true);
  });
  auto started = std::chrono::steady_clock::now();
  auto result = download();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_cancelled_error(result.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Nothing from the delayed body was written, and the 1000 bytes being resumed stay.
  EXPECT_EQ(fs::file_size(partial_download_path(dest)), 1000u);
}

TEST(DownloadSlot, ProgressIsReportedOncePerPercent) {
  DownloadSlot slot;
  ASSERT_TRUE(slot.begin(1000));
  // begin refuses while a download already runs in this slot.
  EXPECT_FALSE(slot.begin(1000));  // a download already runs
  int reports = 0;
  // 1001 calls from 0 to 1000 out of 1000: a report returns true each time a new whole percent is
  // reached, from 1 % through 100 %.
  for (std::uint64_t done = 0; done <= 1000; ++done) reports += slot.report_progress(done, 1000);
  EXPECT_EQ(reports, 100);  // 0 % is where the download began
  // A zero total reports nothing.
  EXPECT_FALSE(slot.report_progress(5, 0));
}

TEST(DownloadSlot, CancelGoesBackToIdleAndFailureKeepsBothLanguages) {
  DownloadSlot slot;
  slot.begin(10);
  Error cancelled = cancelled_error();
  slot.finish(&cancelled);
  // Cancelling leaves no failure behind: the view is Missing or Ready depending only on the first
  // argument.
  EXPECT_EQ(slot.view(false, false).kind, DownloadState::Kind::Missing);
  EXPECT_EQ(slot.view(true, false).kind, DownloadState::Kind::Ready);

  slot.begin(10);
  Error failed = Error::localized("err.local.download.wrong_file");
  slot.finish(&failed);
  auto view = slot.view(false, false);
  EXPECT_EQ(
      view.to_json().dump(),
      R"({"state":"failed","message":"The downloaded file is not the expected one. Try again."})");
  // The second argument picks the other language, so the message text differs while the failure
  // stays.
  EXPECT_NE(slot.view(false, true).message, view.message);
  // A present file shows Ready even after a failed download.
  EXPECT_EQ(slot.view(true, true).kind, DownloadState::Kind::Ready);
  slot.begin(10);
  slot.report_progress(4, 10);
  // A new begin clears the failure, and progress shows in the view.
  EXPECT_EQ(slot.view(false, false).to_json().dump(),
            R"({"state":"downloading","done":4,"total":10})");
}

TEST(LocalFiles, PathsDiskBytesAndRemoval) {
  test::TempDir dir;
  int changed = 0;
  LocalFiles::Config config = config_at(dir.path(), dir / "resources" / "engine");
  config.gpu_engine_dir = dir / "resources" / "engine-gpu";
  LocalFiles files(config);
  files.set_changed_callback([&] { ++changed; });
  EXPECT_EQ(files.model_file_path(LocalModel::Turbo), dir / "models" / "ggml-large-v3-turbo.bin");
  // Removing with nothing downloaded still succeeds and fires the changed callback.
  EXPECT_TRUE(files.remove_downloaded_files());  // nothing downloaded yet
  EXPECT_EQ(changed, 1);

  put(dir / "models" / "a.bin.part", std::string(10, 'a'));
  put(dir / "models" / "ggml-large-v3-turbo.bin", std::string(5, 'c'));
  // The graphics-card build comes with Mirvel: it is neither counted nor removed.
  put(dir / "resources" / "engine-gpu" / "whisper-server", std::string(20, 'b'));
  put(dir / "voice.db", std::string(100, 'd'));
  EXPECT_TRUE(files.cuda_engine_installed());
  // Only the models folder counts: the 10-byte part and the 5-byte model make 15, while the engine
  // and voice.db are left out.
  EXPECT_EQ(files.local_disk_bytes(), 15u);
  files.model_slot(LocalModel::Turbo).begin(10);
  ASSERT_TRUE(files.remove_downloaded_files());
  // The download running in the slot is cancelled and the slot reset to Idle, and the models
  // folder is removed.
  EXPECT_TRUE(files.model_slot(LocalModel::Turbo).cancel_flag().load());
  EXPECT_EQ(files.model_slot(LocalModel::Turbo).state().kind, SlotState::Kind::Idle);
  EXPECT_FALSE(fs::exists(dir / "models"));
  EXPECT_TRUE(files.cuda_engine_installed());
  EXPECT_TRUE(fs::exists(dir / "voice.db"));
  EXPECT_EQ(files.local_disk_bytes(), 0u);
}

bool is_lower_hex(std::string_view text) {
  // An empty string passes too; the length is checked separately.
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The specs as the program builds them: every one it may fetch has a real address, a
// digest and the table's size; the others have no source and are never fetched.
TEST(DownloadSpecs, EveryFetchedFileIsVerifiable) {
  struct Case {
    std::string name;
    DownloadSpec spec;
    std::uint64_t size;
    bool fetched;
  };
  // A default Config, as the program builds it.
  LocalFiles::Config program;
  const std::vector<Case> cases = {
      {"turbo", program.model_specs[1], 1'624'555'275, true},
      {"turbo-q3k", program.model_specs[0], 367'690'215, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.spec.size, c.size);
    EXPECT_EQ(c.spec.has_source(), c.fetched);
    if (!c.fetched) {
      EXPECT_EQ(c.spec.url, "");
      continue;
    }
    auto url = net::parse_url(c.spec.url);
    ASSERT_TRUE(url) << c.spec.url;
    EXPECT_EQ(c.spec.url.rfind("https://", 0), 0u);
    EXPECT_NE(c.spec.url.find("huggingface.co/"), std::string::npos);
    EXPECT_EQ(c.spec.sha256.size(), 64u);
    EXPECT_TRUE(is_lower_hex(c.spec.sha256));
    EXPECT_NE(c.spec.sha256.find_first_not_of('0'), std::string::npos);
  }
  EXPECT_EQ(program.model_specs[1].sha256,
            "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69");
  // model_download_spec agrees with the default Config for Turbo.
  EXPECT_EQ(model_download_spec(LocalModel::Turbo).url, program.model_specs[1].url);
}

TEST(LocalFiles, AModelWithoutASourceSelectsTheFullModel) {
  test::TempDir dir;
  // As the program builds them: a stored "turbo-q3k" (the default) uses the full model,
  // and asking for the smaller one keeps the full one.
  LocalFiles::Config config = config_at(dir.path(), dir / "engine");
  // The stored setting is TurboQ3k, but that model has no source, so the selection falls to Turbo
  // and stays there even when TurboQ3k is asked for.
  config.selected = local_model_of_setting("turbo-q3k");
  LocalFiles files(config);
  EXPECT_EQ(files.selected_model(), LocalModel::Turbo);
  EXPECT_FALSE(files.model_available(LocalModel::TurboQ3k));
  EXPECT_TRUE(files.model_available(LocalModel::Turbo));
  files.select_model(LocalModel::TurboQ3k);
  EXPECT_EQ(files.selected_model(), LocalModel::Turbo);

  // A tiny file standing in for every model (the tests' switch) takes no source: the models
  // offered, and so the one selected, stay the program's.
  config.test_model_file = dir / "tiny.bin";
  // Every spec loses its source and expects 5 bytes, matching the 5-byte file written at
  // test_model_file.
  for (auto& spec : config.model_specs) spec = {"", "", 5};
  put(dir / "tiny.bin", "tiny!");
  LocalFiles standing_in(config);
  EXPECT_EQ(standing_in.selected_model(), LocalModel::Turbo);
  EXPECT_FALSE(standing_in.model_available(LocalModel::TurboQ3k));
  EXPECT_TRUE(standing_in.model_available(LocalModel::Turbo));
  // The tiny file has the expected size, so Turbo counts as on disk and its path is that file.
  EXPECT_TRUE(standing_in.model_on_disk(LocalModel::Turbo));
  EXPECT_EQ(standing_in.model_file_path(LocalModel::Turbo), dir / "tiny.bin");
}

// Makes the file impossible to delete (a read-only folder; for root, whom folder rights do
// not stop, the immutable flag) and undoes that when it goes.
class Undeletable {
 public:
  explicit Undeletable(fs::path file) : file_(std::move(file)) {
    // Without write permission on the parent folder, a user other than root cannot remove the
    // file; 0500 leaves the owner read and enter only.
    if (::geteuid() != 0) {
      ok_ = ::chmod(file_.parent_path().c_str(), 0500) == 0;
      return;
    }
    // Root ignores folder permissions, so the file itself is made immutable.
    ok_ = set_immutable(true);
  }
  ~Undeletable() {
    // Gives write permission back so the temporary folder can be cleaned up.
    if (::geteuid() != 0) {
      ::chmod(file_.parent_path().c_str(), 0700);
    } else {
      set_immutable(false);
    }
  }
  bool ok() const { return ok_; }

 private:
  bool set_immutable(bool on) {
    int fd = ::open(file_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    // Reads the current flags first, so only the immutable bit changes.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    // False if the file cannot be opened or either ioctl fails.
    return done;
  }
  fs::path file_;
  bool ok_ = false;
};

TEST(LocalFiles, ARemovalFailureNamesThePathWithoutLeadingWhiteSpace) {
  test::TempDir dir;
  LocalFiles files(config_at(dir.path(), dir / "engine"));
  fs::path model = dir / "models" / "ggml-large-v3-turbo.bin";
  put(model, "model");
  Undeletable stuck(model);
  ASSERT_TRUE(stuck.ok()) << "the test folder's file system cannot make a file undeletable "
                             "(chmod, or chattr's immutable flag for root)";
  auto removed = files.remove_downloaded_files();
  ASSERT_FALSE(removed);
  std::string text = removed.error().chain_text();
  // The error chain starts with the models folder that could not be removed, written through
  // path_display_text.
  EXPECT_EQ(text.rfind("removing " + path_display_text(dir / "models") + ": ", 0), 0u) << text;
  EXPECT_TRUE(fs::exists(model));
}

TEST(LocalFiles, SelectingAModelCancelsTheOther) {
  test::TempDir dir;
  LocalFiles::Config config = config_at(dir.path(), dir / "engine");
  // Giving TurboQ3k a source makes it the default selection.
  config.model_specs[0] = DownloadSpec{"https://example.invalid/q3k.bin", "ab", 10};
  LocalFiles files(config);
  EXPECT_EQ(files.selected_model(), LocalModel::TurboQ3k);
  files.model_slot(LocalModel::TurboQ3k).begin(10);
  files.select_model(LocalModel::Turbo);
  EXPECT_EQ(files.selected_model(), LocalModel::Turbo);
  // Switching sets the cancel flag of the other model's slot, not that of the newly selected one.
  EXPECT_TRUE(files.model_slot(LocalModel::TurboQ3k).cancel_flag().load());
  EXPECT_FALSE(files.model_slot(LocalModel::Turbo).cancel_flag().load());
  // An unrecognized setting falls back to TurboQ3k, while parse_local_model refuses the same text.
  EXPECT_EQ(local_model_of_setting("Turbo"), LocalModel::TurboQ3k);
  EXPECT_FALSE(parse_local_model("Turbo"));
}

}  // namespace
}  // namespace mirvel::local
