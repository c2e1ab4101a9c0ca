// A small program on the real shell for the shell's tests: opens one page in the window
// "main", served from the embedded asset table or from a folder, and answers a few
// commands. With MIRVEL_TEST_SCRIPT / MIRVEL_TEST_SNAPSHOT it reports on the page and ends.
//
//   mirvel_shell_window [--identifier ID] [--page PAGE] [--root DIR] [--language CODE]
//                       [--hidden] [--exit-on-second-instance] [ARG...]
//
// It prints "ready" once its event loop runs, and "second instance:" with the arguments
// of every later launch it is handed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/assets/assets.h"
#include "gtk/gtk_shell.h"

namespace {

using mirvel::platform::CommandCall;
using mirvel::platform::Responder;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string identifier = "com.tallowmere.shell-window";
  std::string page = "index.html";
  std::string language = "en";
  std::filesystem::path root;
  bool exit_on_second = false;
  bool hidden = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--identifier" && i + 1 < argc) {
      identifier = argv[++i];
    } else if (arg == "--page" && i + 1 < argc) {
      page = argv[++i];
    } else if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--language" && i + 1 < argc) {
      language = argv[++i];
    } else if (arg == "--hidden") {
      hidden = true;
    } else if (arg == "--exit-on-second-instance") {
      exit_on_second = true;
    } else {
      args.push_back(arg);
    }
  }

  mirvel::platform::ShellConfig config;
  config.identifier = identifier;
  config.product_name = "Mirvel";
  config.args = args;
  if (root.empty()) {
    config.assets = mirvel::assets::asset_source();
  } else {
    config.assets = [root](std::string_view path) -> std::optional<mirvel::platform::ServedAsset> {
      if (path.find("..") != std::string_view::npos) return std::nullopt;
      auto bytes = read_file(root / std::filesystem::path(path).relative_path());
      if (!bytes) return std::nullopt;
      return mirvel::platform::ServedAsset{std::move(*bytes),
                                           std::string(mirvel::assets::content_type_for(path))};
    };
  }
  mirvel::platform::WindowConfig main;
  main.label = "main";
  main.page = page;
  main.title = "Mirvel";
  main.size = {640, 480};
  main.center = true;
  main.create_at_start = true;
  main.visible = !hidden;
  config.windows = {main};

  mirvel::platform::GtkShell shell(config);
  shell.set_command_handler([&](const CommandCall& call, Responder responder) {
    if (call.name == "get_settings") {
      responder.resolve(R"({"ui_language":")" + language + R"("})");
    } else if (call.name == "echo") {
      responder.resolve(call.args_json);
    } else {
      return false;
    }
    return true;
  });
  shell.set_second_instance_handler([&](const mirvel::platform::SecondInstance& launch) {
    std::string line = "second instance:";
    for (const std::string& arg : launch.args) line += " " + arg;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (exit_on_second) shell.exit(0);
  });
  return shell.run([] {
    std::printf("ready\n");
    std::fflush(stdout);
  });
}
