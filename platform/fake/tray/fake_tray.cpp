#include "tray/fake_tray.h"

#include <utility>

namespace mirvel::platform::fake {

std::optional<std::string> FakeTrayHost::State::take_failure(const std::string& operation) {
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->first == operation) {
      std::string error = std::move(it->second);
      failures.erase(it);
      return error;
    }
  }
  return std::nullopt;
}

class FakeTray final : public Tray {
 public:
  FakeTray(std::shared_ptr<FakeTrayHost::State> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}
  ~FakeTray() override {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
  }

  const std::string& id() const override { return id_; }

  ShellStatus set_menu(const TrayMenu& menu) override {
    std::lock_guard lock(state_->mutex);
    if (auto error = state_->take_failure("set_menu")) return shell_error(*error);
    state_->menu = menu;
    ++state_->menu_sets;
    return {};
  }

  ShellStatus set_tooltip(const std::string& text) override {
    std::lock_guard lock(state_->mutex);
    if (auto error = state_->take_failure("set_tooltip")) return shell_error(*error);
    state_->tooltip = text;
    ++state_->tooltip_sets;
    return {};
  }

 private:
  std::shared_ptr<FakeTrayHost::State> state_;
  std::string id_;
};

TrayFactory FakeTrayHost::factory() {
  return [state = state_](TrayConfig config) -> ShellResult<std::unique_ptr<Tray>> {
    std::lock_guard lock(state->mutex);
    if (auto error = state->take_failure("create")) return shell_error(*error);
    state->alive = true;
    state->menu = config.menu;
    state->tooltip = config.tooltip;
    std::string id = config.id;
    state->config = std::move(config);
    return std::unique_ptr<Tray>(std::make_unique<FakeTray>(state, std::move(id)));
  };
}

void FakeTrayHost::fail_next(std::string operation, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->failures.emplace_back(std::move(operation), std::move(error));
}

bool FakeTrayHost::exists() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive;
}

std::optional<TrayConfig> FakeTrayHost::config() const {
  std::lock_guard lock(state_->mutex);
  return state_->config;
}

TrayMenu FakeTrayHost::menu() const {
  std::lock_guard lock(state_->mutex);
  return state_->menu;
}

std::string FakeTrayHost::tooltip() const {
  std::lock_guard lock(state_->mutex);
  return state_->tooltip;
}

int FakeTrayHost::menu_sets() const {
  std::lock_guard lock(state_->mutex);
  return state_->menu_sets;
}

int FakeTrayHost::tooltip_sets() const {
  std::lock_guard lock(state_->mutex);
  return state_->tooltip_sets;
}

void FakeTrayHost::choose(const std::string& item_id) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->alive || !state_->config) return;
    callback = state_->config->on_menu;
  }
  if (callback) callback(item_id);
}

void FakeTrayHost::click(TrayClick click) {
  std::function<void(const TrayClick&)> callback;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->alive || !state_->config) return;
    callback = state_->config->on_click;
  }
  if (callback) callback(click);
}

}  // namespace mirvel::platform::fake
