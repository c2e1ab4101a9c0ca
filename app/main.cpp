// Mirvel's process entry. The desktop shell is not wired in yet: this runs the start of
// setup that exists (data folder, log, settings) and reports what it found.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/settings.h"
#include "mirvel/platform/folders.h"

int main() {
  using namespace mirvel;
  auto dir = platform::data_dir();
  if (!dir) {
    write_log_line("error while running Mirvel: no data folder (HOME is not set)");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    write_log_line("error while running Mirvel: could not create " + dir->string() + ": " +
                   ec.message());
    return 1;
  }
  init_log_file(*dir / "voice.log");
  Settings settings = load_settings(*dir / "settings.json");
  write_log_line("data folder: " + dir->string());
  write_log_line("settings: " + serialize_settings(settings));
  std::puts(
      "Mirvel started the settings step of its setup; the windows, tray and dictation "
      "are not part of this build yet.");
  return 0;
}
