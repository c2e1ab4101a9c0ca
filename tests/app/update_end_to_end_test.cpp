// An offered update, end to end on a private desktop: the installers of versions 9.0.0 and
// 9.0.1 (the real program linked with those version texts and the test's own update key)
// are made by scripts/package and scripts/release; 9.0.0 is installed by hand into an empty
// prefix and started; the manifest and the installer come from a server on 127.0.0.1. The
// program downloads the installer, checks it and hands over (the downloaded file is not
// executable: the shell runs it): the installer waits for it to end, replaces the tree and
// starts 9.0.1, which finds the history and settings as they
// were and removes the used installer. A damaged installer and a prefix that cannot be
// written leave 9.0.0 in place, running again, with the reason on the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/audio/wav.h"
#include "core/net/http_client.h"
#include "core/store/store.h"
#include "core/stt/local.h"
#include "desktop.h"
#include "mirvel/platform/tcp.h"
#include "screens.h"
#include "seed_history.h"
#include "unit/loopback_server.h"
#include "unit/test_support.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kFrom = "9.0.0";
constexpr const char* kTo = "9.0.1";

// A shell command's standard output and exit code.
struct Ran {
  int code = -1;
  std::string out;
};

Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) ran.out.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string shell_quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The update server: the manifest at /latest.json and the installers by name. Once an
// installer has been fetched the manifest is gone (404), as from a server whose release was
// withdrawn: a 9.0.0 that the installer restarts after a failure must not try again.
class UpdateServer {
 public:
  int port() const { return server_.port(); }
  std::string address() const { return server_.address(); }

  void offer(std::string manifest) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
  }
  void add_file(const std::string& name, const fs::path& file) {
    std::lock_guard lock(mutex_);
    files_[name] = file;
  }
  int downloads() const { return downloads_; }

 private:
  void answer(platform::TcpStream& peer, const std::string& request) {
    std::string path;
    if (request.starts_with("GET /")) path = request.substr(5, request.find(' ', 5) - 5);
    std::string body;
    std::string status = "200 OK";
    {
      std::lock_guard lock(mutex_);
      if (path == "latest.json" && !manifest_.empty()) {
        body = manifest_;
      } else if (auto file = files_.find(path); file != files_.end()) {
        body = read_file(file->second);
        manifest_.clear();
        ++downloads_;
      } else {
        status = "404 Not Found";
      }
    }
    (void)peer.send_all("HTTP/1.1 " + status + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                        30s);
  }

  std::mutex mutex_;
  std::string manifest_;
  std::map<std::string, fs::path> files_;
  std::atomic<int> downloads_{0};
  // Last: it answers on its own thread, which ends before the rest goes.
  LoopbackServer server_{[this](platform::TcpStream& peer, const std::string& request,
                                const std::atomic<bool>&) { answer(peer, request); }};
};

// Every row of every table of the database, as text: what "the history is unchanged" means.
std::string database_rows(const fs::path& db) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return "cannot open " + db.string();
  }
  std::string rows;
  std::vector<std::string> tables;
  auto each_row = [&](const std::string& sql, auto&& take) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      rows += "cannot read: " + sql + "\n";
      return;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) take(statement);
    sqlite3_finalize(statement);
  };
  each_row("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", [&](auto* s) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  });
  for (const auto& table : tables) {
    rows += "[" + table + "]\n";
    each_row("SELECT * FROM \"" + table + "\" ORDER BY rowid", [&](sqlite3_stmt* s) {
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* text = sqlite3_column_text(s, i);
        rows += text ? reinterpret_cast<const char*>(text) : "NULL";
        rows += '|';
      }
      rows += '\n';
    });
  }
  sqlite3_close(handle);
  return rows;
}

// The processes whose program is this file.
std::vector<pid_t> processes_of(const fs::path& program) {
  std::vector<pid_t> found;
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(program, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) == wanted) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// The programs the installer shows its failure with: zenity, or xmessage without it.
const std::vector<fs::path> kMessagePrograms = {"/usr/bin/zenity", "/usr/bin/xmessage"};

// The message windows that show this text (xmessage gets it folded into lines).
std::vector<pid_t> message_windows_saying(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& program : kMessagePrograms) {
    for (pid_t pid : processes_of(program)) {
      std::string arguments = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
      std::erase(arguments, '\n');
      if (arguments.find(text) != std::string::npos) found.push_back(pid);
    }
  }
  return found;
}

// The longest line that xmessage was given to show: it sizes its window to the longest
// line, up to a width at which it cuts the rest off.
std::size_t longest_xmessage_line() {
  std::size_t longest = 0;
  for (pid_t pid : processes_of("/usr/bin/xmessage")) {
    std::string arguments = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::size_t line = 0;
    for (char c : arguments) {
      line = (c == '\n' || c == '\0') ? 0 : line + 1;
      longest = std::max(longest, line);
    }
  }
  return longest;
}

void end_all(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
}

// Starts the speech server of an installed tree on the tiny test model and has it
// transcribe a second of tone; the text, or why there is none.
std::string transcribe_with(const fs::path& engine, const fs::path& model,
                            const fs::path& output_dir) {
  // A port the system chose and gave back, which the server binds next.
  const int port = platform::TcpListener::bind_loopback(0, 1).value().port();
  Process server(engine,
                 {"--host", "127.0.0.1", "--port", std::to_string(port), "-m", model.string()}, {},
                 output_dir);
  auto http = net::HttpClient::create();
  if (!http) return "no HTTP client: " + http.error().chain_text();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  const bool up = eventually(
      [&] {
        auto status = net::request_status(**http, net::Request::get(base));
        return (status && *status == 200) || !server.running();
      },
      120s);
  if (!up || !server.running()) return "the server did not start: " + server.err();
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  }
  auto wav = audio::encode_wav(tone);
  if (!wav) return wav.error().chain_text();
  auto client = stt::make_local_client(base + "inference", {});
  if (!client) return client.error().chain_text();
  auto heard = stt::local_transcription_request(
      *client, stt::WavBytes(reinterpret_cast<const std::uint8_t*>(wav->data()), wav->size()), {});
  if (!heard) return heard.error().chain_text() + "\n" + server.err();
  return heard->text;
}

// The page's part: at the start, look for an update; when one is offered, install it (the
// program ends once the installer has started); otherwise answer the update status.
constexpr const char* kUpdateScript = R"js(
const info = await mirvel.invoke('update_check');
if (info.available && info.available !== info.current) {
  const after = await mirvel.invoke('update_install');
  if (after.failure) return { refused: after };
  await new Promise(() => {});
}
return info;
)js";

class UpdateEndToEnd : public ProgramOnDesktop {
 protected:
  void SetUp() override {
    ProgramOnDesktop::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GT(server_.port(), 0);
    dist_ = temp_ / "dist";
    // The installed trees of both versions, made as a release build's would be.
    for (const auto& [version, program] :
         {std::pair{kFrom, MIRVEL_UPDATE_FROM_PROGRAM}, std::pair{kTo, MIRVEL_UPDATE_TO_PROGRAM}}) {
      const fs::path tree = temp_ / ("tree-" + std::string(version));
      Ran installed = run("cmake --install " + shell_quoted(MIRVEL_BUILD_DIR) + " --prefix " +
                          shell_quoted(tree) + " --strip");
      ASSERT_EQ(installed.code, 0) << installed.out;
      fs::copy_file(program, tree / "bin/mirvel", fs::copy_options::overwrite_existing);
      write_file(tree / "share/mirvel/installed", "Mirvel " + std::string(version) + "\n");
    }
    Ran packed = run(shell_quoted(fs::path(MIRVEL_SOURCE_DIR) / "scripts/package") + " --tree " +
                     shell_quoted(temp_ / "tree-9.0.0") + " --out " + shell_quoted(dist_));
    ASSERT_EQ(packed.code, 0) << packed.out;
    from_installer_ = dist_ / "mirvel-9.0.0-linux-x86_64-installer";
    ASSERT_TRUE(fs::exists(from_installer_)) << packed.out;
    Ran released =
        run(shell_quoted(fs::path(MIRVEL_SOURCE_DIR) / "scripts/release") + " " + kTo + " " +
            shell_quoted(MIRVEL_UPDATE_KEY) + " " + server_.address() + " --notes 'Faster'" +
            " --tree " + shell_quoted(temp_ / "tree-9.0.1") + " --out " + shell_quoted(dist_));
    ASSERT_EQ(released.code, 0) << released.out;
    to_installer_ = dist_ / "mirvel-9.0.1-linux-x86_64-installer";
    auto manifest = json::parse(read_file(dist_ / "latest.json"), nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << read_file(dist_ / "latest.json");
    manifest_ = manifest;
    ASSERT_EQ(manifest_["version"], kTo);
    ASSERT_EQ(manifest_["platforms"]["linux-x86_64"]["url"],
              server_.address() + to_installer_.filename().string());
    prefix_ = temp_ / "prefix";
  }

  void TearDown() override {
    if (!prefix_.empty()) {
      unlock_prefix();
      end_all(processes_of(prefix_ / "bin/mirvel"));
      eventually([&] { return processes_of(prefix_ / "bin/mirvel").empty(); }, 10s);
    }
    for (const auto& program : kMessagePrograms) end_all(processes_of(program));
  }

  // The prefix made unwritable: by permissions, or for root (whom they do not stop) with the
  // immutable attribute.
  Ran lock_prefix() {
    if (::geteuid() != 0) return run("chmod a-w " + shell_quoted(prefix_));
    return run("chattr +i " + shell_quoted(prefix_));
  }
  void unlock_prefix() {
    if (::geteuid() != 0) {
      run("chmod u+w " + shell_quoted(prefix_));
    } else {
      run("chattr -i " + shell_quoted(prefix_));
    }
  }

  std::map<std::string, std::string> environment(const fs::path& answer) const {
    return {{"HOME", home_.string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"MIRVEL_UPDATE_ENDPOINT", server_.address() + "latest.json"},
            {"MIRVEL_TEST_SCRIPT", page_script(json::object(), "", kUpdateScript)},
            {"MIRVEL_TEST_RESULT_FILE", answer.string()},
            // A program the installer starts keeps running until the test ends it.
            {"MIRVEL_TEST_STAY", "1"}};
  }

  // Installs 9.0.0 by hand into the empty prefix, as a user does, and waits for the
  // program it starts to answer; `picture` (when given) gets its first window.
  json install_by_hand(const fs::path& picture = {}) {
    const fs::path answer = temp_ / "first-answer.json";
    std::map<std::string, std::string> env = environment(answer);
    env["MIRVEL_TEST_SCRIPT"] =
        page_script(json::object(), "", "await pageUp(); return mirvel.invoke('update_info');");
    env.erase("MIRVEL_TEST_STAY");
    if (!picture.empty()) env["MIRVEL_TEST_SNAPSHOT"] = picture.string();
    Process installer("/bin/sh", {from_installer_.string(), "--prefix", prefix_.string()}, env,
                      temp_.path());
    EXPECT_EQ(installer.wait(120s), 0) << installer.out() << installer.err();
    EXPECT_TRUE(eventually([&] { return fs::exists(answer); }, 120s))
        << "the installed program did not answer\n"
        << installer.out();
    EXPECT_TRUE(eventually([&] { return processes_of(prefix_ / "bin/mirvel").empty(); }, 30s));
    auto shown = json::parse(read_file(answer), nullptr, false);
    fs::remove(answer);
    return shown;
  }

  // Starts the installed program, which finds the offered update and installs it; the
  // answer of the program that runs afterwards (the new one, or the old one again).
  json update_from_installed(const std::string& expected_installer_log) {
    const fs::path answer = temp_ / "answer.json";
    Process mirvel(prefix_ / "bin/mirvel", {}, environment(answer), temp_.path());
    // It hands over and ends by itself (its page's script never answers).
    EXPECT_TRUE(mirvel.wait(120s).has_value()) << mirvel.out() << mirvel.err();
    const std::string said = mirvel.out() + mirvel.err();
    EXPECT_NE(said.find("updates: verified, starting the installer"), std::string::npos) << said;
    EXPECT_EQ(server_.downloads(), ++downloads_);
    EXPECT_TRUE(eventually([&] { return fs::exists(answer); }, 180s))
        << "no program answered after the installer\ninstaller.log:\n"
        << read_log();
    EXPECT_NE(read_log().find(expected_installer_log), std::string::npos) << read_log();
    auto shown = json::parse(read_file(answer), nullptr, false);
    fs::remove(answer);
    return shown;
  }

  std::string read_log() const {
    const fs::path log = home_ / ".local/state/mirvel/installer.log";
    return fs::exists(log) ? read_file(log) : std::string("(no installer.log)");
  }

  std::string installed_mark() const { return read_file(prefix_ / "share/mirvel/installed"); }

  UpdateServer server_;
  fs::path dist_;
  fs::path from_installer_;
  fs::path to_installer_;
  json manifest_;
  fs::path prefix_;
  int downloads_ = 0;
};

TEST_F(UpdateEndToEnd, AnOfferedUpdateReplacesTheRunningProgramAndAFailedOneKeepsIt) {
  // A first installation by hand, and the installed program's first window.
  const auto [picture, view] = fresh_pictures("installed-first-window");
  json first = install_by_hand(picture);
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["current"], kFrom);
  EXPECT_EQ(installed_mark(), "Mirvel 9.0.0\n");
  EXPECT_TRUE(fs::exists(picture));
  std::cout << "picture: " << picture.string() << "\n";

  // The user's history and settings, which no installation may touch.
  {
    auto store = open_store(db_path().string());
    ASSERT_TRUE(store) << store.error().chain_text();
    ASSERT_TRUE(seed_history(*store, now_ms()));
  }
  const std::string rows = database_rows(db_path());
  const std::string settings = read_file(data_dir() / "settings.json");

  // The update: 9.0.0 hands over, the installer replaces it and starts 9.0.1.
  server_.add_file(to_installer_.filename().string(), to_installer_);
  server_.offer(manifest_.dump());
  json updated = update_from_installed("Mirvel 9.0.1 is installed");
  ASSERT_TRUE(updated.is_object()) << updated;
  EXPECT_EQ(updated["current"], kTo) << updated;
  EXPECT_EQ(installed_mark(), "Mirvel 9.0.1\n");
  EXPECT_EQ(read_file(prefix_ / "bin/mirvel"), read_file(MIRVEL_UPDATE_TO_PROGRAM));
  EXPECT_EQ(database_rows(db_path()), rows);
  EXPECT_EQ(read_file(data_dir() / "settings.json"), settings);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(data_dir() / "updates"); }, 30s))
      << "the used installer was left in updates/";
  auto leftovers = run("find " + shell_quoted(prefix_) + " -maxdepth 1 -name '.mirvel-install.*'");
  EXPECT_EQ(leftovers.out, "");

  // The installed speech engine (built for any x86-64 processor when the build is the
  // installer's kind) transcribes with the tiny model.
  const fs::path engine = prefix_ / "share/mirvel/engine";
  if (MIRVEL_ENGINE_IS_PORTABLE) {
    EXPECT_FALSE(run("ls " + shell_quoted(engine) + " | grep -q '^libggml-cpu-'").code)
        << "the installed engine has no processor variants";
  }
  const fs::path model = temp_ / "tiny-model.bin";
  ASSERT_EQ(run(shell_quoted(MIRVEL_TINY_WHISPER_MODEL) + " " + shell_quoted(model)).code, 0);
  EXPECT_EQ(transcribe_with(engine / "whisper-server", model, temp_.path()),
            "The tiny model heard you.");
  end_all(processes_of(prefix_ / "bin/mirvel"));
  ASSERT_TRUE(eventually([&] { return processes_of(prefix_ / "bin/mirvel").empty(); }, 30s));

  // A damaged installer with a right signature: its own checksum stops it, and 9.0.0 stays.
  ASSERT_EQ(install_by_hand()["current"], kFrom);
  const fs::path broken_dir = temp_ / "broken";
  fs::create_directories(broken_dir);
  const fs::path broken = broken_dir / to_installer_.filename();
  std::string bytes = read_file(to_installer_);
  bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 0x55);
  write_file(broken, bytes);
  Ran signed_ = run("minisign -S -s " + shell_quoted(MIRVEL_UPDATE_KEY) + " -m " +
                    shell_quoted(broken) + " -t version:9.0.1");
  ASSERT_EQ(signed_.code, 0) << signed_.out;
  json broken_manifest = manifest_;
  broken_manifest["platforms"]["linux-x86_64"]["url"] = server_.address() + "broken";
  broken_manifest["platforms"]["linux-x86_64"]["signature"] =
      run("base64 -w0 " + shell_quoted(broken.string() + ".minisig")).out;
  server_.add_file("broken", broken);
  server_.offer(broken_manifest.dump());
  json kept = update_from_installed("the installer is damaged");
  EXPECT_EQ(kept["current"], kFrom) << kept;
  EXPECT_EQ(installed_mark(), "Mirvel 9.0.0\n");
  EXPECT_EQ(read_file(prefix_ / "bin/mirvel"), read_file(MIRVEL_UPDATE_FROM_PROGRAM));
  // The whole reason, to its last words.
  EXPECT_TRUE(eventually(
      [&] {
        return !message_windows_saying(
                    "the installer is damaged (its contents do not match "
                    "their checksum). Download it again.")
                    .empty();
      },
      30s))
      << "the reason was not shown";
  EXPECT_LE(longest_xmessage_line(), 64u) << "a line too long for xmessage's window";
  end_all(processes_of(prefix_ / "bin/mirvel"));
  for (const auto& program : kMessagePrograms) end_all(processes_of(program));
  ASSERT_TRUE(eventually([&] { return processes_of(prefix_ / "bin/mirvel").empty(); }, 30s));

  // A prefix that cannot be written (even by root: the immutable attribute).
  server_.offer(manifest_.dump());
  Ran locked = lock_prefix();
  ASSERT_EQ(locked.code, 0) << "the prefix could not be locked (chattr: Debian package "
                               "e2fsprogs): "
                            << locked.out;
  json unwritten = update_from_installed("cannot be written to");
  unlock_prefix();
  EXPECT_EQ(unwritten["current"], kFrom) << unwritten;
  EXPECT_EQ(installed_mark(), "Mirvel 9.0.0\n");
  EXPECT_TRUE(eventually([&] { return !message_windows_saying("cannot be written").empty(); }, 30s))
      << "the reason was not shown";
}

}  // namespace
}  // namespace mirvel::test
