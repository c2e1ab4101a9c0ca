// The desktop pieces that the data exchange commands use: where the user's Downloads folder
// is, the file chooser of the import, and the file manager that shows an export and opens
// the data folder. Set once by the program (fakes in tests); a piece left unset is missing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "mirvel/platform/file_dialog.h"
#include "mirvel/platform/file_manager.h"

namespace mirvel::app {

struct DataDesktop {
  // Looked up anew at each export; none: the Downloads folder cannot be found.
  std::function<std::optional<std::filesystem::path>()> downloads_dir;
  std::shared_ptr<platform::FileDialog> file_dialog;
  std::shared_ptr<platform::FileManager> file_manager;
};

void set_data_desktop(DataDesktop desktop);
DataDesktop data_desktop();

// The import chooser's texts.
inline constexpr std::string_view kImportDialogTitle = "Import a Mirvel export";
platform::OpenFileRequest import_dialog_request(std::uint64_t owner);

}  // namespace mirvel::app
