// How long Mirvel itself takes around one dictation, with the provider answering at once:
//   - from the call of the dictation task (the key release) to the first byte of the
//     transcription request on the wire;
//   - from the last byte of the reply on the wire to the paste chord, without the fixed
//     waits of the paste (those are printed apart).
// The wire is watched by a small relay between Mirvel and the fake provider that notes
// when bytes pass. Recordings are tones of 5, 30 and 120 seconds at 48 kHz, and one of
// 30 seconds at 16 kHz (no conversion).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_state.h"
#include "app/dictation/dictation_task.h"
#include "app/dictation/pipeline.h"
#include "core/audio/resample.h"
#include "core/audio/wav.h"
#include "core/i18n.h"
#include "core/runtime/runtime.h"
#include "core/settings.h"
#include "core/store/store.h"
#include "core/stt/transcriber.h"
#include "fake_provider.h"
#include "platform/fake/desktop/fake_desktop.h"
#include "shell/fake_shell.h"

namespace {

using namespace mirvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes a copy and sorts it. With an even count it averages the two middle values: {3, 1, 4, 2}
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A TCP relay on 127.0.0.1 in front of the fake provider that notes the time of the first
// byte of each request and of the last byte of each reply it passes on.
class WireWatch {
 public:
  // Binds to port 0 on loopback and reads back the port the system chose. The accept thread is
  // detached and runs until the process ends, so the object must live as long as the process.
  explicit WireWatch(std::uint16_t upstream) : upstream_(upstream) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      std::perror("relay");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }

  std::uint16_t port() const { return port_; }

  // Called before each run, so the two lists hold only that run's times.
  void clear() {
    std::lock_guard lock(mutex_);
    request_starts_.clear();
    reply_ends_.clear();
  }
  // Returns copies taken under the lock, because relay threads keep appending.
  std::vector<Clock::time_point> request_starts() {
    std::lock_guard lock(mutex_);
    return request_starts_;
  }
  std::vector<Clock::time_point> reply_ends() {
    std::lock_guard lock(mutex_);
    return reply_ends_;
  }

 private:
  // Serves each accepted connection on a detached thread of its own; a failed accept is simply
  // retried.
  void accept_loop() {
    for (;;) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([this, client] { relay(client); }).detach();
    }
  }

  // Opens its own upstream connection for each client connection. TCP_NODELAY on both sockets
  // keeps small writes from being held back, so the noted times follow the bytes.
  void relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(upstream_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buffer(1 << 16);
    // The first client chunk after a reply (or at the start) marks a request start. Every chunk
    // from the server marks a reply end, so for each reply the last mark is its last byte.
    bool new_request = true;
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // Waits with no timeout; the loop ends only on an error or when either side closes.
      if (::poll(fds, 2, -1) < 0) break;
      if (fds[0].revents) {
        ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (new_request) {
          std::lock_guard lock(mutex_);
          request_starts_.push_back(Clock::now());
          new_request = false;
        }
        if (!send_all(server, buffer.data(), static_cast<std::size_t>(n))) break;
      }
      if (fds[1].revents) {
        ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (!send_all(client, buffer.data(), static_cast<std::size_t>(n))) break;
        // Noted after the chunk has been passed on to the client, so it is the time that byte left
        // the relay.
        std::lock_guard lock(mutex_);
        reply_ends_.push_back(Clock::now());
        new_request = true;
      }
    }
    ::close(client);
    ::close(server);
  }

  // Repeats the send until all bytes are out. MSG_NOSIGNAL turns a closed peer into a returned
  // error instead of SIGPIPE.
  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::uint16_t upstream_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Clock::time_point> request_starts_;
  std::vector<Clock::time_point> reply_ends_;
};

// Notes when the paste chord goes out.
class TimedInjector : public platform::KeyInjector {
 public:
  // Overwrites the time on every chord, so after a run it holds the time of the last one.
  platform::IoResult<unsigned> send_key_chord(std::uint32_t, std::uint32_t, bool) override {
    sent = Clock::now();
    return 4u;
  }
  Clock::time_point sent;
};

// Every display call returns at once and wait does not wait, so the pill adds no time to the
// figures.
class QuietPill : public app::Pill {
 public:
  void show_for_recording() override {}
  void set_state(std::string_view, std::string_view) override {}
  void show_briefly(std::string_view, std::string_view, std::chrono::milliseconds) override {}
  void hide() override {}
  std::uint64_t showing() override { return 0; }
  void hide_if_still(std::uint64_t) override {}
  void send_level(float) override {}
  bool show_saved_picker(std::int64_t, std::optional<std::int64_t>, bool) override { return true; }
  void wait(std::chrono::milliseconds) override {}
};

// A 440 Hz sine at amplitude 0.2 with seconds × rate samples; 5 s at 48000 Hz gives 240000
// samples.
audio::Recording tone(double seconds, std::uint32_t rate) {
  audio::Recording r;
  r.sample_rate = rate;
  r.samples.resize(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < r.samples.size(); ++i) {
    r.samples[i] = 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / rate));
  }
  return r;
}

template <class F>
double median_ms(int runs, F&& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(ms_between(start, Clock::now()));
  }
  return median(times);
}

}  // namespace

int main() {
  fake::FakeProvider provider;
  if (std::string error = provider.start(); !error.empty()) {
    std::fprintf(stderr, "fake provider: %s\n", error.c_str());
    return 1;
  }
  WireWatch wire(provider.port());
  // The address points at the relay, not at the provider, so every byte to and from the provider
  // passes the watch. It is set before the app ever builds a transcriber.
  const std::string base = "http://127.0.0.1:" + std::to_string(wire.port()) + "/v1";
  ::setenv("MIRVEL_OPENAI_API_BASE", base.c_str(), 1);

  // mkdtemp replaces the X's in place, so pattern then names the created folder.
  char pattern[] = "/tmp/mirvel-pipeline-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path data_dir = pattern;

  platform::fake::FakeShell shell;
  runtime::Runtime runtime;
  auto app = std::make_shared<app::App>(shell, runtime);
  auto store = open_store((data_dir / "voice.db").string());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().chain_text().c_str());
    return 1;
  }
  // Local transcription is off, so each run sends a request over the wire. Cleanup, prompt and
  // language are cleared, so only the transcription request is made.
  Settings settings = default_settings();
  settings.local_stt = false;
  settings.cleanup = false;
  settings.prompt = "";
  settings.language = "";
  auto state = std::make_shared<app::AppState>(
      std::move(*store), settings, data_dir,
      app::ApiKeyCache::Map{{Provider::OpenAI, "sk-bench-0123456789"}});
  auto foreground = std::make_shared<platform::FakeForeground>();
  // The same value as target.hwnd below.
  foreground->front = 0x42;
  auto injector = std::make_shared<TimedInjector>();
  state->foreground = foreground;
  state->clipboard = std::make_shared<platform::FakeClipboard>();
  state->key_injector = injector;
  app->manage(state);

  focus::FocusTarget target;
  target.exe = "gedit";
  target.title = "notes";
  target.hwnd = 0x42;
  target.kind = focus::TargetKind::Text;

  std::mutex waits_mutex;
  std::map<std::int64_t, int> fixed_waits;
  app::PipelineHooks hooks;
  // Counts each requested paste wait by its length and returns at once, which keeps the fixed
  // waits out of the reply-to-paste figure; they are printed apart at the end.
  hooks.insertion_sleep = [&](std::chrono::milliseconds ms) {
    std::lock_guard lock(waits_mutex);
    ++fixed_waits[ms.count()];
  };
  // Never runs the function it is given.
  hooks.insertion_spawn = [](std::function<void()>) {};
  auto pill = std::make_shared<QuietPill>();

  // The log goes to standard error; the figures to standard output.
  std::printf("Mirvel's own time around one dictation (medians; provider answers at once)\n");
  std::printf("%8s %7s %6s %22s %22s %14s\n", "audio", "rate", "runs", "release->request (ms)",
              "reply->paste (ms)", "whole (ms)");
  struct Size {
    double seconds;
    int runs;
    std::uint32_t rate;
  };
  // 48 kHz is the usual microphone rate; 16 kHz needs no conversion and shows the rest.
  for (Size size :
       {Size{5, 21, 48000}, Size{30, 15, 48000}, Size{120, 7, 48000}, Size{30, 15, 16000}}) {
    const audio::Recording recording = tone(size.seconds, size.rate);
    std::vector<double> to_request, to_paste, whole;
    // One more run than counted, because the first is dropped.
    for (int i = 0; i < size.runs + 1; ++i) {
      wire.clear();
      auto released = Clock::now();
      app::dictation_task(app, state, pill, recording, target, 0, hooks);
      auto done = Clock::now();
      auto starts = wire.request_starts();
      auto ends = wire.reply_ends();
      if (starts.empty() || ends.empty()) {
        std::fprintf(stderr, "no request was seen\n");
        return 1;
      }
      if (i == 0) continue;  // the first run opens the connection and warms the caches
      to_request.push_back(ms_between(released, starts.front()));
      // From the last reply byte the relay passed on to the time of the last chord of the run.
      to_paste.push_back(ms_between(ends.back(), injector->sent));
      whole.push_back(ms_between(released, done));
    }
    std::printf("%7.0fs %7u %6d %22.2f %22.2f %14.2f\n", size.seconds, size.rate, size.runs,
                median(to_request), median(to_paste), median(whole));
  }

  std::printf("\nFixed waits of the paste, not counted above:");
  for (auto [ms, count] : fixed_waits)
    std::printf(" %lld ms (x%d)", static_cast<long long>(ms), count);
  std::printf("\n\nParts of release->request (median ms):\n");
  // Times building both transcribers, one of the parts before the request goes out.
  double clients = median_ms(7, [&] {
    (void)stt::make_transcriber(Provider::OpenAI, "sk-bench", "gpt-4o-mini-transcribe", base);
    (void)stt::make_guard_transcriber(Provider::OpenAI, "sk-bench", "gpt-4o-mini-transcribe");
  });
  std::printf("building the two transcribers: %.2f\n", clients);
  std::printf("%8s %12s %12s %14s\n", "audio", "resample", "encode WAV", "save WAV copy");
  // Only 48 kHz recordings here, because 16 kHz needs no resampling. Each step works on the
  // previous step's output.
  for (double seconds : {5.0, 30.0, 120.0}) {
    const audio::Recording recording = tone(seconds, 48000);
    std::vector<float> converted;
    double resample = median_ms(
        7, [&] { converted = audio::resample_to_16k(recording.samples, recording.sample_rate); });
    std::string wav;
    double encode = median_ms(7, [&] { wav = *audio::encode_wav(converted); });
    double save = median_ms(7, [&] { (void)app::save_recording(data_dir, wav); });
    std::printf("%7.0fs %12.2f %12.2f %14.2f\n", seconds, resample, encode, save);
  }

  // The runtime is shut down before the provider stops, then the temporary folder is removed, with
  // errors ignored.
  runtime.shutdown();
  provider.stop();
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  return 0;
}
