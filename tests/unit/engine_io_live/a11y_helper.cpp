// A program of the live tests with a window on the accessibility bus:
//
//   mirvel_a11y_helper entry   a GTK window whose text field has the focus
//   mirvel_a11y_helper slow    a window whose application answers every accessibility
//                              question after two seconds (it prints "call <name>" as each
//                              arrives, and "embedded" once the registry lists it)
//
// Prints "window <id>" once the window is shown.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

// The object path of the single accessible this helper serves, and also the path of the registry
// object it embeds into.
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// Introspection data for the read-only properties and methods answered by on_method and
// on_property. GDBus dispatches to them only what is declared here.
constexpr const char* kInterface = R"xml(
<node>
  <interface name="org.a11y.atspi.Accessible">
    <property name="Name" type="s" access="read"/>
    <property name="Description" type="s" access="read"/>
    <property name="Parent" type="(so)" access="read"/>
    <property name="ChildCount" type="i" access="read"/>
    <method name="GetChildAtIndex"><arg direction="in" type="i"/><arg direction="out" type="(so)"/></method>
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetIndexInParent"><arg direction="out" type="i"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetRoleName"><arg direction="out" type="s"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
    <method name="GetInterfaces"><arg direction="out" type="as"/></method>
  </interface>
</node>)xml";

// Announces each incoming call on stdout, flushing so a test reading the pipe sees it at once. It
// then blocks the calling thread for two seconds.
void slowly(const char* what) {
  std::printf("call %s\n", what);
  std::fflush(stdout);
  g_usleep(2 * G_USEC_PER_SEC);
}

void on_method(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
               const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  // The delay comes before any reply is built, so every answer is at least two seconds late.
  slowly(method);
  const std::string m = method;
  const gchar* self = g_dbus_connection_get_unique_name(connection);
  GVariant* reply = nullptr;
  // Each method declared in kInterface has a branch here.
  if (m == "GetChildAtIndex") {
    // The child at any index is this same object, named by this connection's unique bus name.
    reply = g_variant_new("((so))", self, kRootPath);
  } else if (m == "GetChildren") {
    // The parsed text needs the type annotation because an empty array has no element to infer it
    // from.
    reply = g_variant_new_parsed("(@a(so) [],)");
  } else if (m == "GetIndexInParent") {
    reply = g_variant_new("(i)", 0);
  } else if (m == "GetRole") {
    reply = g_variant_new("(u)", 75u);  // application
  } else if (m == "GetRoleName") {
    reply = g_variant_new("(s)", "application");
  } else if (m == "GetState") {
    // Two zero words: no state bit is set.
    reply = g_variant_new_parsed("(@au [0, 0],)");
  } else if (m == "GetAttributes") {
    reply = g_variant_new_parsed("(@a{ss} {},)");
  } else if (m == "GetInterfaces") {
    reply = g_variant_new_parsed("(@as ['org.a11y.atspi.Accessible'],)");
  }
  // Every path answers the invocation exactly once.
  g_dbus_method_invocation_return_value(invocation, reply);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property, GError**, gpointer) {
  // Property reads are delayed and announced the same way as method calls.
  slowly(property);
  const std::string p = property;
  if (p == "ChildCount") return g_variant_new_int32(3);
  // The parent is the registry's root object.
  if (p == "Parent") return g_variant_new("(so)", "org.a11y.atspi.Registry", kRootPath);
  // Of the declared properties, Name and Description both end up here and read as "slow".
  return g_variant_new_string("slow");
}

// Completes the Embed call started in serve_slowly. The line it prints is how a test learns
// whether the registry now lists this application.
void on_embedded(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    std::printf("embed failed: %s\n", error->message);
  } else {
    std::printf("embedded\n");
    g_variant_unref(reply);
  }
  std::fflush(stdout);
}

// Joins the accessibility bus as an application of its own that answers slowly.
bool serve_slowly() {
  // Works in four steps, each returning false if it fails: get the accessibility bus address
  // through the session bus, connect to it, serve the root object, then ask the registry to embed
  // it.
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    std::printf("no session bus: %s\n", error->message);
    return false;
  }
  // org.a11y.Bus hands out the address of the separate accessibility bus; the call waits up to 20
  // s for the answer.
  GVariant* address = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (!address) {
    std::printf("no accessibility bus: %s\n", error->message);
    return false;
  }
  const gchar* text = nullptr;
  // The &s format borrows the string from the variant, so text is used only before address is
  // released below.
  g_variant_get(address, "(&s)", &text);
  // A message-bus connection authenticates and registers with the bus, which gives it the unique
  // name used in the replies.
  GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(
      text,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_variant_unref(address);
  if (!a11y) {
    std::printf("cannot join the accessibility bus: %s\n", error->message);
    return false;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
  if (!node) return false;
  // Static because GDBus keeps this pointer while the object stays registered. There is no
  // set_property handler, since every property is read-only.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  if (g_dbus_connection_register_object(a11y, kRootPath, node->interfaces[0], &vtable, nullptr,
                                        nullptr, &error) == 0) {
    std::printf("cannot serve: %s\n", error->message);
    return false;
  }
  // Asynchronous, so main can go on to print the window id. The Embed reply arrives later through
  // gtk_main and on_embedded.
  g_dbus_connection_call(
      a11y, "org.a11y.atspi.Registry", kRootPath, "org.a11y.atspi.Socket", "Embed",
      g_variant_new("((so))", g_dbus_connection_get_unique_name(a11y), kRootPath),
      G_VARIANT_TYPE("((so))"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, on_embedded, nullptr);
  // True means serving has started, not that the registry has accepted the application.
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted. Anything else gives the usage message and exit status 2.
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "entry" && mode != "slow") {
    std::fprintf(stderr, "usage: mirvel_a11y_helper entry|slow\n");
    return 2;
  }
  // The slow application is the only one this process puts on the bus.
  if (mode == "slow") g_setenv("NO_AT_BRIDGE", "1", TRUE);
  // Runs only after the environment variable above is set, so GTK already sees it while starting
  // up.
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), mode.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  // The text field takes the focus inside the window, which it fills alone.
  gtk_widget_grab_focus(entry);
  // In slow mode the object is served before the window line is printed. A test that has read that
  // line knows calls can already arrive.
  if (mode == "slow" && !serve_slowly()) return 1;
  // The X window id of the shown window; getting it needs GDK's X11 backend.
  std::printf("window %lu\n", gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  std::fflush(stdout);
  // This loop runs the window and also dispatches the D-Bus calls, and each handler holds it up
  // for two seconds.
  gtk_main();
  return 0;
}
