/*
 * Runs a desktop shell on GTK and WebKitGTK. It opens toplevel windows that each hold one web view
 * loading pages from a custom scheme, whose bytes come from the configured asset callback. It
 * carries commands from those pages to a command handler and sends events back to them.
 * GtkShell::run sets up the optional single-instance guard, GTK, the theme defaults and the start
 * windows, then runs the GLib main loop until exit is called or a termination signal arrives. Impl
 * holds the shared state: the window map keyed by label, one ephemeral web context, the handlers
 * and the test switches. Work from other threads reaches the main thread only through post, which
 * queues idle sources while the shell still accepts jobs.
 */
#include "gtk/gtk_shell.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "instance/instance_guard.h"

namespace mirvel::platform {

namespace {

// The scheme registered on the web context for serving assets, and marked there as secure and
// CORS-enabled.
constexpr const char* kScheme = "mirvel";
constexpr const char* kOrigin = "mirvel://localhost/";
// Must match both the name the bridge script looks up in webkit.messageHandlers and the detail of
// the signal connected in create, or no command ever arrives.
constexpr const char* kMessageHandler = "mirvel";

// The page bridge, put into every page of the scheme before the page's own scripts.
// `invoke` posts {cmd, args} to the message handler and gets back one text: "1" + the
// answer's JSON, or "0" + the rejection text, so that a rejection is always the plain text.
// The shell delivers events by calling __mirvelEmit with the event name and the payload's
// JSON text, parsed here, so no payload can ever run as script.
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.mirvel) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.mirvel;
  var listeners = Object.create(null);
  var nextId = 1;

  function invoke(name, args) {
    var message;
    try {
      // Raw bytes in place of an argument object are told apart, not turned into JSON.
      var bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      message = bytes ? { cmd: String(name), args: '', bytes: true }
                      : { cmd: String(name), args: JSON.stringify(args === undefined ? {} : args) };
    } catch (error) {
      return Promise.reject(String(error));
    }
    if (!channel) return Promise.reject('the page bridge is not available');
    return channel.postMessage(message).then(function (reply) {
      reply = String(reply);
      if (reply.charAt(0) === '1') return JSON.parse(reply.slice(1));
      throw reply.slice(1);
    }, function (error) {
      throw String(error && error.message ? error.message : error);
    });
  }

  function listen(event, handler) {
    var id = nextId++;
    var name = String(event);
    (listeners[name] = listeners[name] || []).push({ id: id, handler: handler });
    return Promise.resolve(function unlisten() {
      var list = listeners[name] || [];
      listeners[name] = list.filter(function (entry) { return entry.id !== id; });
    });
  }

  function emit(event, payloadText) {
    var payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (error) {
      console.error('mirvel: event', event, 'has no JSON payload', error);
      return;
    }
    (listeners[event] || []).slice().forEach(function (entry) {
      try {
        entry.handler({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  Object.defineProperty(window, 'mirvel', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
  });
  Object.defineProperty(window, '__mirvelEmit', { value: emit });
})();)JS";

// Any URI starting with "mirvel:" counts as one of the shell's pages, whatever its host. Null
// counts as foreign, so a view with no URI cannot call commands and a navigation without a URI is
// refused.
bool is_ours(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, "mirvel:");
}

// A JavaScript string literal holding `text` exactly.
std::string js_string(std::string_view text) {
  // Builds the literal in two passes. The first escapes quotes, backslashes and control characters
  // byte by byte and leaves UTF-8 bytes of 0x80 and above untouched. The second looks in that
  // output for the three-byte UTF-8 forms of U+2028 and U+2029. Example: the text a"b becomes
  // "a\"b" including the outer quotes.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  // U+2028 and U+2029 end a line inside older engines' string literals.
  std::string escaped;
  // The escapes added by the first pass are pure ASCII, so the bytes E2 80 A8 or E2 80 A9 found
  // here can only come from the input's own characters.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 2 < out.size() && static_cast<unsigned char>(out[i]) == 0xe2 &&
        static_cast<unsigned char>(out[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(out[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(out[i + 2]) == 0xa9)) {
      // Together with the loop's own increment, skipping two bytes replaces all three bytes of the
      // character with the six-character escape.
      escaped += out[i + 2] == static_cast<char>(0xa8) ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      escaped.push_back(out[i]);
    }
  }
  return escaped + "\"";
}

// Returns the error's message, or the fallback when there is no error or it has no message, and
// frees the error either way, so callers must not touch it afterwards.
std::string take_gerror(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

std::string no_window(std::string_view label) {
  return "no window " + std::string(label);
}

// The theme name and dark preference GTK had before the shell changed them, captured in run.
// set_theme always starts from these, so switching to light and back does not build on earlier
// changes.
struct GtkThemeDefaults {
  std::string theme_name;
  gboolean prefer_dark = FALSE;
  bool captured = false;
};

// A function-local static, so the captured values outlive each GtkShell, and a later shell in the
// same process keeps the first capture.
GtkThemeDefaults& theme_defaults() {
  static GtkThemeDefaults defaults;
  return defaults;
}

}  // namespace

// Per-window state that every signal handler of the window receives as its user data. It is owned
// by Impl::windows until the widget's destroy signal erases it.
struct ShellWindow {
  GtkShell::Impl* impl = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Set on each finished load and never cleared, so it stays true through a reload after the web
  // process ends.
  bool loaded = false;
  // While set, the input shape lets the pointer through everywhere except pointer_region, and
  // events inside that region go to pointer_handler instead of the page.
  bool ignore_cursor = false;
  std::optional<PhysicalRect> pointer_region;  // physical, from the window's top-left
  // Used only for transparent windows on X11 while no compositing manager runs.
  std::optional<RoundedRect> painted_shape;    // physical, from the window's top-left
  PointerHandler pointer_handler;
};

// State shared by GtkShell's methods and all the static GTK and WebKit callbacks, which reach it
// through ShellWindow::impl or the user-data pointer.
struct GtkShell::Impl {
  ShellConfig config;
  std::function<void(std::string_view)> log;
  // Starts as the constructing thread and is reset at the top of run, so on_main compares against
  // the thread that runs the loop.
  std::thread::id main_thread = std::this_thread::get_id();
  GMainLoop* loop = nullptr;
  // The loop of a message window while one is open (see show_error_message); a request to
  // end quits it as well as the main loop.
  std::mutex message_loop_mutex;
  // Written by show_error_message and read by exit, both under message_loop_mutex.
  GMainLoop* message_loop = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
  // Cleared when the loop ends or the shell is destroyed. From then on post refuses jobs and
  // returns false.
  std::atomic<bool> accepting{true};
  // Set by exit. It is checked before the main loop and a message loop start, so an exit requested
  // earlier skips them.
  std::atomic<bool> quit_requested{false};
  std::atomic<int> exit_code{0};
  CommandHandler command_handler;
  CloseRequestHandler close_handler;
  SecondInstanceHandler second_instance_handler;
  // Held while this process is the primary instance, and released before the windows are torn
  // down.
  std::unique_ptr<InstanceGuard> guard;

  // Test switches.
  std::string probe_window = "main";
  std::string probe_script;
  std::string probe_snapshot;
  std::string probe_result_file;
  // Makes the probe run at most once per shell, even across reloads.
  bool probe_done = false;
  bool probe_stay = false;

  // Back pointer set by the constructor, used by the probe to call evaluate, snapshot and exit.
  GtkShell* shell = nullptr;

  // Writes to the log callback when one was given, otherwise one line to stderr. %.*s prints the
  // view's exact length because a string_view need not end in a null byte.
  void say(std::string_view line) const {
    if (log) {
      log(line);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  }

  ShellWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Moves the job to the heap and attaches a one-shot idle source at default priority to the
  // default main context. The destroy notify deletes the job after it has run, or when GLib drops
  // the source unrun. Returns false and drops the job once accepting is cleared.
  bool post(std::function<void()> job) {
    if (!accepting.load()) return false;
    auto* heap = new std::function<void()>(std::move(job));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Removing the source after one call makes each job run exactly once.
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // --- serving the assets ---------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // Asks the asset callback for the request's path. No callback, a null path or an empty answer
    // all give a 404 with a short plain-text body.
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    if (self->config.assets && path != nullptr) asset = self->config.assets(path);

    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (asset) {
      // The asset's bytes move into a heap string owned by GBytes through its free function, so
      // they live as long as the stream reading them, without a copy.
      auto* bytes_owner = new std::string(std::move(asset->bytes));
      GBytes* bytes = g_bytes_new_with_free_func(
          bytes_owner->data(), bytes_owner->size(),
          [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes_owner);
      length = static_cast<gint64>(g_bytes_get_size(bytes));
      stream = g_memory_input_stream_new_from_bytes(bytes);
      // The stream keeps its own reference to the bytes, so this one can be dropped now.
      g_bytes_unref(bytes);
    } else {
      static const char kNotFound[] = "not found";
      length = sizeof kNotFound - 1;
      // The static literal lives for the whole program, so the stream gets no free function for
      // it.
      stream = g_memory_input_stream_new_from_data(kNotFound, length, nullptr);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    const char* type = asset ? asset->content_type.c_str() : "text/plain; charset=utf-8";
    if (asset) {
      webkit_uri_scheme_response_set_status(response, 200, "OK");
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    webkit_uri_scheme_response_set_content_type(response, type);
    // The content type also as a header, so that fetch() in the pages sees it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Creates the web context once, for the first window, and shares it among all windows. Because
  // it is ephemeral, WebKit keeps no persistent website data. The scheme handler gets this Impl
  // with no destroy notify, so the Impl must outlive the context; the destructor releases the
  // context.
  void ensure_context() {
    if (context) return;
    context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, &Impl::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure, so pages get secure-context features (clipboard writes); CORS-enabled, so
    // fetch() reaches the dictionaries.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }

  // --- commands from the pages -----------------------------------------------------------

  // Holds the reply until the command settles; used only on the main thread.
  struct PendingReply {
    // Both references are taken in on_script_message and released in send.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;

    // Prefixes "1" for success or "0" for rejection, the format the bridge's invoke splits on. It
    // returns the text to the page as a JS string and drops both references. With reply nulled, a
    // second call does nothing, so only the first answer of a responder reaches the page.
    void send(bool ok, const std::string& text) {
      if (!reply) return;
      std::string body = (ok ? "1" : "0") + text;
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_bytes_unref(bytes);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
      reply = nullptr;
      js = nullptr;
    }
  };

  // Gives the property only when it is a JS string. A missing property, null or a number all give
  // an empty text.
  static std::string property_text(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    if (value && jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw ? raw : "";
      g_free(raw);
    }
    if (value) g_object_unref(value);
    return text;
  }

  // Only a real boolean true counts; truthy values such as 1 or "true" give false.
  static bool property_true(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    bool on = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    return on;
  }

  // Handles one invoke from a page. The reply and its JS context are wrapped in a shared
  // PendingReply, so the responder can be copied into asynchronous command code and answer later.
  // An answer given on another thread is posted to the main thread, because send touches WebKit
  // objects.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    Impl* self = window->impl;

    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    Responder responder([self, pending](bool ok, std::string text) {
      auto deliver = [pending, ok, text = std::move(text)] { pending->send(ok, text); };
      if (self->on_main()) {
        deliver();
      } else {
        self->post(std::move(deliver));
      }
    });

    // Only a view currently showing a mirvel: page may reach the command handler; any other page
    // gets a rejection at once.
    if (!is_ours(webkit_web_view_get_uri(window->view))) {
      responder.reject("this page may not call commands");
      return TRUE;
    }
    std::string name;
    std::string args;
    bool bytes = false;
    if (jsc_value_is_object(message)) {
      name = property_text(message, "cmd");
      args = property_text(message, "args");
      bytes = property_true(message, "bytes");
    }
    // An ordinary call always hands the handler JSON text: empty args, such as from a message that
    // is not an object, become "{}". A bytes call keeps args empty. Example: a non-object message
    // gives name "" and args "{}".
    if (args.empty() && !bytes) args = "{}";
    CommandCall call{window->config.label, name, std::move(args), bytes};
    CommandHandler handler = self->command_handler;
    // A handler returning false declines the command, giving the same "not found" rejection as
    // having no handler at all. Returning TRUE tells WebKit the reply is being answered.
    if (!handler || !handler(call, responder)) {
      responder.reject("Command " + call.name + " not found");
    }
    return TRUE;
  }

  // --- page and window signals -----------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    // Ignores every request for a new window, and refuses and logs navigations to any URI outside
    // the scheme. Other decisions, such as responses, are left to WebKit's default by returning
    // FALSE.
    auto* window = static_cast<ShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!is_ours(uri)) {
        window->impl->say("shell: refused to leave the pages for " + std::string(uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no page opens windows of its own
  }

  // Only the finished event matters: it marks the page loaded and gives the test probe its chance
  // to run.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    window->loaded = true;
    window->impl->maybe_probe(*window);
  }

  // The failure is only logged. Returning FALSE leaves the default handling to WebKit.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->impl->say("shell: " + window->config.label + " could not load " +
                      std::string(uri ? uri : "") + ": " +
                      (error && error->message ? error->message : "unknown error"));
    return FALSE;
  }

  // Reloading brings the page back, with its bridge injected again. The probe does not repeat,
  // since probe_done stays set.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->impl->say("shell: the page of " + window->config.label + " ended; reloading it");
    webkit_web_view_reload(view);
  }

  // Asks the close handler, and no handler means allow. Returning TRUE stops GTK's default
  // handling, which would destroy the window.
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    CloseRequestHandler handler = window->impl->close_handler;
    CloseDecision decision = handler ? handler(window->config.label) : CloseDecision::allow;
    return decision == CloseDecision::prevent ? TRUE : FALSE;
  }

  // Disconnects every handler given this ShellWindow as data, including the one on the shared
  // screen, which outlives the window. It then drops the content manager reference taken in create
  // and erases the map entry, which deletes the ShellWindow. The pointer comparison keeps a
  // different window of the same label from being erased.
  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    Impl* self = window->impl;
    g_signal_handlers_disconnect_by_data(window->content, window);
    g_signal_handlers_disconnect_by_data(window->view, window);
    g_signal_handlers_disconnect_by_data(widget, window);
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(widget), window);
    g_object_unref(window->content);
    auto it = self->windows.find(window->config.label);
    if (it != self->windows.end() && it->second.get() == window) self->windows.erase(it);
  }

  // Runs once the native window exists. Before that, each apply method returns early because there
  // is no GdkWindow.
  static void on_realize(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->impl->apply_functions(*window);
    window->impl->apply_input_shape(*window);
    window->impl->apply_painted_shape(*window);
  }

  // A compositing manager starting or stopping switches the window between the full bounding shape
  // and the painted shape.
  static void on_composited_changed(GdkScreen*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->impl->apply_painted_shape(*window);
  }

  // When minimize, maximize and close are all allowed, nothing is set and the window manager's
  // defaults stay. Otherwise the functions are given as an explicit list starting from move.
  // Example: resizable and closable only gives MOVE|RESIZE|CLOSE, leaving out minimize and
  // maximize.
  void apply_functions(ShellWindow& window) {
    GdkWindow* gdk = gtk_widget_get_window(window.window);
    const WindowConfig& c = window.config;
    if (!gdk || (c.minimizable && c.maximizable && c.closable)) return;
    int functions = GDK_FUNC_MOVE;
    if (c.resizable) functions |= GDK_FUNC_RESIZE;
    if (c.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (c.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (c.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }

  // The pointer region is in physical pixels while the shape is in GDK's logical units, so it is
  // divided by the scale and rounded outward. Example at scale 2: x 3 and width 4 give left
  // floor(1.5)=1 and right ceil(3.5)=4, a width of 3 that covers every physical pixel of the
  // region.
  void apply_input_shape(ShellWindow& window) {
    GdkWindow* gdk = gtk_widget_get_window(window.window);
    if (!gdk) return;
    if (window.ignore_cursor) {
      // An empty input shape: every pointer event goes to the window below, except inside
      // the pointer region, which the shape keeps.
      cairo_region_t* shape = cairo_region_create();
      // A missing region, or one of zero or negative size, leaves the shape empty, so the window
      // takes no pointer at all.
      if (window.pointer_region && window.pointer_region->width > 0 &&
          window.pointer_region->height > 0) {
        double scale = gdk_window_get_scale_factor(gdk);
        const PhysicalRect& r = *window.pointer_region;
        int left = static_cast<int>(std::floor(r.x / scale));
        int top = static_cast<int>(std::floor(r.y / scale));
        int right = static_cast<int>(std::ceil((r.x + r.width) / scale));
        int bottom = static_cast<int>(std::ceil((r.y + r.height) / scale));
        cairo_rectangle_int_t area{left, top, right - left, bottom - top};
        cairo_region_union_rectangle(shape, &area);
      }
      gdk_window_input_shape_combine_region(gdk, shape, 0, 0);
      cairo_region_destroy(shape);
    } else {
      // A null region restores the default input shape, so the whole window takes the pointer
      // again.
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  }

  // Without a compositing manager the X server shows a transparent window's clear pixels as
  // black: the window's bounding shape (X11 shape extension) then keeps only what the page
  // paints. With one, the shape is the whole window again, so the page's own edges show.
  void apply_painted_shape(ShellWindow& window) {
    // Does nothing for opaque or unrealized windows, on other backends than X11, or when the
    // server lacks the shape extension.
    GdkWindow* gdk = gtk_widget_get_window(window.window);
    if (!window.config.transparent || !gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    int event_base = 0;
    int error_base = 0;
    if (!XShapeQueryExtension(display, &event_base, &error_base)) return;
    const Window xid = gdk_x11_window_get_xid(gdk);
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window.window));
    if (composited || !window.painted_shape) {
      // A None mask resets the bounding shape to the whole window, which also covers a painted
      // shape that has been cleared.
      XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
      return;
    }
    // The rows are in physical pixels from the window's top-left, passed to X as unsorted.
    std::vector<XRectangle> rows = rounded_rect_rows(*window.painted_shape);
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rows.data(),
                            static_cast<int>(rows.size()), ShapeSet, Unsorted);
  }

  // The rounded rectangle as X rectangles: one per pixel row inside the corners (each as wide
  // as the row's part inside the rounding), one for the straight middle.
  static std::vector<XRectangle> rounded_rect_rows(const RoundedRect& shape) {
    const PhysicalRect& r = shape.rect;
    std::vector<XRectangle> rows;
    if (r.width <= 0 || r.height <= 0) return rows;
    const int radius = std::clamp(shape.radius, 0, std::min(r.width, r.height) / 2);
    auto add = [&](int x, int y, int width, int height) {
      // Empty rectangles are skipped. This drops a row whose inset is half the width, and the
      // middle band when the height is exactly twice the radius.
      if (width <= 0 || height <= 0) return;
      // XRectangle has 16-bit fields, so the values are narrowed here.
      rows.push_back(XRectangle{static_cast<short>(x), static_cast<short>(y),
                                static_cast<unsigned short>(width),
                                static_cast<unsigned short>(height)});
    };
    for (int i = 0; i < radius; ++i) {
      // The row's middle lies (radius - i - 0.5) above the corner circle's centre.
      const double dy = radius - i - 0.5;
      const int inset =
          static_cast<int>(std::lround(radius - std::sqrt(double(radius) * radius - dy * dy)));
      add(r.x + inset, r.y + i, r.width - 2 * inset, 1);
      add(r.x + inset, r.y + r.height - 1 - i, r.width - 2 * inset, 1);
    }
    add(r.x, r.y + radius, r.width, r.height - 2 * radius);
    return rows;
  }

  // Pointer events inside a pass-through window's pointer region go to its handler and are
  // kept from the page: returning TRUE stops the signal before the web view's own handler.
  static bool takes_pointer(const ShellWindow& window) {
    // All three are needed: pass-through mode, a region and a handler; otherwise the event goes on
    // to the page as usual. In pass-through mode the input shape limits events to the region,
    // rounded outward.
    return window.ignore_cursor && window.pointer_region.has_value() &&
           static_cast<bool>(window.pointer_handler);
  }

  static void report_pointer(ShellWindow& window, PointerEvent::Kind kind, int button, double x,
                             double y) {
    // Event coordinates are logical and relative to the view. Multiplying by the widget's scale
    // gives physical pixels, e.g. x 10.4 at scale 2 reports lround(20.8)=21.
    double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.view));
    PointerEvent event{kind, button, static_cast<int>(std::lround(x * scale)),
                       static_cast<int>(std::lround(y * scale))};
    PointerHandler handler = window.pointer_handler;  // the handler may replace itself
    handler(event);
  }

  static gboolean on_pointer_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (!takes_pointer(*window)) return FALSE;
    // Press and release map to their own kinds, and the GDK button number passes through
    // unchanged.
    if (event->type == GDK_BUTTON_PRESS) {
      report_pointer(*window, PointerEvent::Kind::Press, static_cast<int>(event->button), event->x,
                     event->y);
    } else if (event->type == GDK_BUTTON_RELEASE) {
      report_pointer(*window, PointerEvent::Kind::Release, static_cast<int>(event->button),
                     event->x, event->y);
    }
    return TRUE;  // double and triple presses are swallowed without a report
  }

  static gboolean on_pointer_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (!takes_pointer(*window)) return FALSE;
    // Motion reports carry button 0.
    report_pointer(*window, PointerEvent::Kind::Motion, 0, event->x, event->y);
    return TRUE;
  }

  static gboolean on_pointer_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (!takes_pointer(*window)) return FALSE;
    // Entering is reported as a motion, so the handler learns the new position; leaving gets its
    // own kind.
    report_pointer(
        *window,
        event->type == GDK_LEAVE_NOTIFY ? PointerEvent::Kind::Leave : PointerEvent::Kind::Motion, 0,
        event->x, event->y);
    return TRUE;
  }

  // --- the test switches -----------------------------------------------------------------

  void probe_fail(const std::string& reason) {
    // Prints a marker line for the test on stdout, flushes it so it is written before the process
    // ends, and ends the loop with code 1.
    std::printf("MIRVEL_TEST_ERROR %s\n", reason.c_str());
    std::fflush(stdout);
    shell->exit(1);
  }

  // Runs once, on the first finished load of the probe window, and only when a script or a
  // snapshot was asked for. The order is script, result line and file, snapshot, then exit(0), and
  // any failure stops the chain with exit(1). Without a snapshot the shell exits after the script
  // unless MIRVEL_TEST_STAY is "1"; with one it exits after the snapshot whatever the stay switch
  // says.
  void maybe_probe(ShellWindow& window) {
    if (probe_done || (probe_script.empty() && probe_snapshot.empty())) return;
    if (window.config.label != probe_window) return;
    probe_done = true;
    // The continuations keep the label, not the window pointer. evaluate and snapshot look the
    // window up again, so a window gone by then gives an error instead of a freed pointer.
    std::string label = window.config.label;
    auto after_script = [this, label] {
      if (probe_snapshot.empty()) {
        if (!probe_stay) shell->exit(0);
        return;
      }
      shell->snapshot(label, probe_snapshot, [this](ShellStatus status) {
        if (!status) {
          probe_fail("snapshot: " + status.error());
        } else {
          shell->exit(0);
        }
      });
    };
    if (probe_script.empty()) {
      after_script();
      return;
    }
    // The script is run as the body of an async function, and its result arrives as JSON text.
    shell->evaluate(label, probe_script, [this, after_script](ShellResult<std::string> json) {
      if (!json) {
        probe_fail("script: " + json.error());
        return;
      }
      std::printf("MIRVEL_TEST_RESULT %s\n", json->c_str());
      std::fflush(stdout);
      // Whole or not at all (GLib writes a temporary file and renames it): the test may
      // read it while it is written.
      if (!probe_result_file.empty() &&
          !g_file_set_contents(probe_result_file.c_str(), json->c_str(), -1, nullptr)) {
        probe_fail("the answer could not be written to " + probe_result_file);
        return;
      }
      after_script();
    });
  }

  // --- windows ---------------------------------------------------------------------------

  ShellStatus create(const WindowConfig& c) {
    // Rejects an empty or taken label, then builds in a fixed order. First the content manager
    // with the bridge and message handler, then the web view and its signals, then the GTK window,
    // its settings and signals. Then come the map entry, realization, the page load and finally
    // showing.
    if (c.label.empty()) return shell_error("a window needs a label");
    if (find(c.label)) return shell_error("a window " + c.label + " exists");
    ensure_context();

    auto window = std::make_unique<ShellWindow>();
    ShellWindow* w = window.get();
    w->impl = this;
    w->config = c;

    w->content = webkit_user_content_manager_new();
    // The allow pattern limits the bridge to pages of the scheme, and INJECT_TOP_FRAME keeps it
    // out of frames.
    const char* allow[] = {"mirvel://*/*", nullptr};
    WebKitUserScript* bridge =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, bridge);
    webkit_user_script_unref(bridge);
    // Registered with reply, so each postMessage gets a promise answered by PendingReply::send.
    // The detailed signal name picks only this handler's messages.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, kMessageHandler, nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::mirvel",
                     G_CALLBACK(&Impl::on_script_message), w);

    // Every view uses the one shared context and its own content manager; the window takes the
    // view as its child below.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(&Impl::on_create), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&Impl::on_load_failed), w);
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(&Impl::on_web_process_terminated), w);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_pointer_button), w);
    g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_pointer_button), w);
    g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(&Impl::on_pointer_motion), w);
    g_signal_connect(w->view, "enter-notify-event", G_CALLBACK(&Impl::on_pointer_crossing), w);
    g_signal_connect(w->view, "leave-notify-event", G_CALLBACK(&Impl::on_pointer_crossing), w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, c.title.c_str());
    // Sizes round to the nearest whole logical pixel by adding 0.5 and truncating, e.g. 799.6
    // gives 800; the same rounding is used for the minimum and maximum sizes.
    int width = static_cast<int>(c.size.width + 0.5);
    int height = static_cast<int>(c.size.height + 0.5);
    gtk_window_set_default_size(gw, width, height);
    gtk_window_set_resizable(gw, c.resizable);
    // A non-resizable window is also held at the configured size by a size request.
    if (!c.resizable) gtk_widget_set_size_request(w->window, width, height);
    // Only the fields whose hint flag is set are read by GTK, so an unset minimum or maximum stays
    // zero without effect.
    if (c.min_size || c.max_size) {
      GdkGeometry geometry{};
      int hints = 0;
      if (c.min_size) {
        geometry.min_width = static_cast<int>(c.min_size->width + 0.5);
        geometry.min_height = static_cast<int>(c.min_size->height + 0.5);
        hints |= GDK_HINT_MIN_SIZE;
      }
      if (c.max_size) {
        geometry.max_width = static_cast<int>(c.max_size->width + 0.5);
        geometry.max_height = static_cast<int>(c.max_size->height + 0.5);
        hints |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(gw, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    if (c.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(gw, c.decorations);
    gtk_window_set_deletable(gw, c.closable);
    gtk_window_set_keep_above(gw, c.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, c.skip_taskbar);
    // A window kept off the taskbar is kept out of the pager as well.
    gtk_window_set_skip_pager_hint(gw, c.skip_taskbar);
    // A window configured without focus neither accepts focus nor gets it when mapped, and focus()
    // refuses it too.
    gtk_window_set_accept_focus(gw, c.focus);
    gtk_window_set_focus_on_map(gw, c.focus);
    if (c.transparent) {
      // An RGBA visual, when the screen offers one, plus an app-paintable window and a fully clear
      // web view background, let the desktop show through wherever the page paints nothing.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) {
        gtk_widget_set_visual(w->window, visual);
      }
      gtk_widget_set_app_paintable(w->window, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
      // The screen is shared, so on_destroy disconnects this handler by its data when the window
      // goes.
      g_signal_connect(gtk_widget_get_screen(w->window), "composited-changed",
                       G_CALLBACK(&Impl::on_composited_changed), w);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete_event), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w);
    g_signal_connect(w->window, "realize", G_CALLBACK(&Impl::on_realize), w);

    // The map owns the window from here on, before realization fires on_realize.
    windows.emplace(c.label, std::move(window));
    gtk_widget_show(GTK_WIDGET(w->view));
    // Realized at once, hidden or not, so the window has its native handle from the start.
    gtk_widget_realize(w->window);
    // The load starts whether or not the window is shown.
    webkit_web_view_load_uri(w->view, (std::string(kOrigin) + c.page).c_str());
    // A hidden window still loads its page, can receive events and can be shown later.
    if (c.visible) gtk_widget_show(w->window);
    return {};
  }

  // Builds a call to __mirvelEmit with both arguments as escaped string literals, so the payload
  // reaches the page only as text that the bridge parses. The guard makes the call do nothing on a
  // page without the bridge. The result and any error are ignored.
  void emit(const ShellWindow& window, std::string_view event, const std::string& payload) {
    std::string script = "window.__mirvelEmit && window.__mirvelEmit(" + js_string(event) + ", " +
                         js_string(payload) + ");";
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // GTK's integer scale factor for the widget, as a double for the divisions in set_position.
  double scale_of(GtkWidget* widget) const { return gtk_widget_get_scale_factor(widget); }
};

// Reads the test switches from the environment. An empty MIRVEL_TEST_WINDOW is ignored, and
// MIRVEL_TEST_STAY counts only when it is exactly "1".
GtkShell::GtkShell(ShellConfig config, std::function<void(std::string_view)> log)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->log = std::move(log);
  impl_->shell = this;
  if (const char* value = std::getenv("MIRVEL_TEST_WINDOW"); value && *value) {
    impl_->probe_window = value;
  }
  if (const char* value = std::getenv("MIRVEL_TEST_SCRIPT")) impl_->probe_script = value;
  if (const char* value = std::getenv("MIRVEL_TEST_SNAPSHOT")) impl_->probe_snapshot = value;
  if (const char* value = std::getenv("MIRVEL_TEST_RESULT_FILE")) {
    impl_->probe_result_file = value;
  }
  if (const char* value = std::getenv("MIRVEL_TEST_STAY"))
    impl_->probe_stay = value == std::string("1");
}

// Refuses new jobs, releases the guard, then destroys windows one at a time. Each destroy runs
// on_destroy, which erases its entry, so the loop ends when the map is empty. The context is
// released after all views are gone.
GtkShell::~GtkShell() {
  impl_->accepting = false;
  impl_->guard.reset();
  while (!impl_->windows.empty()) gtk_widget_destroy(impl_->windows.begin()->second->window);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

// Returns the process exit code. That is 1 when the guard cannot be acquired or the display cannot
// be opened, and 0 when the launch was forwarded to a running instance. Otherwise it is the code
// given to the last exit call.
int GtkShell::run(std::function<void()> on_ready) {
  Impl& impl = *impl_;
  impl.main_thread = std::this_thread::get_id();

  // Having no runtime folder only logs and carries on without a guard, while a failed acquire ends
  // the run.
  if (impl.config.single_instance) {
    auto folder = InstanceGuard::runtime_folder();
    if (!folder) {
      impl.say("shell: no single-instance guard: " + folder.error());
    } else {
      std::error_code ec;
      InstanceLaunch launch{impl.config.args, std::filesystem::current_path(ec).string()};
      auto outcome = InstanceGuard::acquire(
          *folder, impl.config.identifier, launch,
          [this](InstanceLaunch later) {
            impl_->post([this, later = std::move(later)] {
              if (impl_->second_instance_handler) {
                impl_->second_instance_handler(SecondInstance{later.args, later.cwd});
              }
            });
          },
          impl.config.data_folder);
      if (!outcome) {
        impl.say("shell: single-instance guard: " + outcome.error());
        return 1;
      }
      // Another instance took this launch, so this process ends without opening GTK.
      if (std::holds_alternative<InstanceGuard::Forwarded>(*outcome)) return 0;
      impl.guard = std::move(std::get<InstanceGuard::Primary>(*outcome).guard);
    }
  }

  if (g_get_prgname() == nullptr) g_set_prgname("mirvel");
  static bool named = false;  // the application name may be set once per process
  if (!named && !impl.config.product_name.empty()) {
    g_set_application_name(impl.config.product_name.c_str());
    named = true;
  }
  // GTK gets no command line here. On failure the guard is released before returning, so a later
  // launch is not forwarded to this dead process.
  if (!gtk_init_check(nullptr, nullptr)) {
    impl.say("shell: cannot open the display");
    impl.guard.reset();
    return 1;
  }
  // GTK takes the user's locale for everything; numbers written into files and texts must
  // keep the decimal point whatever the language of the desktop.
  std::setlocale(LC_NUMERIC, "C");
  GtkSettings* settings = gtk_settings_get_default();
  GtkThemeDefaults& defaults = theme_defaults();
  // The defaults are captured once per process, before set_theme can have changed the settings.
  if (!defaults.captured && settings) {
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme",
                 &defaults.prefer_dark, nullptr);
    defaults.theme_name = name ? name : "";
    g_free(name);
    defaults.captured = true;
  }
  if (!impl.config.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // An icon that fails to decode is ignored; the loader is closed in that branch too before it
    // is released.
    if (gdk_pixbuf_loader_write(loader,
                                reinterpret_cast<const guchar*>(impl.config.icon_png.data()),
                                impl.config.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  // The loop exists before any window is built, so exit from then on has a loop to quit.
  impl.loop = g_main_loop_new(nullptr, FALSE);
  for (const WindowConfig& window : impl.config.windows) {
    if (!window.create_at_start) continue;
    if (auto status = impl.create(window); !status) {
      impl.say("shell: could not build the window " + window.label + ": " + status.error());
    }
  }
  // Posted, not called, so on_ready runs from the loop once it starts, after the start windows are
  // built.
  if (on_ready) impl.post(std::move(on_ready));
  // A request to end (logout, kill, Ctrl+C in a terminal) ends the loop as a quit does, so
  // the program's exit steps run and give back what it changed on the desktop.
  std::vector<guint> signal_sources;
  // GLib dispatches these signals on the main loop, where each calls exit(0). Returning CONTINUE
  // keeps the source, so a repeated signal also exits, and the sources are removed after the loop.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  // An exit requested before this point skips the loop and goes straight to the teardown.
  if (!impl.quit_requested) g_main_loop_run(impl.loop);
  for (guint source : signal_sources) g_source_remove(source);
  impl.accepting = false;
  impl.guard.reset();
  while (!impl.windows.empty()) gtk_widget_destroy(impl.windows.begin()->second->window);
  // Let the web views take their leave, and jobs posted before the end run (against no
  // windows), before the loop is gone.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // The code from the last exit call, or 0 if exit was never called.
  return impl.exit_code.load();
}

// Records the code and quits the main loop and any open message loop; a later call replaces the
// code. Called before run starts the loop, it makes run skip the loop.
void GtkShell::exit(int code) {
  impl_->exit_code = code;
  impl_->quit_requested = true;
  if (impl_->loop) g_main_loop_quit(impl_->loop);
  std::lock_guard lock(impl_->message_loop_mutex);
  if (impl_->message_loop) g_main_loop_quit(impl_->message_loop);
}

bool GtkShell::post(std::function<void()> job) {
  return impl_->post(std::move(job));
}

bool GtkShell::is_main_thread() const {
  return impl_->on_main();
}

// The handler is copied when each message arrives, so replacing it takes effect from the next
// command.
void GtkShell::set_command_handler(CommandHandler handler) {
  impl_->command_handler = std::move(handler);
}

void GtkShell::set_close_request_handler(CloseRequestHandler handler) {
  impl_->close_handler = std::move(handler);
}

void GtkShell::set_second_instance_handler(SecondInstanceHandler handler) {
  impl_->second_instance_handler = std::move(handler);
}

// Looks only at the configured list, not at windows built later by create_window, and returns the
// first entry with the label.
std::optional<WindowConfig> GtkShell::window_config(std::string_view label) const {
  for (const WindowConfig& window : impl_->config.windows) {
    if (window.label == label) return window;
  }
  return std::nullopt;
}

ShellStatus GtkShell::create_window(const WindowConfig& config) {
  return impl_->create(config);
}

bool GtkShell::has_window(std::string_view label) const {
  return impl_->windows.find(label) != impl_->windows.end();
}

ShellStatus GtkShell::show(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  gtk_widget_show(w->window);
  return {};
}

ShellStatus GtkShell::hide(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  gtk_widget_hide(w->window);
  return {};
}

ShellStatus GtkShell::unminimize(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

// Refuses a window configured without focus. Otherwise it presents the window with the current
// time and moves keyboard focus into the web view.
ShellStatus GtkShell::focus(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  if (!w->config.focus) return shell_error("the window " + std::string(label) + " takes no focus");
  gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

ShellStatus GtkShell::destroy(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  gtk_widget_destroy(w->window);  // raises no delete-event, so no close request
  return {};
}

// Reports GTK's visible flag set by show and hide, not whether the window is minimized or covered.
ShellResult<bool> GtkShell::is_visible(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  return static_cast<bool>(gtk_widget_get_visible(w->window));
}

// Uses the same rounding as create, and refuses sizes that round to zero or less, e.g. a width of
// 0.4. A non-resizable window also gets its size request updated, so the new size stays.
ShellStatus GtkShell::set_size(std::string_view label, LogicalSize size) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  int width = static_cast<int>(size.width + 0.5);
  int height = static_cast<int>(size.height + 0.5);
  if (width <= 0 || height <= 0) return shell_error("not a window size");
  if (!w->config.resizable) gtk_widget_set_size_request(w->window, width, height);
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
  return {};
}

// The physical position is divided by the scale and truncated, e.g. x 101 at scale 2 moves to
// logical 50.
ShellStatus GtkShell::set_position(std::string_view label, PhysicalPosition position) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  double scale = impl_->scale_of(w->window);
  gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(position.x / scale),
                  static_cast<int>(position.y / scale));
  return {};
}

// The frame extents include the window manager's decorations and are in logical units; multiplying
// by the scale gives physical pixels. An unrealized window gives an error.
ShellResult<PhysicalRect> GtkShell::outer_rect(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return shell_error("the window " + std::string(label) + " is not realized");
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = gdk_window_get_scale_factor(gdk);
  return PhysicalRect{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
}

// Stores the flag and reapplies the input shape at once; on an unrealized window, on_realize
// applies it later.
ShellStatus GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  w->ignore_cursor = ignore;
  impl_->apply_input_shape(*w);
  return {};
}

// A new region, or none, takes effect at once through the input shape, but only while the window
// ignores the pointer.
ShellStatus GtkShell::set_pointer_region(std::string_view label,
                                         std::optional<PhysicalRect> region) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  w->pointer_region = region;
  impl_->apply_input_shape(*w);
  return {};
}

// Stored even when it cannot apply, so a later composited-changed or realize finds it.
ShellStatus GtkShell::set_painted_shape(std::string_view label, std::optional<RoundedRect> shape) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  w->painted_shape = shape;
  impl_->apply_painted_shape(*w);
  return {};
}

// Replaces the handler from the next pointer event on; an empty handler makes takes_pointer false,
// so events go to the page again.
ShellStatus GtkShell::set_pointer_handler(std::string_view label, PointerHandler handler) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  w->pointer_handler = std::move(handler);
  return {};
}

// Reads the state the window manager reports, not the configured flag; an unrealized window
// reports false instead of an error.
ShellResult<bool> GtkShell::is_always_on_top(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return false;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE) != 0;
}

// The X11 window id, or 0 for an unrealized window or another backend.
ShellResult<std::uint64_t> GtkShell::native_handle(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::uint64_t{0};
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
}

// Runs the script without waiting; its result and any error are ignored, and nothing checks that
// the page has loaded.
ShellStatus GtkShell::eval(std::string_view label, std::string_view script) {
  ShellWindow* w = impl_->find(label);
  if (!w) return shell_error(no_window(label));
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

// An unknown window answers at once with an error. Otherwise the callback moves to the heap and is
// freed by the unique_ptr in the completion. An undefined result, or one jsc_value_to_json cannot
// serialize, gives the text "null".
void GtkShell::evaluate(std::string_view label, std::string_view function_body, EvalDone done) {
  ShellWindow* w = impl_->find(label);
  if (!w) {
    if (done) done(shell_error(no_window(label)));
    return;
  }
  auto* heap = new EvalDone(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, function_body.data(), static_cast<gssize>(function_body.size()), nullptr, nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalDone> callback(static_cast<EvalDone*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        ShellResult<std::string> json = shell_error("");
        if (!value) {
          json = shell_error(take_gerror(error, "the script failed"));
        } else {
          char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          json = std::string(text ? text : "null");
          g_free(text);
          g_object_unref(value);
        }
        if (*callback) (*callback)(std::move(json));
      },
      heap);
}

// Off the main thread the call reposts itself with owned copies of the event and payload, because
// the views are used only on the main thread and the view argument may not outlive the call. If
// post is refused the event is dropped. On the main thread every window gets it, loaded or not.
void GtkShell::emit_all(std::string_view event, std::string payload_json) {
  if (!impl_->on_main()) {
    impl_->post([this, event = std::string(event), payload = std::move(payload_json)]() mutable {
      emit_all(event, std::move(payload));
    });
    return;
  }
  for (auto& [label, window] : impl_->windows) impl_->emit(*window, event, payload_json);
}

// Reposts itself the same way off the main thread, and does nothing when no window has the label.
void GtkShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  if (!impl_->on_main()) {
    impl_->post([this, label = std::string(label), event = std::string(event),
                 payload = std::move(payload_json)]() mutable {
      emit_to(label, event, std::move(payload));
    });
    return;
  }
  if (ShellWindow* w = impl_->find(label)) impl_->emit(*w, event, payload_json);
}

// Starts from the captured defaults. Dark forces the dark preference; light clears it and strips a
// dark suffix from the name; any other theme restores both defaults. Example: "Adwaita-dark" with
// light gives "Adwaita". The size check keeps a name that is only a suffix, such as "-dark",
// whole, and an empty name leaves the setting untouched.
void GtkShell::set_theme(Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  const GtkThemeDefaults& defaults = theme_defaults();
  std::string name = defaults.theme_name;
  gboolean dark = defaults.prefer_dark;
  if (theme == Theme::dark) {
    dark = TRUE;
  } else if (theme == Theme::light) {
    dark = FALSE;
    // A theme that is dark by name ("Adwaita-dark") would keep the pages dark.
    for (const char* suffix : {"-dark", "-Dark", ":dark"}) {
      if (name.size() > std::strlen(suffix) && name.ends_with(suffix)) {
        name.resize(name.size() - std::strlen(suffix));
      }
    }
  }
  if (!name.empty()) g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// Blocks in a nested loop until the dialog gets a response or exit is called. If exit was already
// requested, the dialog is never shown. The "%s" formats keep the title and text from being read
// as format strings.
void GtkShell::show_error_message(std::string_view title, std::string_view text) {
  const std::string heading(title);
  const std::string reason(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Its own loop, ended by the close button, Escape and the window manager's close (each a
  // response) and also by a request to end the program (a signal arriving meanwhile is
  // dispatched in this loop, and only quitting the main loop would leave it running).
  // The window manager's close destroys the dialog after its response: held until the end.
  g_object_ref(dialog);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const gulong response =
      g_signal_connect_swapped(dialog, "response", G_CALLBACK(g_main_loop_quit), loop);
  {
    std::lock_guard lock(impl_->message_loop_mutex);
    impl_->message_loop = loop;
  }
  if (!impl_->quit_requested) {
    gtk_widget_show(dialog);
    g_main_loop_run(loop);
  }
  {
    // The loop is unregistered under the lock before it is freed, so exit never quits a loop that
    // is gone.
    std::lock_guard lock(impl_->message_loop_mutex);
    impl_->message_loop = nullptr;
  }
  if (g_signal_handler_is_connected(dialog, response))
    g_signal_handler_disconnect(dialog, response);
  g_main_loop_unref(loop);
  // The widget is destroyed while the extra reference still holds it, then that reference is
  // dropped.
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
}

// Each monitor's logical geometry is multiplied by its own integer scale. A monitor with no model
// name is named by its index, e.g. monitor-0.
std::vector<Monitor> GtkShell::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    out.push_back(Monitor{
        model ? model : "monitor-" + std::to_string(i),
        PhysicalRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale},
        static_cast<double>(scale), monitor == primary});
  }
  // Without a primary output the first monitor stands in, as the desktop itself does.
  if (!out.empty() && primary == nullptr) out.front().primary = true;
  return out;
}

// Builds the whole list on each call. Because monitors() marks the first one when there is no
// primary, none comes back only when there are no monitors or no display.
std::optional<Monitor> GtkShell::primary_monitor() {
  for (Monitor& monitor : monitors()) {
    if (monitor.primary) return monitor;
  }
  return std::nullopt;
}

// False for an unknown label as well as for a page not yet loaded.
bool GtkShell::page_loaded(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it != impl_->windows.end() && it->second->loaded;
}

// Captures the full document, keeping transparency for transparent windows, and writes it as a
// PNG. The Request holds the path and callback until the completion frees it. done gets an error
// for an unknown window (at once), a failed capture or a failed write.
void GtkShell::snapshot(std::string_view label, const std::filesystem::path& png,
                        std::function<void(ShellStatus)> done) {
  ShellWindow* w = impl_->find(label);
  if (!w) {
    if (done) done(shell_error(no_window(label)));
    return;
  }
  struct Request {
    std::filesystem::path png;
    std::function<void(ShellStatus)> done;
  };
  auto* request = new Request{png, std::move(done)};
  auto options = w->config.transparent ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND
                                       : WEBKIT_SNAPSHOT_OPTIONS_NONE;
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, options, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        ShellStatus status;
        if (!surface) {
          status = shell_error(take_gerror(error, "no snapshot"));
        } else {
          if (cairo_surface_write_to_png(surface, request->png.c_str()) != CAIRO_STATUS_SUCCESS) {
            status = shell_error("cannot write " + request->png.string());
          }
          cairo_surface_destroy(surface);
        }
        if (request->done) request->done(std::move(status));
      },
      request);
}

}  // namespace mirvel::platform
