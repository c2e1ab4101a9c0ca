// GTK belongs to the main thread, so the chooser is built there through the main loop and
// answers through its "response" signal; the caller's thread waits for that answer. No
// nested main loop runs: the rest of the program (windows, commands) keeps going while the
// chooser is open.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <memory>
#include <utility>

#include "file_ui/file_ui.h"

namespace mirvel::platform {
namespace {

using Answer = IoResult<std::optional<std::filesystem::path>>;

struct DialogJob {
  OpenFileRequest request;
  std::promise<Answer> answer;
};

void on_realize(GtkWidget* widget, gpointer owner_data) {
  auto owner = static_cast<Window>(reinterpret_cast<std::uintptr_t>(owner_data));
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!GDK_IS_X11_DISPLAY(display)) return;
  // The owner is one of Mirvel's own windows, already known to GDK: this takes a reference
  // that is deliberately kept, since the transient link holds the window without one.
  GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, owner);
  if (parent != nullptr) gdk_window_set_transient_for(gtk_widget_get_window(widget), parent);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name == nullptr) {
      job->answer.set_value(io_error("the chosen file is not on this computer"));
    } else {
      job->answer.set_value(std::optional<std::filesystem::path>(std::filesystem::path(name)));
      g_free(name);
    }
  } else {
    // Cancel, Escape and the window's close button all count as no file.
    job->answer.set_value(std::optional<std::filesystem::path>());
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean open_dialog(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      job->request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  if (dialog == nullptr) {
    job->answer.set_value(io_error("the file chooser could not be shown"));
    delete job;
    return G_SOURCE_REMOVE;
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Only files of this computer's file system, and only ones that exist (the open action
  // refuses a typed name that names nothing).
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  bool first = true;
  for (const FileFilter& wanted : job->request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& pattern : wanted.patterns) {
      gtk_file_filter_add_pattern(filter, case_blind_pattern(pattern).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    if (first) gtk_file_chooser_set_filter(chooser, filter);
    first = false;
  }
  if (job->request.folder) {
    (void)gtk_file_chooser_set_current_folder(chooser, job->request.folder->c_str());
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (job->request.owner != 0) {
    g_signal_connect(dialog, "realize", G_CALLBACK(on_realize),
                     reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(job->request.owner)));
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

class GtkFileDialog final : public FileDialog {
 public:
  Answer pick_open_file(const OpenFileRequest& request) override {
    // On the main thread the answer could never arrive while we wait for it.
    if (g_main_context_is_owner(g_main_context_default())) {
      return io_error("the file chooser cannot be shown from the main thread");
    }
    auto* job = new DialogJob{request, {}};
    std::future<Answer> answer = job->answer.get_future();
    // Always queued on the main loop, never run here on the caller's thread.
    g_idle_add(open_dialog, job);
    return answer.get();
  }
};

}  // namespace

std::string case_blind_pattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0 && u < 0x80) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::shared_ptr<FileDialog> make_gtk_file_dialog() {
  return std::make_shared<GtkFileDialog>();
}

}  // namespace mirvel::platform
