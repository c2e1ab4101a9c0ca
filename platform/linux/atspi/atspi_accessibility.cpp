#include "atspi_accessibility.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace mirvel::platform {

namespace {

// An unref'ing holder for the GObjects AT-SPI hands out.
template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* ptr = nullptr) : p(ptr) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  ~Ref() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

std::int32_t control_type_of(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_TEXT:
      return kControlTypeEdit;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      return kControlTypeDocument;
    case ATSPI_ROLE_PUSH_BUTTON:
      return 50000;
    case ATSPI_ROLE_COMBO_BOX:
      return 50003;
    case ATSPI_ROLE_LIST:
      return 50008;
    case ATSPI_ROLE_MENU_ITEM:
      return 50011;
    case ATSPI_ROLE_TERMINAL:
      return 50004;
    default:
      return 0;
  }
}

bool has_interface(AtspiAccessible* a, const char* name) {
  GArray* list = atspi_accessible_get_interfaces(a);
  if (!list) return false;
  bool found = false;
  for (guint i = 0; i < list->len && !found; ++i) {
    const char* n = g_array_index(list, gchar*, i);
    found = n && std::string(n) == name;
  }
  for (guint i = 0; i < list->len; ++i) g_free(g_array_index(list, gchar*, i));
  g_array_free(list, TRUE);
  return found;
}

FocusedElement describe(AtspiAccessible* a) {
  FocusedElement e;
  const AtspiRole role = atspi_accessible_get_role(a, nullptr);
  e.control_type = control_type_of(role);
  if (gchar* name = atspi_accessible_get_role_name(a, nullptr)) {
    e.class_name = name;
    g_free(name);
  }
  // Browsers publish the page's ARIA role as the attribute "xml-roles".
  if (GHashTable* attributes = atspi_accessible_get_attributes(a, nullptr)) {
    if (auto* roles = static_cast<const char*>(g_hash_table_lookup(attributes, "xml-roles"))) {
      e.aria_role = roles;
    }
    g_hash_table_unref(attributes);
  }
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  const bool editable = states && atspi_state_set_contains(states.p, ATSPI_STATE_EDITABLE);
  const bool read_only = states && atspi_state_set_contains(states.p, ATSPI_STATE_READ_ONLY);
  e.text_edit_pattern = has_interface(a, "EditableText");
  e.text_pattern = has_interface(a, "Text");
  e.keyboard_focusable = states && atspi_state_set_contains(states.p, ATSPI_STATE_FOCUSABLE);
  if (editable && !read_only) {
    e.value_writable = true;
  } else if (read_only || (e.text_edit_pattern && !editable)) {
    e.value_writable = false;
  }
  return e;
}

// The time left for the probe. Each call to an application waits at most that long (and
// never longer than half a second), so the probe as a whole ends near its deadline however
// slowly the application answers.
class TimeLeft {
 public:
  explicit TimeLeft(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  // False once the deadline has passed; else bounds the next calls by the time left.
  bool arm() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out_ = true;
      return false;
    }
    const gint ms = static_cast<gint>(std::min<std::int64_t>(left.count(), 500));
    atspi_set_timeout(ms, ms);
    return true;
  }
  bool out() const { return out_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  bool out_ = false;
};

// The focused element under `node`, searched depth first within a budget of nodes and
// the time left.
AtspiAccessible* find_focused(AtspiAccessible* node, int depth, int& budget, TimeLeft& time) {
  if (--budget < 0 || depth > 40 || !time.arm()) return nullptr;
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(node));
  if (states && atspi_state_set_contains(states.p, ATSPI_STATE_FOCUSED)) {
    return static_cast<AtspiAccessible*>(g_object_ref(node));
  }
  // Hidden parts of the window cannot hold the focus.
  if (depth > 0 && states && !atspi_state_set_contains(states.p, ATSPI_STATE_SHOWING)) {
    return nullptr;
  }
  if (!time.arm()) return nullptr;
  const gint n = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < n && i < 500; ++i) {
    if (!time.arm()) return nullptr;
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (!child) continue;
    if (AtspiAccessible* found = find_focused(child.p, depth + 1, budget, time)) return found;
    if (time.out()) return nullptr;
  }
  return nullptr;
}

}  // namespace

FocusProbe AtspiAccessibility::focused_element(WindowHandle, const WindowInfo& info,
                                               std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (init_result_ < 0) {
    // Without a session bus there is no accessibility bus to reach.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return {};
    init_result_ = atspi_init();
  }
  if (init_result_ != 0 && init_result_ != 1) return {};
  if (!info.pid) return {};
  // Past the deadline nothing is known, whatever was learnt before.
  TimeLeft time(deadline);

  if (!time.arm()) return {};
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop || !time.arm()) return {};
  const gint apps = atspi_accessible_get_child_count(desktop.p, nullptr);
  Ref<AtspiAccessible> app;
  for (gint i = 0; i < apps && !app; ++i) {
    if (!time.arm()) return {};
    Ref<AtspiAccessible> candidate(atspi_accessible_get_child_at_index(desktop.p, i, nullptr));
    if (!candidate || !time.arm()) continue;
    if (static_cast<std::int64_t>(atspi_accessible_get_process_id(candidate.p, nullptr)) ==
        *info.pid) {
      app = std::move(candidate);
    }
  }
  if (!app || !time.arm()) return {};  // the application is not on the accessibility bus

  FocusProbe probe;
  probe.status = FocusProbe::Status::NoFocusedElement;
  const gint windows = atspi_accessible_get_child_count(app.p, nullptr);
  for (gint i = 0; i < windows; ++i) {
    if (!time.arm()) return {};
    Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.p, i, nullptr));
    if (!window || !time.arm()) continue;
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(window.p));
    if (!states || !atspi_state_set_contains(states.p, ATSPI_STATE_ACTIVE)) continue;
    int budget = 3000;
    Ref<AtspiAccessible> focused(find_focused(window.p, 0, budget, time));
    if (focused && time.arm()) {
      probe.status = FocusProbe::Status::Found;
      probe.element = describe(focused.p);
    }
    break;
  }
  if (time.out() || !time.arm()) return {};
  return probe;
}

}  // namespace mirvel::platform
