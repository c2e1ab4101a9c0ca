// A private desktop for the application's tests: Xvfb, a session bus of its own (with an
// unlocked GNOME Keyring when one can be started), a throwaway home, and the helpers that
// look at what a running `mirvel` shows there: its windows on X11 and its tray menu over
// D-Bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "xvfb.h"

namespace mirvel::test {

class Desktop {
 public:
  Desktop() = default;
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Starts the X server and the session bus, and points this process at them.
  bool start(std::string& error);
  // Starts an unlocked keyring on the session bus; false (with why) where none can run.
  bool start_keyring(std::string& error);
  void stop();

 private:
  Xvfb xvfb_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

// A program started with its own environment additions; output goes to files.
class Process {
 public:
  Process(std::filesystem::path program, std::vector<std::string> args,
          std::map<std::string, std::string> env, std::filesystem::path output_dir);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; none when it did not end within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Waits until `condition` holds, checking every 50 ms; false after `timeout`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether a toplevel window titled `title` of the process is mapped and viewable.
bool window_viewable(pid_t pid, const std::string& title);
// Whether the process has any window titled `title`.
bool window_exists(pid_t pid, const std::string& title);
// Asks the process's viewable window titled `title` to close, as a window manager's close
// button does (WM_DELETE_WINDOW); false when there is none.
bool request_close(pid_t pid, const std::string& title);
// Gives the process's viewable window titled `title` the keyboard focus and presses and
// releases the key (an X keysym name such as "Return") there, as the user's keyboard does;
// false when there is no such window or key.
bool press_key(pid_t pid, const std::string& title, const std::string& key);

// One entry of a D-Bus menu.
struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;         // "" or "separator"
  std::string toggle_type;  // "" or "checkmark"
  int toggle_state = -1;
  bool enabled = true;
  std::vector<MenuEntry> children;
};

// The unique bus name of the process's connection, or none.
std::optional<std::string> bus_name_of(pid_t pid);
// The indicator's menu of the process (its layout over com.canonical.dbusmenu).
std::optional<std::vector<MenuEntry>> tray_menu(const std::string& bus_name);
// The indicator's title.
std::optional<std::string> tray_title(const std::string& bus_name);
// Clicks the menu entry `id`, as the desktop's tray does.
bool click_tray_item(const std::string& bus_name, int id);
// The entry with this label, searched depth first.
const MenuEntry* find_entry(const std::vector<MenuEntry>& menu, const std::string& label);

}  // namespace mirvel::test
