// Starts the program given on the command line through the system spawner, prints the
// child's pid and waits to be killed: the test kills this process and checks that the
// child went with it.
#include <unistd.h>

#include <cstdio>

#include "mirvel/platform/child_process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  mirvel::platform::SpawnOptions options;
  options.program = argv[1];
  options.log_file = argv[2];
  for (int i = 3; i < argc; ++i) options.args.push_back(argv[i]);
  auto child = mirvel::platform::system_process_spawner()->spawn(options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>((*child)->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
