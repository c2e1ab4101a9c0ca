/*
 * Tests InstanceGuard, which lets only one launch per identifier run: the first acquire becomes
 * Primary and serves a Unix socket named "<id>.sock" in the runtime folder, while later acquires
 * connect, pass their arguments and working folder, and return Forwarded. The primary delivers
 * each forwarded launch to its OnLaunch callback on its own thread, so the Launches helper
 * collects them under a mutex and lets tests wait. Further tests cover cleanup when the primary
 * ends, taking over a stale socket file, a data-folder lock that joins launches across runtime
 * folders, ignoring junk connections, refusing bad identifiers, and how runtime_folder chooses a
 * private folder.
 */
#include "instance/instance_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "unit/test_support.h"

namespace mirvel::platform {
namespace {

// Collects the launches a primary guard receives on its own thread.
class Launches {
 public:
  // The callback runs on the guard's thread, so the vector is guarded and each arrival wakes
  // wait_for.
  InstanceGuard::OnLaunch callback() {
    return [this](InstanceLaunch launch) {
      std::lock_guard lock(mutex_);
      launches_.push_back(std::move(launch));
      cv_.notify_all();
    };
  }
  // Gives up after five seconds and returns false, so a lost launch fails the test instead of
  // hanging it.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return launches_.size() >= count; });
  }
  std::vector<InstanceLaunch> all() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<InstanceLaunch> launches_;
};

class InstanceGuardTest : public ::testing::Test {
 protected:
  // Makes the temporary folder 0700, the mode runtime_folder demands of a folder it accepts.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }

  // Every helper acquire uses the same folder and identifier, so the launches meet at one socket.
  tl::expected<InstanceGuard::Outcome, std::string> acquire(const InstanceLaunch& launch,
                                                            InstanceGuard::OnLaunch on = {}) {
    return InstanceGuard::acquire(dir_.path(), "com.tallowmere.test", launch, std::move(on));
  }

  test::TempDir dir_;
};

TEST_F(InstanceGuardTest, SecondLaunchIsHandedToTheFirst) {
  Launches launches;
  // first must stay alive for the whole test; only a living primary answers the later acquires.
  auto first = acquire({{"first"}, "/"}, launches.callback());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<InstanceGuard::Primary>(*first));

  // A newline, non-ASCII text, an empty argument and a space in the folder must all arrive byte
  // for byte, so the message must keep the fields apart exactly.
  InstanceLaunch second{{"--x", "line\nbreak", "Ελληνικά", ""}, "/home/someone/dir with space"};
  auto outcome = acquire(second);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<InstanceGuard::Forwarded>(*outcome));
  ASSERT_TRUE(launches.wait_for(1));
  auto got = launches.all();
  EXPECT_EQ(got[0].args, second.args);
  EXPECT_EQ(got[0].cwd, second.cwd);

  // And again: the running instance keeps listening.
  ASSERT_TRUE(acquire({{}, "/tmp"}));
  ASSERT_TRUE(launches.wait_for(2));
  EXPECT_TRUE(launches.all()[1].args.empty());
}

TEST_F(InstanceGuardTest, TheGuardIsFreeAgainOnceTheFirstEnds) {
  {
    auto first = acquire({{}, "/"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<InstanceGuard::Primary>(*first));
  }
  // When the primary goes out of scope, its socket file is removed and the next acquire becomes
  // Primary.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "com.tallowmere.test.sock"));
  auto again = acquire({{}, "/"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<InstanceGuard::Primary>(*again));
}

TEST_F(InstanceGuardTest, AStaleSocketOfADeadInstanceIsReplaced) {
  // A socket file nobody serves (the instance that made it died).
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir_ / "com.tallowmere.test.sock").string();
  std::strcpy(addr.sun_path, path.c_str());
  // bind creates the socket file; closing the descriptor leaves a file that no process listens on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  Launches launches;
  // acquire finds nobody answering at the old file and takes over as Primary.
  auto first = acquire({{}, "/"}, launches.callback());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<InstanceGuard::Primary>(*first));
  // This forwarded launch reaching the callback proves the new primary serves the socket.
  ASSERT_TRUE(acquire({{"again"}, "/"}));
  EXPECT_TRUE(launches.wait_for(1));
}

// Two launches with one data folder but each its own runtime folder (another session's
// XDG_RUNTIME_DIR): the data folder's lock hands the second to the first all the same.
TEST_F(InstanceGuardTest, OneDataFolderIsOneInstanceWhateverTheRuntimeFolder) {
  const std::filesystem::path data = dir_ / "data";
  const std::filesystem::path runtime[] = {dir_ / "run-1", dir_ / "run-2"};
  for (const auto& folder : runtime) {
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
  }
  // The fifth argument is the data folder shared by both runtime folders.
  auto in = [&](int which, const InstanceLaunch& launch, InstanceGuard::OnLaunch on = {}) {
    return InstanceGuard::acquire(runtime[which], "com.tallowmere.test", launch, std::move(on),
                                  data);
  };
  {
    Launches launches;
    auto first = in(0, {{"first"}, "/"}, launches.callback());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<InstanceGuard::Primary>(*first));
    // The primary holds instance.lock in the data folder.
    EXPECT_TRUE(std::filesystem::exists(data / "instance.lock"));

    // The second starts in run-2, yet the data-folder lock leads it to the first instance.
    auto second = in(1, {{"second"}, "/tmp"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<InstanceGuard::Forwarded>(*second));
    ASSERT_TRUE(launches.wait_for(1));
    EXPECT_EQ(launches.all()[0].args, std::vector<std::string>{"second"});
    EXPECT_EQ(launches.all()[0].cwd, "/tmp");
    // The second kept nothing of its own runtime folder.
    auto other = InstanceGuard::acquire(runtime[1], "com.tallowmere.test", {{}, "/"}, {});
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(std::holds_alternative<InstanceGuard::Primary>(*other));
  }
  // Once the first has ended, the data folder is free.
  auto again = in(1, {{}, "/"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<InstanceGuard::Primary>(*again));
}

// A data folder locked by something that names no socket (or one that nobody serves): the
// launch ends with the reason instead of running beside it.
TEST_F(InstanceGuardTest, ADataFolderHeldWithoutAUsableSocketEndsTheLaunch) {
  const std::filesystem::path data = dir_ / "data";
  std::filesystem::create_directory(data);
  // Three lock contents: empty, a relative path, and an absolute path to a socket nobody serves;
  // with the lock held elsewhere, each must make acquire fail.
  for (std::string content :
       {std::string(), std::string("relative/path\n"), (dir_ / "nobody.sock").string() + "\n"}) {
    SCOPED_TRACE(content);
    test::write_file(data / "instance.lock", content);
    // This separate descriptor's flock plays the other holder, so acquire cannot take the lock.
    const int held = ::open((data / "instance.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto outcome = InstanceGuard::acquire(dir_.path(), "com.tallowmere.test", {{}, "/"}, {}, data);
    ::close(held);
    ASSERT_FALSE(outcome);
    // The runtime folder's lock was given back.
    auto free = acquire({{}, "/"});
    ASSERT_TRUE(free) << free.error();
    EXPECT_TRUE(std::holds_alternative<InstanceGuard::Primary>(*free));
  }
}

// None of these payloads counts as a launch: the primary closes each connection without replying
// and never calls the callback.
TEST_F(InstanceGuardTest, StrayConnectionsAreNotLaunches) {
  Launches launches;
  auto first = acquire({{}, "/"}, launches.callback());
  ASSERT_TRUE(first);
  for (std::string junk :
       {std::string("hello"), std::string("mirvel-launch-0\0/\0", 18), std::string()}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ / "com.tallowmere.test.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // closed without "ok"
    ::close(fd);
  }
  // A real launch still gets through afterwards, and exactly one launch is recorded.
  ASSERT_TRUE(acquire({{"real"}, "/"}));
  ASSERT_TRUE(launches.wait_for(1));
  EXPECT_EQ(launches.all().size(), 1u);
  EXPECT_EQ(launches.all()[0].args, std::vector<std::string>{"real"});
}

TEST_F(InstanceGuardTest, IdentifiersThatAreNotPlainNamesAreRefused) {
  // Refused identifiers include an empty one, ones with slashes, a leading dot, whitespace and a
  // semicolon; each error names the reason.
  for (const char* id : {"", "../escape", "a/b", ".hidden", "white space", "semi;colon"}) {
    SCOPED_TRACE(id);
    auto outcome = InstanceGuard::acquire(dir_.path(), id, {{}, "/"}, {});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("not a usable identifier"), std::string::npos);
  }
}

// runtime_folder uses XDG_RUNTIME_DIR only when it is private to this user; otherwise it falls
// back to /tmp/mirvel-<uid> with mode 0700. The variable is restored at the end.
TEST(InstanceGuardFolder, UsesAPrivateRuntimeFolderOnly) {
  test::TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  std::string restore = saved ? saved : "";

  ::chmod(dir.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto folder = InstanceGuard::runtime_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir.path());

  // Others can enter it: the private folder under /tmp is used instead.
  ::chmod(dir.path().c_str(), 0755);
  folder = InstanceGuard::runtime_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->string(), "/tmp/mirvel-" + std::to_string(::getuid()));
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // The fallback folder itself has mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);
  folder = InstanceGuard::runtime_folder();
  ASSERT_TRUE(folder);
  // A relative XDG_RUNTIME_DIR is never used as the folder.
  EXPECT_NE(folder->string(), "relative/path");

  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace mirvel::platform
