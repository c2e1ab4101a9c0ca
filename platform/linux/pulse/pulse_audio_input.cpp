/*
 * Lists a PulseAudio server's microphones, picks the default one, reads a source's format and
 * opens capture streams, each through a Session of its own. Session owns a threaded main loop and
 * its context; connect returns with the loop's lock held, and the caller then runs its queries
 * through finish or wait and unlocks before the Session is destroyed. Callbacks run on the loop
 * thread and wake the waiting caller through signal, while a one-shot timer bounds each wait.
 * PulseStream keeps its Session for its whole life, and its read and state callbacks hand frames
 * and failures to the StreamCallbacks it was given.
 */
#include "pulse_audio_input.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>

namespace mirvel::platform {

namespace {

// Every wait for the server is bounded: a hung server must not hang the engine.
constexpr pa_usec_t kAnswerTime = 5 * PA_USEC_PER_SEC;

// A connection to the server on a thread of its own (PulseAudio's threaded main loop).
// Everything that touches the context or a stream holds the loop's lock.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Teardown order matters: the time event and context are freed under the lock so the loop thread
  // cannot touch them meanwhile, and the state callback is cleared first so disconnecting does not
  // call back into this Session. The lock is released before stopping because stopping joins the
  // loop thread, which itself needs the lock.
  ~Session() {
    // A Session whose connect never created a loop has nothing to release.
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (timer_) api()->time_free(timer_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Connects; on success the lock is held by the caller until it calls unlock().
  IoResult<void> connect(const std::string& server) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return io_error("could not create the PulseAudio main loop");
    context_ = pa_context_new(api(), "Mirvel");
    if (!context_) return io_error("could not create a PulseAudio context");
    pa_context_set_state_callback(context_, &Session::on_context_state, this);
    // An empty server string passes null, so PulseAudio picks the session's default server;
    // NOAUTOSPAWN means no server is started when none is running.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return io_error(pa_strerror(pa_context_errno(context_)));
    }
    // The lock is taken before the thread starts so the state callback cannot signal before wait
    // is listening; pa_threaded_mainloop_wait drops the lock while blocked and takes it back on
    // waking.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return io_error("could not start the PulseAudio main loop");
    }
    // Stops at READY or at any terminal state (FAILED, TERMINATED); the check below tells the two
    // apart, and on a time-out the reason is fixed text because the context holds no error yet.
    const bool ready = wait([&] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      const std::string why =
          ready ? pa_strerror(pa_context_errno(context_)) : "the sound server did not answer";
      pa_threaded_mainloop_unlock(loop_);
      return io_error(why);
    }
    return {};
  }

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // Waits (lock held) until `done` or the answer time has passed; false on time-out.
  bool wait(const std::function<bool()>& done) {
    timed_out_ = false;
    if (timer_) api()->time_free(timer_);
    timeval tv;
    // pa_gettimeofday fills tv and returns it, and pa_timeval_add moves it forward in place,
    // giving an absolute deadline 5 000 000 µs from now.
    pa_timeval_add(pa_gettimeofday(&tv), kAnswerTime);
    timer_ = api()->time_new(api(), &tv, &Session::on_timer, this);
    while (!done()) {
      if (timed_out_) return false;
      pa_threaded_mainloop_wait(loop_);
    }
    return true;
  }

  // Runs an operation to its end (lock held).
  bool finish(pa_operation* op) {
    // A null operation means the request was never sent and counts as failure. On a time-out the
    // operation is cancelled so its callback does not run later with a pointer to a query on the
    // caller's stack; the reference is dropped either way.
    if (!op) return false;
    const bool ok = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // Wakes the threads blocked in pa_threaded_mainloop_wait; the 0 means the loop thread does not
  // wait for the woken thread to accept.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  static void on_context_state(pa_context*, void* self) { static_cast<Session*>(self)->signal(); }
  // Runs on the loop thread with the lock held; the event is freed here and timer_ cleared so that
  // neither wait nor the destructor frees it a second time.
  static void on_timer(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
    auto* s = static_cast<Session*>(self);
    s->timed_out_ = true;
    api->time_free(e);
    s->timer_ = nullptr;
    s->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool timed_out_ = false;
};

// A null source name becomes an empty id; an empty or missing description leaves name as
// InputDevice was constructed.
InputDevice device_of(const pa_source_info* info) {
  InputDevice d;
  d.id = info->name ? info->name : "";
  if (info->description && *info->description) d.name = info->description;
  return d;
}

// A source that records what an output plays ("Monitor of ..."): not a microphone.
bool is_monitor(const pa_source_info* info) {
  return info->monitor_of_sink != PA_INVALID_INDEX;
}

// Filled by on_one_source for a query by name; spec stays empty when the server has no source of
// that name, which is how callers detect a missing source.
struct SourceQuery {
  Session* session = nullptr;
  std::optional<InputDevice> device;
  std::optional<pa_sample_spec> spec;
  bool monitor = false;
};

// Called once per matching source and once more with eol nonzero (1 at the end, negative on
// error); only that last call signals, so finish stops waiting after all data has arrived.
void on_one_source(pa_context*, const pa_source_info* info, int eol, void* ud) {
  auto* q = static_cast<SourceQuery*>(ud);
  if (eol == 0 && info) {
    q->device = device_of(info);
    q->spec = info->sample_spec;
    q->monitor = is_monitor(info);
  }
  if (eol != 0) q->session->signal();
}

// The microphones (sources that are not monitors) in the server's order (lock held).
bool list_microphones(Session& session, std::vector<InputDevice>& devices) {
  // The captureless lambda converts to the C callback type; its context travels in List, which
  // lives on this stack frame until finish has returned or cancelled the operation.
  struct List {
    Session* session;
    std::vector<InputDevice>* devices;
  } list{&session, &devices};
  return session.finish(pa_context_get_source_info_list(
      session.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* ud) {
        auto* l = static_cast<List*>(ud);
        if (eol == 0 && info && !is_monitor(info)) l->devices->push_back(device_of(info));
        if (eol != 0) l->session->signal();
      },
      &list));
}

SampleFormat format_of(pa_sample_format_t f) {
  // Only native-endian formats are recognised; U8 also lands on F32 here even though pulse_format
  // accepts it.
  switch (f) {
    case PA_SAMPLE_S16NE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32NE:
      return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32NE:
      return SampleFormat::F32;
    default:
      return SampleFormat::F32;  // anything else is converted by the server
  }
}

// Any SampleFormat not listed gives nullopt, which open_input_stream reports as a format the
// server does not take.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return std::nullopt;
  }
}

// opened_ keeps states passed through during open from being reported as failures (open returns
// those itself), and failed_ limits the report to one.
class PulseStream : public InputStream {
 public:
  PulseStream(StreamCallbacks callbacks, std::size_t frame_bytes)
      : callbacks_(std::move(callbacks)), frame_bytes_(frame_bytes) {}

  // Both callbacks are cleared under the lock before disconnecting, so the loop thread cannot call
  // on_read or on_state for a stream being freed.
  ~PulseStream() override {
    session_.lock();
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    session_.unlock();
    // Session's destructor stops the loop thread: no callback runs after this.
  }

  IoResult<void> open(const std::string& server, const std::string& source,
                      const pa_sample_spec& spec) {
    // On every later path the lock is released before returning; connect's own failures leave it
    // unheld.
    if (auto connected = session_.connect(server); !connected) return connected;
    // From here on the loop's lock is held.
    stream_ = pa_stream_new(session_.context(), "Mirvel microphone", &spec, nullptr);
    if (!stream_) {
      const std::string why = session_.last_error();
      session_.unlock();
      return io_error(why);
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // Buffers of about 20 ms keep the level display lively; the server's default would
    // deliver a buffer every two seconds.
    pa_buffer_attr attr;
    // (uint32_t)-1 lets the server choose; only fragsize is set. For 48 kHz stereo float, 20 ms is
    // 960 frames of 8 bytes, so 7680 bytes per fragment.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    // DONT_MOVE keeps the stream on the chosen source, so that source's removal ends the stream
    // rather than moving it; ADJUST_LATENCY makes the server size the source's latency to
    // fragsize.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      const std::string why = session_.last_error();
      session_.unlock();
      return io_error(why);
    }
    const bool settled = session_.wait([&] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    // opened_ is set only after the wait, so on_state stays silent about failures during open; the
    // error text is read while the lock still covers the context.
    const bool ready = settled && pa_stream_get_state(stream_) == PA_STREAM_READY;
    const std::string why = settled ? session_.last_error() : "the sound server did not answer";
    opened_ = ready;
    session_.unlock();
    if (!ready) return io_error(why);
    return {};
  }

 private:
  // Signals first so an open in progress wakes; after that only the first FAILED or TERMINATED
  // state of an opened stream is reported.
  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    me->session_.signal();
    if (!me->opened_ || me->failed_) return;
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    me->failed_ = true;
    const int error = pa_context_errno(pa_stream_get_context(s));
    StreamFailure failure;
    // A source that was removed kills the streams that may not move away from it.
    if (error == PA_ERR_KILLED || error == PA_ERR_NOENTITY) {
      failure.kind = StreamFailure::Kind::DeviceNotAvailable;
    } else {
      failure.kind = StreamFailure::Kind::BackendSpecific;
      failure.description = pa_strerror(error);
    }
    if (me->callbacks_.on_error) me->callbacks_.on_error(failure);
  }

  // Drains everything readable in one call. The frame count is bytes over frame_bytes_, e.g. 7680
  // bytes of stereo float give 960 frames. A peek error or a zero length ends the call.
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data for a stretch) is skipped; it must still be dropped.
      if (data && me->callbacks_.on_data) me->callbacks_.on_data(data, bytes / me->frame_bytes_);
      pa_stream_drop(s);
    }
  }

  Session session_;
  pa_stream* stream_ = nullptr;
  StreamCallbacks callbacks_;
  std::size_t frame_bytes_;
  bool opened_ = false;
  bool failed_ = false;
};

}  // namespace

PulseAudioInput::PulseAudioInput(std::string server) : server_(std::move(server)) {}

// Each call opens and closes its own connection; the error text is read before unlocking because
// it comes from the context.
IoResult<std::vector<InputDevice>> PulseAudioInput::input_devices() {
  Session session;
  if (auto connected = session.connect(server_); !connected) return io_error(connected.error());
  std::vector<InputDevice> devices;
  const bool ok = list_microphones(session, devices);
  const std::string why = ok ? "" : session.last_error();
  session.unlock();
  if (!ok) return io_error(why);
  return devices;
}

// Up to three round trips: server info for the default source's name, that source's info, and the
// microphone list when the default is missing or a monitor. An empty default name skips the second
// query, leaving query.device empty so the list is used.
IoResult<std::optional<InputDevice>> PulseAudioInput::default_input_device() {
  Session session;
  if (auto connected = session.connect(server_); !connected) return io_error(connected.error());
  struct Server {
    Session* session;
    std::string source;
  } server{&session, {}};
  bool ok = session.finish(pa_context_get_server_info(
      session.context(),
      [](pa_context*, const pa_server_info* info, void* ud) {
        // The server-info callback is called once, so it signals unconditionally.
        auto* s = static_cast<Server*>(ud);
        if (info && info->default_source_name) s->source = info->default_source_name;
        s->session->signal();
      },
      &server));
  SourceQuery query{&session, {}, {}};
  if (ok && !server.source.empty()) {
    ok = session.finish(pa_context_get_source_info_by_name(session.context(), server.source.c_str(),
                                                           &on_one_source, &query));
  }
  // Without a microphone the server makes a monitor its default source; the default is
  // then the first microphone, if any.
  if (ok && (!query.device || query.monitor)) {
    query.device.reset();
    std::vector<InputDevice> microphones;
    ok = list_microphones(session, microphones);
    if (ok && !microphones.empty()) query.device = std::move(microphones.front());
  }
  const std::string why = ok ? "" : session.last_error();
  session.unlock();
  if (!ok) return io_error(why);
  return query.device;
}

// A source missing from the server ends the query with ok true but spec empty, which yields the
// "has no source" error instead of the context's error.
IoResult<InputConfig> PulseAudioInput::default_input_config(const InputDevice& device) {
  Session session;
  if (auto connected = session.connect(server_); !connected) return io_error(connected.error());
  SourceQuery query{&session, {}, {}};
  const bool ok = session.finish(pa_context_get_source_info_by_name(
      session.context(), device.id.c_str(), &on_one_source, &query));
  const std::string why = ok ? "" : session.last_error();
  session.unlock();
  if (!ok || !query.spec) {
    return io_error(ok ? "the sound server has no source " + device.id : why);
  }
  InputConfig config;
  config.sample_rate = query.spec->rate;
  config.channels = query.spec->channels;
  config.format = format_of(query.spec->format);
  return config;
}

// The spec is checked before any connection is made; pa_sample_spec_valid rejects, for example, a
// rate or channel count of 0. The frame size handed to the stream is bytes per sample times
// channels, e.g. 4 × 2 = 8 for stereo F32.
IoResult<std::unique_ptr<InputStream>> PulseAudioInput::open_input_stream(
    const InputDevice& device, const InputConfig& config, StreamCallbacks callbacks) {
  const auto format = pulse_format(config.format);
  if (!format) return io_error("the sound server does not take that sample format");
  pa_sample_spec spec;
  spec.format = *format;
  spec.rate = config.sample_rate;
  spec.channels = static_cast<std::uint8_t>(config.channels);
  if (!pa_sample_spec_valid(&spec)) return io_error("the device's sample format is invalid");
  auto stream = std::make_unique<PulseStream>(std::move(callbacks), pa_frame_size(&spec));
  if (auto opened = stream->open(server_, device.id, spec); !opened) {
    return io_error(opened.error());
  }
  return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace mirvel::platform
