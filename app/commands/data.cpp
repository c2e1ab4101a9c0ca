// Export, import and the data folder. The slow parts (writing the archive, the chooser, the
// merge) each run as one job of the blocking pool while the command's task waits for it;
// the task itself only resolves the Downloads folder and reports. Exports run one at a time
// (export_to_folder), so two of them never pick the same free name.
#include "app/commands/data.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "app/commands/groups.h"
#include "core/exchange/export.h"
#include "core/exchange/import.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/unicode.h"
#include "core/version.h"
#include "mirvel/platform/folders.h"

namespace mirvel::app {
namespace {

namespace fs = std::filesystem;

std::mutex& desktop_mutex() {
  static std::mutex mutex;
  return mutex;
}

DataDesktop& desktop_slot() {
  // The XDG Downloads folder unless the program or a test says otherwise.
  static DataDesktop desktop{platform::downloads_dir, nullptr, nullptr};
  return desktop;
}

CommandOutcome export_data(CommandContext& context, const Args&) {
  DataDesktop desktop = data_desktop();
  std::optional<fs::path> downloads =
      desktop.downloads_dir ? desktop.downloads_dir() : std::nullopt;
  if (!downloads) {
    return tl::unexpected(refuse_text(
        translate_with_args(current_language(), "err.downloads", {{"detail", "unknown path"}})));
  }
  auto job =
      context.app->runtime()
          .spawn_blocking([state = context.state, folder = *downloads]() -> Result<ExportResult> {
            // The XDG Downloads folder may not have been made yet on a fresh account.
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) {
              return fail(Error::context("Could not create " + folder.string(),
                                         Error::message(ec.message())));
            }
            return export_to_folder(state->store, folder, program_version());
          })
          .join();
  if (!job) return tl::unexpected(refuse_text(job.error().text()));
  if (!*job) {
    write_log_line("export failed: " + job->error().chain_text());
    return tl::unexpected(refuse(job->error()));
  }
  const ExportResult& result = **job;
  write_log_line("exported " + std::to_string(result.transcripts) + " transcripts, " +
                 std::to_string(result.bytes) + " bytes");
  if (desktop.file_manager) (void)desktop.file_manager->show_item(result.path);
  return serialize_export_result(result);
}

CommandOutcome pick_import_file(CommandContext& context, const Args&) {
  DataDesktop desktop = data_desktop();
  if (!desktop.file_dialog) return tl::unexpected(refuse_text("no file chooser on this desktop"));
  platform::OpenFileRequest request = import_dialog_request(context.state->main_hwnd.load());
  // An export is written to the Downloads folder, so the chooser starts there when it exists.
  if (std::optional<fs::path> downloads =
          desktop.downloads_dir ? desktop.downloads_dir() : std::nullopt) {
    std::error_code ec;
    if (fs::is_directory(*downloads, ec)) request.folder = std::move(*downloads);
  }
  auto job = context.app->runtime()
                 .spawn_blocking([dialog = desktop.file_dialog, request] {
                   return dialog->pick_open_file(request);
                 })
                 .join();
  if (!job) return tl::unexpected(refuse_text(job.error().text()));
  if (!*job) return tl::unexpected(refuse_text(job->error()));
  if (!**job) return nullptr;
  // The page gets the path back as text and sends it to import_data; a name in another
  // encoding would come back altered and name a different file, so it is refused here.
  const std::string& picked = (***job).native();
  if (!unicode::is_valid_utf8(picked)) {
    return tl::unexpected(
        refuse_text(path_display_text(***job) + " is not a valid path (its name is not UTF-8)"));
  }
  return picked;
}

CommandOutcome import_data(CommandContext& context, const Args& args) {
  fs::path source(args.text("path"));
  auto job = context.app->runtime()
                 .spawn_blocking([state = context.state, source] {
                   return import_database(state->store, source, state->data_dir());
                 })
                 .join();
  if (!job) return tl::unexpected(refuse_text(job.error().text()));
  if (!*job) {
    write_log_line("import failed: " + job->error().chain_text());
    return tl::unexpected(refuse(job->error()));
  }
  const ImportResult& result = **job;
  write_log_line("imported " + std::to_string(result.entries_added) + " entries (" +
                 std::to_string(result.duplicates) + " already here), " +
                 std::to_string(result.projects_created) + " projects, " +
                 std::to_string(result.summaries_added) + " summaries; backup " + result.backup);
  emit_projects_changed(context.app);
  emit_to_all(*context.app, "entries-changed");
  emit_to_all(*context.app, "summaries-changed");
  return serialize_import_result(result);
}

CommandOutcome open_data_dir(CommandContext& context, const Args&) {
  DataDesktop desktop = data_desktop();
  // Whether a file manager opened is not the page's concern.
  if (desktop.file_manager) (void)desktop.file_manager->open_folder(context.state->data_dir());
  return nullptr;
}

}  // namespace

void set_data_desktop(DataDesktop desktop) {
  std::lock_guard lock(desktop_mutex());
  desktop_slot() = std::move(desktop);
}

DataDesktop data_desktop() {
  std::lock_guard lock(desktop_mutex());
  return desktop_slot();
}

platform::OpenFileRequest import_dialog_request(std::uint64_t owner) {
  platform::OpenFileRequest request;
  request.title = std::string(kImportDialogTitle);
  // "All files" is "*": a Linux file name need not contain a dot.
  request.filters = {{"Mirvel export (*.zip; *.db; *.sqlite)", {"*.zip", "*.db", "*.sqlite"}},
                     {"All files", {"*"}}};
  request.owner = owner;
  return request;
}

void add_data_commands(CommandTable& table) {
  table.add("export_data", export_data);
  table.add("pick_import_file", pick_import_file);
  table.add("import_data", import_data);
  table.add("open_data_dir", open_data_dir);
}

}  // namespace mirvel::app
