// An in-process tray for tests: keeps what it was given, fails on demand, and lets a test
// choose menu items and click the icon as the user would.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirvel/platform/tray.h"

namespace mirvel::platform::fake {

// What every tray made by one factory shares with the test, also after the tray is gone.
class FakeTrayHost {
 public:
  // What the host and its trays share.
  struct State {
    mutable std::mutex mutex;
    bool alive = false;
    std::optional<TrayConfig> config;
    TrayMenu menu;
    std::string tooltip;
    int menu_sets = 0;
    int tooltip_sets = 0;
    std::deque<std::pair<std::string, std::string>> failures;  // operation, error
    std::optional<std::string> take_failure(const std::string& operation);
  };

  // The factory for the code under test.
  TrayFactory factory();

  // The next call of `operation` ("create", "set_menu", "set_tooltip") fails with `error`.
  void fail_next(std::string operation, std::string error);

  bool exists() const;                       // a tray made by the factory is alive
  std::optional<TrayConfig> config() const;  // as it was made
  TrayMenu menu() const;                     // the menu now shown
  std::string tooltip() const;
  int menu_sets() const;  // successful set_menu calls
  int tooltip_sets() const;

  // The user chooses the item with this id (any id: the callback decides).
  void choose(const std::string& item_id);
  void click(TrayClick click);

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mirvel::platform::fake
