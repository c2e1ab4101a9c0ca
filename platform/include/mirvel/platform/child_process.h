// Child processes that live no longer than Mirvel: started with an argument list (never
// through a shell), their output sent to a log file, and ended when Mirvel ends however it
// ends. Also the few facts about the machine that the local speech engine sizes itself by.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvel/platform/io_result.h"

namespace mirvel::platform {

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;      // after the program name
  std::filesystem::path working_dir;  // empty: Mirvel's own
  std::filesystem::path log_file;     // created (truncated); standard output and error
  // Variables set for the child on top of Mirvel's own environment (replacing any of the
  // same name).
  std::vector<std::pair<std::string, std::string>> environment;
  // Standard input and output become one connected socket whose other end Mirvel takes
  // with ChildProcess::take_stdio; only standard error goes to the log file then.
  bool connect_stdio = false;
};

// How a child ended.
struct ExitStatus {
  bool signalled = false;  // ended by a signal rather than by exiting
  int value = 0;           // the exit code, or the signal number
};

// One started child. Dropping it ends the child (killed and reaped).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::int64_t pid() const = 0;
  // None while the child runs; its status once it has ended. An error of the query is
  // the failure.
  virtual IoResult<std::optional<ExitStatus>> try_wait() = 0;
  // Kills the child (an already ended one is fine) and waits for it without a limit.
  virtual void kill_and_wait() = 0;
  // Mirvel's end of the child's standard input and output (with `connect_stdio`): a socket
  // descriptor that the caller owns from now on; -1 when there is none or it was taken.
  virtual int take_stdio() { return -1; }
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // Starts the program. The failure is the system's description (log file, program).
  virtual IoResult<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) = 0;
};

// The spawner of the system: one long-lived thread starts every child, so that the child's
// parent-death signal stays tied to Mirvel's life rather than to a worker thread's.
std::shared_ptr<ProcessSpawner> system_process_spawner();

// Starts a program that outlives Mirvel: in a session of its own, its input and output on
// /dev/null, none of Mirvel's descriptors inherited, nobody waiting for it. The failure is
// the system's description (the program could not be started).
IoResult<void> start_detached(const std::filesystem::path& program,
                              const std::vector<std::string>& args);

// Physical processor cores, when the system tells them; and the logical processors.
std::optional<unsigned> physical_core_count_of_system();
std::optional<unsigned> logical_processor_count_of_system();

// Bytes free to Mirvel on the file system that holds the folder.
std::optional<std::uint64_t> free_disk_space_of(const std::filesystem::path& folder);

// Whether a TCP connection to 127.0.0.1:port succeeds within the time-out (then closed).
bool try_connect_loopback(std::uint16_t port, std::uint32_t timeout_ms);

}  // namespace mirvel::platform
