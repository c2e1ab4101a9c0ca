// Mirvel's self-update end to end, with real installers: scripts/release builds and signs
// version 1.0.0 and 1.0.1 with a key made for the test (the key and the versions are build
// settings), 1.0.0 is installed by hand into an empty prefix, its portable engine answers
// a transcription, and the installed program, pointed at a manifest on 127.0.0.1, installs
// the offered version through `update_install`: a damaged installer and a prefix that
// cannot be written leave 1.0.0 installed and running again, with the installer's reason
// on record; a sound one replaces it by 1.0.1, which starts, reports its version, keeps
// the data folder as it was and leaves no installer in updates/.
//
// Every start of the program runs one script in its main window: it reports `update_info`
// as a feedback message to the stand-in server, and installs the offered update only when
// the server accepts that report (the first of each round), so that the program the
// installer starts again does not install once more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio/wav.h"
#include "core/net/http_client.h"
#include "desktop.h"
#include "fake_provider.h"
#include "unit/test_support.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

const fs::path kSource = MIRVEL_SOURCE_DIR;
const fs::path kReleaseBuild = MIRVEL_UPDATE_RELEASE_BUILD;
const fs::path kTinyModel = MIRVEL_TINY_WHISPER_MODEL;
constexpr const char* kOld = "1.0.0";
constexpr const char* kNew = "1.0.1";

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

constexpr const char* kScript =
    "const info = await window.mirvel.invoke('update_info');"
    "try {"
    "  await window.mirvel.invoke('send_feedback', {message: JSON.stringify(info), email: '',"
    "    reasons: [], source: 'update-test'});"
    "} catch (e) { return info; }"
    "await window.mirvel.invoke('update_check');"
    "return await window.mirvel.invoke('update_install');";

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"minisign", "node"}) {
      ASSERT_EQ(std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()), 0)
          << tool << " is not installed (Debian packages minisign, nodejs)";
    }
    std::string error;
    ASSERT_TRUE(desktop_.start(error)) << error;
    home_ = temp_ / "home";
    runtime_ = temp_ / "run";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ASSERT_EQ(server_.start(), "");
    prefix_ = temp_ / "prefix";
  }

  void TearDown() override {
    stop_installed();
    unlock_prefix();
  }

  fs::path data_dir() const { return home_ / ".local/share/com.tallowmere.app"; }
  fs::path installer_log() const { return home_ / ".local/state/mirvel/installer.log"; }
  fs::path program() const { return prefix_ / "bin/mirvel"; }

  // Runs a shell command with its output in `name`.log; its exit code.
  int shell(const std::string& command, const std::string& name) {
    const fs::path log = temp_ / (name + ".log");
    const int status = std::system((command + " >" + quoted(log) + " 2>&1 </dev/null").c_str());
    output_ = read_file(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Builds and signs the release `version` (a build folder of its own, kept between runs so
  // that only what changed is built again); the path of its installer.
  fs::path release(const std::string& version) {
    const int code = shell(quoted(kSource / "scripts/release") + " " + version + " " +
                               quoted(temp_ / "key.sec") + " " + server_.base_url("/") +
                               " --out " + quoted(temp_ / "dist") + " --build " +
                               quoted(kReleaseBuild),
                           "release-" + version);
    EXPECT_EQ(code, 0) << output_;
    const fs::path installer = temp_ / "dist" / ("mirvel-" + version + "-linux-x86_64-installer");
    EXPECT_TRUE(fs::exists(installer)) << output_;
    return installer;
  }

  // The manifest's form of a signature of the file: base64 of its .minisig file.
  std::string sign(const fs::path& file, const std::string& version) {
    EXPECT_EQ(shell("minisign -S -s " + quoted(temp_ / "key.sec") + " -m " + quoted(file) +
                        " -t " + quoted("version:" + version),
                    "sign"),
              0)
        << output_;
    return signature_of(file);
  }
  std::string signature_of(const fs::path& file) {
    EXPECT_EQ(shell("base64 -w0 " + quoted(file.string() + ".minisig"), "base64"), 0) << output_;
    return output_;
  }

  // One round: the server offers `version` with this installer and signature, accepts the
  // first report, and serves the manifest as often as the program asks.
  void offer(const std::string& version, const std::string& installer_bytes,
             const std::string& signature) {
    server_.clear();
    json manifest = {
        {"version", version},
        {"notes", ""},
        {"pub_date", "2026-12-14T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server_.base_url("/installer")}, {"signature", signature}}}}}};
    fake::Reply report = fake::Reply::json(200, "{}");
    report.path = "/v1/feedback";
    server_.push_reply(report);
    for (int i = 0; i < 3; ++i) {
      fake::Reply download =
          fake::Reply::text(200, "application/octet-stream", installer_bytes);
      download.path = "/installer";
      server_.push_reply(download);
    }
    for (int i = 0; i < 20; ++i) {
      fake::Reply answer = fake::Reply::json(200, manifest.dump());
      answer.path = "/latest.json";
      server_.push_reply(answer);
    }
  }

  // The versions the program's starts reported in this round, in order.
  std::vector<std::string> reports() const {
    std::vector<std::string> versions;
    for (const fake::RecordedRequest& request : server_.requests()) {
      if (request.path != "/v1/feedback") continue;
      json body = json::parse(request.body);
      json info = json::parse(body["message"].get<std::string>());
      versions.push_back(info["current"].get<std::string>());
    }
    return versions;
  }

  // Starts the installed program; it runs the script and stays.
  std::unique_ptr<Process> launch() {
    std::map<std::string, std::string> env = {
        {"HOME", home_.string()},
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"MIRVEL_UPDATE_ENDPOINT", server_.base_url("/latest.json")},
        {"MIRVEL_FEEDBACK_BASE", server_.base_url()},
        {"MIRVEL_TEST_SCRIPT", kScript},
        {"MIRVEL_TEST_STAY", "1"}};
    return std::make_unique<Process>(program(), std::vector<std::string>{}, env, temp_.path());
  }

  // The processes of the installed program (the installer starts them, so they are not
  // children of the test).
  std::vector<pid_t> installed_processes() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(program(), ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", link);
      if (!link && exe == wanted) pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return pids;
  }

  void stop_installed() {
    for (pid_t pid : installed_processes()) ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return installed_processes().empty(); }, 30s));
  }

  // Root writes anywhere a mode allows nothing; the immutable attribute stops it too.
  void lock_prefix() {
    const std::string how = ::geteuid() == 0 ? "chattr +i " : "chmod a-w ";
    ASSERT_EQ(shell(how + quoted(prefix_), "lock"), 0)
        << output_ << " (chattr: Debian package e2fsprogs)";
    locked_ = true;
  }
  void unlock_prefix() {
    if (!locked_) return;
    const std::string how = ::geteuid() == 0 ? "chattr -i " : "chmod u+w ";
    EXPECT_EQ(shell(how + quoted(prefix_), "unlock"), 0) << output_;
    locked_ = false;
  }

  std::string installed_version() const {
    return read_file(prefix_ / "share/mirvel/installed");
  }

  // One update attempt from a fresh start of the installed program: the reports of its
  // starts, once `starts` of them have come in.
  std::vector<std::string> attempt(std::size_t starts) {
    auto first = launch();
    EXPECT_TRUE(eventually([&] { return reports().size() >= starts; }, 120s))
        << "reports: " << testing::PrintToString(reports()) << "\nlog:\n"
        << (fs::exists(installer_log()) ? read_file(installer_log()) : std::string());
    // The program the test started has ended for the update.
    EXPECT_TRUE(first->wait(30s).has_value());
    return reports();
  }

  // The portable engine of the installed program answers a transcription.
  void expect_engine_transcribes() {
    const fs::path model = temp_ / "tiny-model.bin";
    ASSERT_EQ(shell(quoted(kTinyModel) + " " + quoted(model), "model"), 0) << output_;
    auto http = net::HttpClient::create({});
    ASSERT_TRUE(http);
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    Process engine(prefix_ / "share/mirvel/engine/whisper-server",
                   {"-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
                   {}, temp_.path());
    std::vector<float> silence(16000, 0.0f);
    auto wav = audio::encode_wav(silence);
    ASSERT_TRUE(wav);
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
          net::MultipartForm form;
          form.file("file", "audio.wav", "audio/wav", *wav);
          form.text("response_format", "json");
          auto response = (*http)->send(net::Request::post_form(
              "http://127.0.0.1:" + std::to_string(port) + "/inference", std::move(form)));
          if (!response || response->status != 200) return false;
          text = response->body;
          return true;
        },
        60s))
        << engine.err();
    EXPECT_THAT(text, HasSubstr("The tiny model heard you."));
  }

  Desktop desktop_;
  TempDir temp_;
  fs::path home_;
  fs::path runtime_;
  fs::path prefix_;
  fake::FakeProvider server_;
  std::string output_;
  bool locked_ = false;
};

TEST_F(UpdateEndToEnd, AnInstalledMirvelReplacesItselfAndKeepsItsVersionWhenTheInstallerFails) {
  ASSERT_EQ(shell("minisign -G -W -p " + quoted(temp_ / "key.pub") + " -s " +
                      quoted(temp_ / "key.sec"),
                  "key"),
            0)
      << output_;
  const fs::path old_installer = release(kOld);
  const fs::path new_installer = release(kNew);
  ASSERT_FALSE(HasFailure());

  // A first install by hand into an empty prefix.
  ASSERT_EQ(shell("env -u DISPLAY sh " + quoted(old_installer) + " --prefix " + quoted(prefix_),
                  "install"),
            0)
      << output_;
  EXPECT_EQ(installed_version(), std::string("Mirvel ") + kOld + "\n");
  expect_engine_transcribes();

  // A damaged installer, signed as the release would be.
  const fs::path damaged = temp_ / "damaged";
  std::string bytes = read_file(new_installer);
  bytes[bytes.size() - 200] ^= 0x5a;
  write_file(damaged, bytes);
  offer(kNew, bytes, sign(damaged, kNew));
  EXPECT_EQ(attempt(2), (std::vector<std::string>{kOld, kOld}));
  EXPECT_THAT(read_file(installer_log()),
              HasSubstr("Mirvel 1.0.1 was not installed: the installer is damaged"));
  EXPECT_EQ(installed_version(), std::string("Mirvel ") + kOld + "\n");
  stop_installed();

  // The data folder as the installed program left it.
  const std::string settings = read_file(data_dir() / "settings.json");
  const std::string store = read_file(data_dir() / "voice.db");
  const std::string sound = read_file(new_installer);
  const std::string signature = signature_of(new_installer);

  // A prefix that cannot be written.
  lock_prefix();
  offer(kNew, sound, signature);
  EXPECT_EQ(attempt(2), (std::vector<std::string>{kOld, kOld}));
  EXPECT_THAT(read_file(installer_log()), HasSubstr("cannot be written to"));
  stop_installed();
  unlock_prefix();
  EXPECT_EQ(installed_version(), std::string("Mirvel ") + kOld + "\n");

  // The sound installer.
  offer(kNew, sound, signature);
  EXPECT_EQ(attempt(2), (std::vector<std::string>{kOld, kNew}));
  EXPECT_EQ(installed_version(), std::string("Mirvel ") + kNew + "\n");
  EXPECT_EQ(installed_processes().size(), 1u);
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::is_empty(data_dir() / "updates", ec) && !ec;
  }));
  stop_installed();
  EXPECT_EQ(read_file(data_dir() / "settings.json"), settings);
  EXPECT_EQ(read_file(data_dir() / "voice.db"), store);
  EXPECT_TRUE(fs::is_directory(prefix_ / "share/mirvel/engine"));
}

}  // namespace
}  // namespace mirvel::test
