// The single-instance guard: one running Mirvel per user and identifier, and per data
// folder. The first launch holds a lock and listens on a local socket; a later launch finds
// the lock taken, hands its arguments and working folder to the running one over the
// socket, and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace mirvel::platform {

struct InstanceLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceGuard {
 public:
  // Called on the guard's own thread for every later launch.
  using OnLaunch = std::function<void(InstanceLaunch launch)>;

  // This process is the running instance: the guard listens until it is destroyed.
  struct Primary {
    std::unique_ptr<InstanceGuard> guard;
  };
  // Another instance runs and has been handed this launch.
  struct Forwarded {};
  using Outcome = std::variant<Primary, Forwarded>;

  // Claims the guard keyed by `identifier` in `folder` (see runtime_folder). With a
  // `data_folder`, the instance also holds a lock file in it ("instance.lock", naming its
  // socket), so that a launch with another runtime folder but the same data folder is
  // handed to the running instance too. Fails when a folder is unusable or the running
  // instance does not take the launch in time.
  static tl::expected<Outcome, std::string> acquire(const std::filesystem::path& folder,
                                                    std::string_view identifier,
                                                    const InstanceLaunch& launch,
                                                    OnLaunch on_launch,
                                                    const std::filesystem::path& data_folder = {});

  // The user's private runtime folder: $XDG_RUNTIME_DIR when it is an absolute folder
  // that only this user can enter, else /tmp/mirvel-<uid>, created with mode 0700 and
  // refused when another user owns it or others can enter it.
  static tl::expected<std::filesystem::path, std::string> runtime_folder();

  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

 private:
  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvel::platform
