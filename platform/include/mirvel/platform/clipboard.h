// The system clipboard, as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mirvel/platform/io_result.h"

namespace mirvel::platform {

// X11 desktops have two selections: the clipboard (copy and paste) and the primary
// selection (select and middle-click, and Shift+Insert in terminals).
enum class Selection : std::uint8_t { Clipboard, Primary };

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Whether the desktop has a primary selection besides the clipboard.
  virtual bool has_primary_selection() const = 0;
  // The selection's text; none when it holds no text (nothing, or only an image).
  virtual IoResult<std::optional<std::string>> read_text(Selection selection) = 0;
  // Puts `text` on the selection, replacing everything on it. A private text asks
  // clipboard history and clipboard managers to leave it out.
  virtual IoResult<void> set_text(Selection selection, const std::string& text,
                                  bool private_text) = 0;
  // A number that changes whenever the selection's content changes, whoever changed it.
  virtual std::uint64_t sequence_number(Selection selection) = 0;
};

}  // namespace mirvel::platform
