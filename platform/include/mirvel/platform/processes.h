// What Mirvel can learn about another process: its program file and whether it runs with
// more rights than Mirvel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvel::platform {

enum class Elevation : std::uint8_t { Yes, No, Undetermined };

struct ProcessInfo {
  bool opened = false;                    // the process could be looked at at all
  std::optional<std::string> image_path;  // its program file; none when unreadable
  Elevation elevation = Elevation::Undetermined;
};

class Processes {
 public:
  virtual ~Processes() = default;
  virtual ProcessInfo inspect(std::int64_t pid) = 0;
  // Whether Mirvel itself runs elevated (an unreadable answer counts as not).
  virtual bool current_process_elevated() = 0;
};

}  // namespace mirvel::platform
