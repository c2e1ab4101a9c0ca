// The shared parts of the tests that drive the real program's main window. Xlib is used
// only here, so the tests' own files never meet its macros.
#include "screens.h"

#include <cairo.h>

#include <string>
#include <vector>

#include "core/settings.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
constexpr Atom kNoAtom = None;
#undef None
#undef Bool
#undef Status

namespace mirvel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const char* const kPagePrelude = R"js(
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const byId = (id) => document.getElementById(id);
const all = (selector, root = document) => [...root.querySelectorAll(selector)];
const textOf = (el) => (el ? el.textContent.trim() : null);
async function until(probe, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    let value = null;
    try { value = await probe(); } catch (e) { value = null; }
    if (value) return value;
    if (Date.now() > end) return null;
    await pause(50);
  }
}
function settle(quiet = 350, ms = 8000) {
  return new Promise((resolve) => {
    const start = Date.now();
    let timer = null;
    const observer = new MutationObserver(() => restart());
    function finish(calm) { observer.disconnect(); clearTimeout(timer); resolve(calm); }
    function restart() {
      clearTimeout(timer);
      if (Date.now() - start > ms) return finish(false);
      timer = setTimeout(() => finish(true), quiet);
    }
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    restart();
  });
}
// The page is up once its texts are in and the Dashboard (the start tab) has its tiles.
function pageUp() {
  return until(() => document.documentElement.classList.contains('i18n-ready') &&
    all('#dashTiles .tile').length === 6, 20000);
}
function showing(section) {
  const el = byId(section);
  return el && !el.hidden;
}
async function openTab(name) {
  document.querySelector('.tabs [data-tab="' + name + '"]').click();
}
)js";

std::string page_script(const json& given, const std::string& helpers, const std::string& body) {
  return "const GIVEN = " + given.dump() + ";\n" + kPagePrelude + helpers + body;
}

// --- the window's size, set from outside as a window manager would ----------------------

namespace {

// The mapped toplevel X window of the process with this title; 0 when there is none (yet).
Window toplevel_of(Display* display, pid_t pid, const std::string& title) {
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  Atom name_atom = XInternAtom(display, "_NET_WM_NAME", True);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
  if (pid_atom == kNoAtom || name_atom == kNoAtom) return 0;
  Window root_back = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_back, &parent, &children, &count)) {
    return 0;
  }
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items;
    unsigned long after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) != Success ||
        !data || items != 1) {
      if (data) XFree(data);
      continue;
    }
    auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
    if (owner != pid) continue;
    data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, children[i], name_atom, 0, 1024, False, utf8, &type, &format,
                           &items, &after, &data) == Success &&
        data) {
      name.assign(reinterpret_cast<char*>(data), items);
    }
    if (data) XFree(data);
    // GTK's hidden leader window carries the same title; only the mapped one is the
    // window on screen.
    XWindowAttributes attributes;
    if (name == title && XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

// Asks for the size of the process's main window when it differs; true once it has it.
// Without a window manager the X server applies the request directly and GTK follows it.
bool size_main_window(pid_t pid, int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // The program may close its windows at any moment (it ends once its picture is taken);
  // a request on a window gone meanwhile must not end this process.
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  bool done = false;
  if (Window window = toplevel_of(display, pid, "Mirvel")) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes)) {
      done = attributes.width == width && attributes.height == height;
      if (!done) {
        XResizeWindow(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(display, False);
      }
    }
  }
  XCloseDisplay(display);
  XSetErrorHandler(previous);
  return done;
}
// --- pictures ------------------------------------------------------------------------------

void PrintTo(const PictureSize& size, std::ostream* out) {
  *out << size.width << "x" << size.height;
}

// The size of a PNG file; none when it cannot be read.
std::optional<PictureSize> png_size(const fs::path& png) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  std::optional<PictureSize> size;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    size = PictureSize{cairo_image_surface_get_width(surface),
                       cairo_image_surface_get_height(surface)};
  }
  cairo_surface_destroy(surface);
  return size;
}

// Writes the top `width` x `height` of a whole-page picture: what the window shows when
// the page is scrolled to the top.
bool crop_png(const fs::path& from, const fs::path& to, int width, int height) {
  cairo_surface_t* page = cairo_image_surface_create_from_png(from.c_str());
  if (cairo_surface_status(page) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(page);
    return false;
  }
  cairo_surface_t* view = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(view);
  cairo_set_source_surface(cr, page, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  bool written = cairo_surface_write_to_png(view, to.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(view);
  cairo_surface_destroy(page);
  return written;
}

// The pictures go next to the test program: <build>/tests/app/screens/.
PicturePaths fresh_pictures(const std::string& name) {
  PicturePaths paths{screens_dir() / (name + "-full.png"), screens_dir() / (name + ".png")};
  fs::remove(paths.whole);
  fs::remove(paths.view);
  return paths;
}

std::string picture_test_name(std::string picture) {
  for (char& c : picture) {
    if (c == '-') c = '_';
  }
  return picture;
}

fs::path screens_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  fs::path dir = (ec ? fs::current_path() : self.parent_path()) / "screens";
  fs::create_directories(dir);
  return dir;
}

// --- the program in a throwaway home ------------------------------------------------------

void ProgramOnDesktop::SetUp() {
  std::string error;
  ASSERT_TRUE(desktop_.start(error)) << error;
  home_ = temp_ / "home";
  runtime_ = temp_ / "run";
  fs::create_directories(home_);
  fs::create_directories(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  fs::create_directories(data_dir());
  write_settings("en", "light");
}

void ProgramOnDesktop::write_settings(const std::string& language, const std::string& theme) {
  Settings settings = default_settings();
  settings.ui_language = language;
  settings.theme = theme;
  settings.local_stt = false;  // answered: no first-run question over the window
  ASSERT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));
}

std::unique_ptr<Process> ProgramOnDesktop::launch(const std::string& script,
                                                  const fs::path& snapshot,
                                                  const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = env;
  all["HOME"] = home_.string();
  all["XDG_RUNTIME_DIR"] = runtime_.string();
  all["MIRVEL_TEST_SCRIPT"] = script;
  if (!snapshot.empty()) all["MIRVEL_TEST_SNAPSHOT"] = snapshot.string();
  return std::make_unique<Process>(MIRVEL_APP_PROGRAM, std::vector<std::string>{}, all,
                                   temp_.path());
}

void ProgramOnDesktop::wait_sized(Process& mirvel, int width, int height,
                                  std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!mirvel.wait(100ms).has_value() && std::chrono::steady_clock::now() < deadline) {
    size_main_window(mirvel.pid(), width, height);
  }
}

json ProgramOnDesktop::result_of(Process& mirvel) {
  const std::string out = mirvel.out();
  const std::string mark = "MIRVEL_TEST_RESULT ";
  auto at = out.find(mark);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no answer from the page\nstdout:\n" << out << "\nstderr:\n" << mirvel.err();
    return nullptr;
  }
  auto end = out.find('\n', at);
  auto answer = json::parse(out.substr(at + mark.size(), end - at - mark.size()), nullptr, false);
  if (answer.is_discarded()) ADD_FAILURE() << "unreadable answer: " << out;
  return answer;
}

}  // namespace mirvel::test
