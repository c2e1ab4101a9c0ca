// Where Mirvel keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace mirvel::platform {

// The application's identifier, which names its data folder.
inline constexpr const char* kAppIdentifier = "com.tallowmere.app";

// The data folder: $XDG_DATA_HOME/com.tallowmere.app, or ~/.local/share/com.tallowmere.app
// when XDG_DATA_HOME is unset or not absolute; none when neither can be found.
std::optional<std::filesystem::path> data_dir();

// The user's Downloads folder: XDG_DOWNLOAD_DIR of the XDG user directories
// ($XDG_CONFIG_HOME/user-dirs.dirs, or ~/.config/user-dirs.dirs), else ~/Downloads; none
// when the home folder cannot be found. The folder is not created.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace mirvel::platform
