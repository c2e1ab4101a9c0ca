// One dictation through the real `mirvel` program: a private desktop, a private PulseAudio
// whose microphone hears its null sink, the providers' stand-in on 127.0.0.1 and a
// window of this test that has the focus. The hotkey comes from the test key source
// (MIRVEL_TEST_KEY_EVENTS), since the X11 hook ignores simulated presses; a spoken phrase
// plays into the microphone while it is held. The transcript must reach the window as a
// paste, the store as an entry, and the pages as "entries-changed". With local transcription
// on, the real whisper-server of the build transcribes it on a tiny test model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "core/store/projects.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "desktop.h"
#include "fake_provider.h"
#include "secret/secret_service_store.h"
#include "unit/test_support.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with names in the headers above.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kProgram = MIRVEL_APP_PROGRAM;
constexpr const char* kTranscript = "Dictated from end to end, with the fake provider.";
// The page script's wait until the test has added the project "e2e-done".
constexpr const char* kUntilDone =
    "while (!JSON.stringify(await mirvel.invoke('list_projects')).includes('e2e-done')) {"
    "  await new Promise(resolve => setTimeout(resolve, 50));"
    "}";

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::uint32_t little_endian(const std::string& data, std::size_t at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data.at(at + i))) << (8 * i);
  }
  return value;
}

// A plain X window of this process that takes the focus and notices a paste chord: on
// Ctrl+V it asks the clipboard's owner for the text, as an editor does.
class PasteTarget {
 public:
  bool open(std::string& error) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
      error = "no X display";
      return false;
    }
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 20, 20, 400, 120, 0,
                                  BlackPixel(display_, screen), WhitePixel(display_, screen));
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XStoreName(display_, window_, "paste target");
    XClassHint hint{const_cast<char*>("paste-target"), const_cast<char*>("PasteTarget")};
    XSetClassHint(display_, window_, &hint);
    // Its process is this test program, which the settings list as an editable app.
    const long pid = ::getpid();
    XChangeProperty(display_, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapRaised(display_, window_);
    XEvent event;
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    // No window manager runs on this desktop: the test plays its part and names the
    // active window.
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    const long active = static_cast<long>(window_);
    XChangeProperty(display_, DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    XSync(display_, False);
    return true;
  }

  ~PasteTarget() {
    if (display_) XCloseDisplay(display_);
  }

  // Handles the events that have arrived; true once a Ctrl+V was seen.
  bool paste_seen() {
    const KeyCode v = XKeysymToKeycode(display_, XK_v);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress && event.xkey.keycode == v && (event.xkey.state & ControlMask)) {
        pastes_ += 1;
      }
    }
    return pastes_ > 0;
  }

  int pastes() const { return pastes_; }

  // The clipboard's text, asked of its owner as a pasting application does.
  std::optional<std::string> clipboard_text() {
    const Atom property = atom("MIRVEL_TEST_PASTE");
    XConvertSelection(display_, atom("CLIPBOARD"), atom("UTF8_STRING"), property, window_,
                      CurrentTime);
    XFlush(display_);
    std::optional<std::string> text;
    bool answered = false;
    eventually(
        [&] {
          XEvent event;
          while (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) {
            answered = true;
            if (event.xselection.property == None) return true;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, window_, property, 0, 1 << 20, True, AnyPropertyType,
                                   &type, &format, &items, &after, &data) == Success &&
                data) {
              text = std::string(reinterpret_cast<char*>(data), items);
              XFree(data);
            }
          }
          return answered;
        },
        30s);
    return text;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  Display* display_ = nullptr;
  Window window_ = 0;
  int pastes_ = 0;
};

class DictationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"pulseaudio", "pactl", "paplay", "espeak-ng"}) {
      auto found = find_program(name);
      ASSERT_TRUE(found) << name << " is not installed (scripts/setup installs it)";
      programs_[name] = *found;
    }
    std::string error;
    ASSERT_TRUE(desktop_.start(error)) << error;
    home_ = temp_ / "home";
    runtime_ = temp_ / "run";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ASSERT_TRUE(desktop_.start_keyring(error)) << error;
    ASSERT_NO_FATAL_FAILURE(start_pulse());
    ASSERT_EQ(provider_.start(), "");
  }

  // A PulseAudio daemon of this test with one null sink and a microphone made from the sink's
  // monitor (a monitor itself is no microphone), so what plays into the sink is what the
  // microphone hears.
  void start_pulse() {
    const fs::path dir = temp_ / "pulse";
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    const fs::path socket = dir / "native";
    pulse_env_ = {{"PULSE_SERVER", "unix:" + socket.string()}};
    pulse_ = std::make_unique<Process>(
        programs_["pulseaudio"],
        std::vector<std::string>{
            "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
            "--realtime=false", "--high-priority=false", "--log-target=stderr", "-L",
            "module-null-sink sink_name=testmic rate=48000 channels=2 format=s16le "
            "sink_properties=device.description=TestOutput",
            "-L",
            "module-remap-source source_name=testmic_in master=testmic.monitor "
            "source_properties=device.description=TestMic",
            "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
        std::map<std::string, std::string>{{"HOME", dir.string()},
                                           {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                           {"PULSE_RUNTIME_PATH", (dir / "runtime/pulse").string()},
                                           {"PULSE_STATE_PATH", (dir / "state").string()},
                                           {"DISPLAY", ""}},
        temp_.path());
    ASSERT_TRUE(eventually([&] { return run("pactl", {"info"}) == 0; }, 60s)) << pulse_->err();
    ASSERT_EQ(run("pactl", {"set-default-source", "testmic_in"}), 0);
  }

  // Runs one of the helper programs to its end against the private PulseAudio.
  std::optional<int> run(const std::string& name, std::vector<std::string> args) {
    Process process(programs_[name], std::move(args), pulse_env_, temp_.path());
    return process.wait(20s);
  }

  fs::path data_dir() const { return home_ / ".local/share/com.tallowmere.app"; }

  // A spoken phrase as a WAV file, and how long it plays.
  void speak_phrase() {
    phrase_ = temp_ / "phrase.wav";
    ASSERT_EQ(run("espeak-ng", {"-w", phrase_.string(), "Hello Mirvel, this is a dictation test."}),
              0);
    const std::string phrase_wav = read_file(phrase_);
    ASSERT_GT(phrase_wav.size(), 44u);
    // espeak-ng writes 16-bit mono: the data after the 44-byte header at its sample rate.
    phrase_length_ = std::chrono::milliseconds((phrase_wav.size() - 44) * 1000 / 2 /
                                               little_endian(phrase_wav, 24, 4));
    ASSERT_GT(phrase_length_, 1500ms);
    keys_ = temp_ / "keys";
    write_file(keys_, "");
  }

  // Holds the hotkey while the phrase plays into the microphone.
  void dictate_phrase() {
    const auto pressed = std::chrono::steady_clock::now();
    { std::ofstream(keys_, std::ios::app) << "down 161\n"; }
    ASSERT_EQ(run("paplay", {"--device=testmic", phrase_.string()}), 0);
    // The null sink hands its audio to the monitor in blocks, so the last of the phrase may
    // reach the microphone after the player has ended: the key stays down a moment longer.
    std::this_thread::sleep_until(pressed + phrase_length_ + 1s);
    { std::ofstream(keys_, std::ios::app) << "up 161\n"; }
  }

  // The environment of the program on the private desktop and sound server.
  std::map<std::string, std::string> program_env() const {
    std::map<std::string, std::string> env = pulse_env_;
    env["HOME"] = home_.string();
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["MIRVEL_OPENAI_API_BASE"] = provider_.base_url("/v1");
    env["MIRVEL_TEST_KEY_EVENTS"] = keys_.string();
    return env;
  }

  std::string log() const {
    fs::path path = data_dir() / "voice.log";
    return fs::exists(path) ? read_file(path) : std::string();
  }

  // A project made in voice.db by another writer: the tests' signal to the page's script.
  void add_project(const std::string& name) {
    auto store = open_store((data_dir() / "voice.db").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(create_project(*store, name, "#336699"));
  }

  // Whether the log says, within the time, that the local server runs on the engine.
  bool server_runs_on(const std::string& engine, std::chrono::seconds within) const {
    // The tiny model stands in for both models; the full one runs, as it does on Linux.
    const std::string line =
        "local: the server is running (" + engine + ", whisper-large-v3-turbo)";
    return eventually([&] { return log().find(line) != std::string::npos; }, within);
  }

  struct StoredEntry {
    std::string text, raw_text, app, window_title;
    bool inserted = false;
  };

  bool project_exists(const std::string& name) const {
    auto db = sqlite::Connection::open_read_only((data_dir() / "voice.db").string());
    if (!db) return false;
    auto select = db->prepare("SELECT count(*) FROM projects WHERE name = ?1");
    if (!select || !select->bind_text(1, name)) return false;
    auto row = select->step();
    return row && *row && select->get_int(0).value_or(0) == 1;
  }

  // The entries in voice.db, as another reader sees them.
  std::vector<StoredEntry> stored_entries() const {
    std::vector<StoredEntry> entries;
    auto db = sqlite::Connection::open_read_only((data_dir() / "voice.db").string());
    if (!db) return entries;
    auto select = db->prepare("SELECT text, raw_text, app, window_title, inserted FROM entries");
    if (!select) return entries;
    for (auto row = select->step(); row && *row; row = select->step()) {
      entries.push_back({select->get_text(0).value_or(""), select->get_text(1).value_or(""),
                         select->get_text(2).value_or(""), select->get_text(3).value_or(""),
                         select->get_bool(4).value_or(false)});
    }
    return entries;
  }

  TempDir temp_;
  Desktop desktop_;
  fs::path home_;
  fs::path runtime_;
  std::map<std::string, fs::path> programs_;
  std::map<std::string, std::string> pulse_env_;
  std::unique_ptr<Process> pulse_;
  fake::FakeProvider provider_;
  fs::path phrase_;
  std::chrono::milliseconds phrase_length_{0};
  fs::path keys_;
};

// The processes whose command line names the file (0 when there is none).
std::vector<pid_t> processes_using(const fs::path& file) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(file.string()) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(DictationEndToEnd, AHeldHotkeyDictatesIntoTheFocusedWindowAndStoresTheEntry) {
  auto keyring = platform::make_secret_service_store();
  ASSERT_EQ(keyring->write("tallowmere", "openai-api-key", "sk-test-e2e").status,
            platform::SecretStatus::Ok);
  Settings settings = default_settings();
  settings.editable_apps.push_back("mirvel_app_gui_tests");
  fs::create_directories(data_dir());
  ASSERT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));

  ASSERT_NO_FATAL_FAILURE(speak_phrase());

  fake::Reply transcript =
      fake::Reply::json(200, std::string(R"({"text":")") + kTranscript + R"("})");
  transcript.path = "/v1/audio/transcriptions";
  provider_.push_reply(transcript);

  PasteTarget target;
  std::string error;
  ASSERT_TRUE(target.open(error)) << error;

  std::map<std::string, std::string> env = program_env();
  // The main page listens for the announcement and says so by creating a project; once it
  // has heard it, it stays until the test has looked at the paste (the program ends when the
  // script answers, and the clipboard's text goes with it): the test adds a project then.
  env["MIRVEL_TEST_SCRIPT"] =
      "let heard;"
      "const announced = new Promise(resolve => { heard = resolve; });"
      "await mirvel.listen('entries-changed', () => heard());"
      "await mirvel.invoke('create_project', {name: 'e2e-listening', color: '#336699'});"
      "await announced;" +
      std::string(kUntilDone) + "return 'entries-changed';";
  Process mirvel(kProgram, {}, env, temp_.path());

  ASSERT_TRUE(eventually([&] { return log().find("hotkey: Right Shift") != std::string::npos; }))
      << mirvel.err() << log();
  ASSERT_TRUE(eventually([&] { return project_exists("e2e-listening"); })) << mirvel.err();

  ASSERT_NO_FATAL_FAILURE(dictate_phrase());

  ASSERT_TRUE(provider_.wait_for_requests(1, 20s)) << log();
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-e2e");
  const fake::FormPart* file = nullptr;
  for (const auto& part : requests[0].parts) {
    if (part.name == "file") file = &part;
  }
  ASSERT_NE(file, nullptr) << requests[0].multipart_error;
  const std::string& wav = file->data;
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(little_endian(wav, 20, 2), 1u);      // PCM
  EXPECT_EQ(little_endian(wav, 22, 2), 1u);      // mono
  EXPECT_EQ(little_endian(wav, 24, 4), 16000u);  // 16 kHz
  EXPECT_EQ(little_endian(wav, 34, 2), 16u);     // 16-bit samples
  // Over a second of audio (the microphone starts a moment after the press), and loud: the
  // phrase, not the silence of the sink before it.
  ASSERT_EQ(wav.substr(36, 4), "data");
  const std::uint32_t data_size = little_endian(wav, 40, 4);
  EXPECT_EQ(data_size, wav.size() - 44);
  EXPECT_GT(data_size, 16000u * 2u);
  int peak = 0;
  for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
    const auto sample = static_cast<std::int16_t>(little_endian(wav, at, 2));
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  EXPECT_GT(peak, 3000);

  // The focused window got the paste chord, and the clipboard then held the transcript.
  ASSERT_TRUE(eventually([&] { return target.paste_seen(); }, 15s)) << log();
  EXPECT_EQ(target.clipboard_text(), kTranscript);

  // The entry is stored right after the paste.
  std::vector<StoredEntry> entries;
  ASSERT_TRUE(eventually([&] { return !(entries = stored_entries()).empty(); }, 10s)) << log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, kTranscript);
  EXPECT_EQ(entries[0].raw_text, kTranscript);
  EXPECT_EQ(entries[0].app, "mirvel_app_gui_tests");
  EXPECT_EQ(entries[0].window_title, "paste target");
  EXPECT_TRUE(entries[0].inserted);
  EXPECT_EQ(target.pastes(), 1);

  ASSERT_NO_FATAL_FAILURE(add_project("e2e-done"));
  // The pages heard of the new entry; the program ends after the script has answered.
  EXPECT_EQ(mirvel.wait(20s), 0) << mirvel.err();
  EXPECT_THAT(mirvel.out(), HasSubstr("MIRVEL_TEST_RESULT "));
  EXPECT_THAT(mirvel.out(), HasSubstr("entries-changed"));
}

TEST_F(DictationEndToEnd, WithLocalTranscriptionTheRealServerTranscribesTheDictation) {
  ASSERT_TRUE(fs::is_regular_file(MIRVEL_WHISPER_SERVER)) << "whisper-server was not built";
  const fs::path model = temp_ / "tiny-model.bin";
  ASSERT_EQ(std::system(("'" MIRVEL_TINY_WHISPER_MODEL "' '" + model.string() + "'").c_str()), 0);
  // With a key Mirvel starts in the tray only: no window of its own takes the focus (this
  // desktop has no window manager to tell the test's window it lost it). The key is never
  // used: nothing goes to a provider.
  auto keyring = platform::make_secret_service_store();
  ASSERT_EQ(keyring->write("tallowmere", "openai-api-key", "sk-test-e2e").status,
            platform::SecretStatus::Ok);
  Settings settings = default_settings();
  settings.local_stt = true;
  settings.editable_apps.push_back("mirvel_app_gui_tests");
  fs::create_directories(data_dir());
  ASSERT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));
  ASSERT_NO_FATAL_FAILURE(speak_phrase());

  PasteTarget target;
  std::string error;
  ASSERT_TRUE(target.open(error)) << error;

  std::map<std::string, std::string> env = program_env();
  env["MIRVEL_TEST_LOCAL_MODEL"] = model.string();
  // The program stays until the test has looked at the paste (see above).
  env["MIRVEL_TEST_SCRIPT"] = std::string(kUntilDone) + "return 'done';";
  Process mirvel(kProgram, {}, env, temp_.path());

  ASSERT_TRUE(eventually([&] { return log().find("hotkey: Right Shift") != std::string::npos; }))
      << mirvel.err() << log();
  // At start the engine finds the model present and starts the real server on it.
  ASSERT_TRUE(server_runs_on("Cpu", 120s)) << log();
  ASSERT_EQ(processes_using(model).size(), 1u);

  ASSERT_NO_FATAL_FAILURE(dictate_phrase());

  constexpr const char* kHeard = "The tiny model heard you.";
  // The engine's threads are slow to meet on a busy machine: a wide bound. The entry is
  // stored right after the paste.
  std::vector<StoredEntry> entries;
  ASSERT_TRUE(eventually([&] { return !(entries = stored_entries()).empty(); }, 300s)) << log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, kHeard);
  EXPECT_EQ(entries[0].raw_text, kHeard);
  EXPECT_TRUE(entries[0].inserted);
  ASSERT_TRUE(eventually([&] { return target.paste_seen(); }, 15s)) << log();
  EXPECT_EQ(target.clipboard_text(), kHeard);
  // Nothing went to a cloud provider.
  EXPECT_TRUE(provider_.requests().empty());

  ASSERT_NO_FATAL_FAILURE(add_project("e2e-done"));
  EXPECT_EQ(mirvel.wait(30s), 0) << mirvel.err();
  // The server ended with the program.
  EXPECT_TRUE(eventually([&] { return processes_using(model).empty(); }, 10s));
}

// The program of the server process whose command line names the file.
fs::path server_program_using(const fs::path& file) {
  auto found = processes_using(file);
  if (found.size() != 1) return {};
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(found[0]) + "/exe", error);
}

// Mesa's software Vulkan device stands in for the graphics card (the tests' switch names it).
constexpr const char* kSoftwareCard = "llvmpipe";

TEST_F(DictationEndToEnd, WithLocalTranscriptionTheFirstStartOffersTheGraphicsCardAndUsesIt) {
  ASSERT_TRUE(fs::is_regular_file(MIRVEL_WHISPER_SERVER_GPU)) << "the Vulkan server was not built";
  const fs::path model = temp_ / "tiny-model.bin";
  ASSERT_EQ(std::system(("'" MIRVEL_TINY_WHISPER_MODEL "' '" + model.string() + "'").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(speak_phrase());

  std::map<std::string, std::string> env = program_env();
  env["MIRVEL_TEST_LOCAL_MODEL"] = model.string();
  env["MIRVEL_TEST_VULKAN_DEVICE"] = kSoftwareCard;
  // The page accepts the first-start question once it offers the card, then turns the card
  // off when the test says so (a project), and stays until the test is done.
  env["MIRVEL_TEST_SCRIPT"] =
      "const pause = () => new Promise(resolve => setTimeout(resolve, 50));"
      "const projects = async () => JSON.stringify(await mirvel.invoke('list_projects'));"
      "const dialog = document.getElementById('askDlg');"
      "const text = document.getElementById('askText');"
      "while (!(dialog.open && text.textContent.includes('llvmpipe'))) await pause();"
      "const offered = text.textContent;"
      "document.getElementById('askOk').click();"
      "await mirvel.invoke('create_project', {name: 'e2e-accepted', color: '#336699'});"
      "while (!(await projects()).includes('e2e-card-off')) await pause();"
      "const off = await mirvel.invoke('set_local_gpu', {on: false});" +
      std::string(kUntilDone) + "return {offered, engine: off.engine, card: off.card};";
  Process mirvel(kProgram, {}, env, temp_.path());

  ASSERT_TRUE(eventually([&] { return project_exists("e2e-accepted"); }, 120s))
      << mirvel.err() << log();
  EXPECT_THAT(log(), HasSubstr("graphics card: llvmpipe"));
  ASSERT_TRUE(server_runs_on("Vulkan", 300s)) << log();
  EXPECT_EQ(server_program_using(model), fs::path(MIRVEL_WHISPER_SERVER_GPU));

  ASSERT_NO_FATAL_FAILURE(dictate_phrase());
  std::vector<StoredEntry> entries;
  ASSERT_TRUE(eventually([&] { return !(entries = stored_entries()).empty(); }, 300s)) << log();
  EXPECT_EQ(entries[0].text, "The tiny model heard you.");
  EXPECT_TRUE(provider_.requests().empty());
  // The dictation went through the Vulkan backend on the software device.
  const std::string server_log = read_file(data_dir() / "whisper-server.log");
  EXPECT_THAT(server_log, HasSubstr("using Vulkan0 backend"));
  EXPECT_THAT(server_log, HasSubstr("ggml_vulkan: 0 = llvmpipe"));

  // Turned off, the processor's server takes over.
  ASSERT_NO_FATAL_FAILURE(add_project("e2e-card-off"));
  ASSERT_TRUE(server_runs_on("Cpu", 120s)) << log();
  EXPECT_TRUE(eventually(
      [&] { return server_program_using(model) == fs::path(MIRVEL_WHISPER_SERVER); }, 30s));
  ASSERT_NO_FATAL_FAILURE(add_project("e2e-done"));
  EXPECT_EQ(mirvel.wait(30s), 0) << mirvel.err();
  EXPECT_THAT(mirvel.out(), HasSubstr("This computer has a graphics card (llvmpipe"));
  EXPECT_THAT(mirvel.out(), HasSubstr(R"("engine":"cpu")"));
  EXPECT_TRUE(eventually([&] { return processes_using(model).empty(); }, 10s));
}

// The graphics card's server in the resources fails in either way a user meets: it ends at
// once, or it answers while running on the processor (here the processor's build stands in
// its place, as whisper.cpp's Vulkan build does when it finds no device it can use). Either
// way Mirvel logs why, stops it, and runs the processor's engine; the pages hear of the
// fall-back.
struct FallBackCase {
  const char* name;
  // The card's whisper-server: a shell script, or empty for a copy of the processor's build.
  const char* script;
  const char* why;
};

void PrintTo(const FallBackCase& c, std::ostream* out) {
  *out << c.name;
}

class GraphicsCardFallBack : public DictationEndToEnd,
                             public ::testing::WithParamInterface<FallBackCase> {};

TEST_P(GraphicsCardFallBack, WithLocalTranscriptionTheProcessorTakesOver) {
  const FallBackCase& c = GetParam();
  const fs::path model = temp_ / "tiny-model.bin";
  ASSERT_EQ(std::system(("'" MIRVEL_TINY_WHISPER_MODEL "' '" + model.string() + "'").c_str()), 0);
  const fs::path resources = temp_ / "resources";
  fs::create_directories(resources / "engine");
  fs::create_directories(resources / "engine-gpu");
  fs::create_symlink(MIRVEL_WHISPER_SERVER, resources / "engine" / "whisper-server");
  const fs::path card_server = resources / "engine-gpu" / "whisper-server";
  if (*c.script != 0) {
    write_file(card_server, c.script);
    fs::permissions(card_server, fs::perms::owner_all);
  } else {
    // The whole folder: the portable build loads its processor libraries from beside it.
    fs::copy(fs::path(MIRVEL_WHISPER_SERVER).parent_path(), resources / "engine-gpu",
             fs::copy_options::recursive);
  }
  Settings settings = default_settings();
  settings.local_stt = true;
  fs::create_directories(data_dir());
  ASSERT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));

  std::map<std::string, std::string> env = program_env();
  env["MIRVEL_TEST_LOCAL_MODEL"] = model.string();
  env["MIRVEL_TEST_VULKAN_DEVICE"] = kSoftwareCard;
  env["MIRVEL_RESOURCES_DIR"] = resources.string();
  env["MIRVEL_TEST_SCRIPT"] = std::string(kUntilDone) + "return await mirvel.invoke('local_info');";
  Process mirvel(kProgram, {}, env, temp_.path());

  ASSERT_TRUE(server_runs_on("Cpu", 120s)) << mirvel.err() << log();
  EXPECT_THAT(log(), HasSubstr("local: the graphics card engine did not start, using the "
                               "processor: Local transcription did not start: " +
                               std::string(c.why)));
  // The stored default names the smaller model; the full one is what runs.
  EXPECT_THAT(log(), HasSubstr("local transcription: on, model: whisper-large-v3-turbo, "
                               "graphics card: llvmpipe"));
  EXPECT_THAT(log(), Not(HasSubstr("(Vulkan,")));
  // Only the processor's server is left running.
  EXPECT_EQ(processes_using(model).size(), 1u);
  EXPECT_EQ(server_program_using(model), fs::path(MIRVEL_WHISPER_SERVER));
  ASSERT_NO_FATAL_FAILURE(add_project("e2e-done"));
  EXPECT_EQ(mirvel.wait(30s), 0) << mirvel.err();
  // The pages see the processor in use after a fall-back, the card still named, and no
  // start error.
  EXPECT_THAT(mirvel.out(), HasSubstr(R"("engine":"cpu")"));
  EXPECT_THAT(mirvel.out(), HasSubstr(R"("card":"llvmpipe)"));
  EXPECT_THAT(mirvel.out(), HasSubstr(R"("start_error":null)"));
  EXPECT_THAT(mirvel.out(), HasSubstr(R"("cpu_fallback":true)"));
}

INSTANTIATE_TEST_SUITE_P(
    CardServer, GraphicsCardFallBack,
    ::testing::Values(FallBackCase{"EndsAtOnce",
                                   "#!/bin/sh\necho 'ggml_vulkan: no usable device' >&2\nexit 1\n",
                                   "it exited with exit code: 1: ggml_vulkan: no usable device"},
                      FallBackCase{"RunsOnTheProcessor", "",
                                   "it did not confirm that it uses the graphics card: "
                                   "whisper_backend_init_gpu: no GPU found"}),
    [](const ::testing::TestParamInfo<FallBackCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace mirvel::test
