// Simulated key presses: the paste chords of text insertion.
#pragma once

#include <cstdint>

#include "mirvel/platform/io_result.h"

namespace mirvel::platform {

// Windows virtual-key codes of the chords' keys.
inline constexpr std::uint32_t kVkShift = 16;
inline constexpr std::uint32_t kVkControl = 17;
inline constexpr std::uint32_t kVkInsert = 45;
inline constexpr std::uint32_t kVkV = 86;

class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // Modifier down, key down, key up, modifier up, as one injection. `extended` marks the
  // key's events as those of an extended key (where the desktop has the notion). Answers
  // how many of the four events were injected; an error when nothing could be tried.
  virtual IoResult<unsigned> send_key_chord(std::uint32_t modifier_vk, std::uint32_t key_vk,
                                            bool extended) = 0;
};

}  // namespace mirvel::platform
