#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "x11_common.h"
#include "x11_desktop.h"

namespace mirvel::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeDeleter>;

// Texts larger than this go in pieces (the ICCCM INCR protocol).
constexpr std::size_t kChunk = 64 * 1024;
// The most text read from another program's selection.
constexpr std::size_t kMaxRead = 64u << 20;
// How long another program may take to answer, per step.
constexpr auto kAnswerTime = 1000ms;
// An unfinished piecewise transfer to a reader that stopped asking is dropped.
constexpr auto kTransferIdle = 10s;
// How long a caller waits for the clipboard thread before calling it busy.
constexpr auto kTaskTime = 5s;
// How long the clipboard manager may take to save Mirvel's clipboard at exit.
constexpr auto kSaveTime = 3s;

constexpr const char* kBusy = "clipboard is busy";

int index_of(Selection s) {
  return s == Selection::Clipboard ? 0 : 1;
}

}  // namespace

struct X11Clipboard::State {
  std::string startup_error;
  std::optional<x11::Connection> conn;
  xcb_window_t window = 0;
  std::uint8_t xfixes_event = 0;

  xcb_atom_t selection_atom[2] = {0, 0};  // CLIPBOARD, PRIMARY
  xcb_atom_t targets = 0, timestamp = 0, utf8 = 0, text = 0, text_plain_utf8 = 0, incr = 0,
             password_hint = 0, transfer_property = 0, time_property = 0, atom_type = 0,
             integer_type = 0, clipboard_manager = 0, save_targets = 0, save_property = 0;

  struct Owned {
    std::string text;
    bool private_text = false;
    xcb_timestamp_t since = 0;
  };
  std::optional<Owned> owned[2];  // clipboard thread only
  std::atomic<std::uint64_t> sequence[2] = {0, 0};

  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::string data;
    std::size_t offset = 0;
    bool done = false;
    Clock::time_point last;
  };
  std::vector<Transfer> transfers;

  std::thread thread;
  int wake_pipe[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::mutex task_mutex;
  std::deque<std::function<void()>> tasks;

  xcb_connection_t* c() const { return conn->get(); }

  // --- Event handling -------------------------------------------------------------------

  int selection_index(xcb_atom_t atom) const {
    if (atom == selection_atom[0]) return 0;
    if (atom == selection_atom[1]) return 1;
    return -1;
  }

  void handle(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
    } else if (type == XCB_SELECTION_CLEAR) {
      auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(event);
      if (int i = selection_index(e->selection); i >= 0) owned[i].reset();
    } else if (type == XCB_PROPERTY_NOTIFY) {
      continue_transfer(*reinterpret_cast<xcb_property_notify_event_t*>(event));
    } else if (xfixes_event != 0 && type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
      const int i = selection_index(e->selection);
      // Mirvel's own changes were counted when it made them.
      if (i >= 0 && e->owner != window) {
        sequence[i].fetch_add(1);
        owned[i].reset();
      }
    }
    // Errors of unchecked requests (a reader window that vanished) need nothing.
  }

  // Processes events until `match` takes one or the deadline passes.
  bool wait_for(const std::function<bool(xcb_generic_event_t*)>& match,
                Clock::time_point deadline) {
    const int fd = xcb_get_file_descriptor(c());
    while (true) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
        EventPtr event(raw);
        if (match(event.get())) return true;
        handle(event.get());
      }
      if (conn->broken()) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // --- Serving Mirvel's selections --------------------------------------------------------

  void notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = property;
    xcb_send_event(c(), 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  void send_data(const xcb_selection_request_event_t& r, xcb_atom_t property, xcb_atom_t type,
                 const std::string& data) {
    if (data.size() <= kChunk) {
      xcb_change_property(c(), XCB_PROP_MODE_REPLACE, r.requestor, property, type, 8,
                          static_cast<std::uint32_t>(data.size()), data.data());
      notify(r, property);
      return;
    }
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c(), r.requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(data.size());
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, r.requestor, property, incr, 32, 1, &size);
    transfers.push_back({r.requestor, property, type, data, 0, false, Clock::now()});
    notify(r, property);
  }

  void continue_transfer(const xcb_property_notify_event_t& e) {
    if (e.state != XCB_PROPERTY_DELETE) return;
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != e.window || it->property != e.atom) continue;
      // The reader took the last piece: the empty piece that follows ends the transfer.
      const std::size_t n = std::min(kChunk, it->data.size() - it->offset);
      xcb_change_property(c(), XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                          static_cast<std::uint32_t>(n), it->data.data() + it->offset);
      it->offset += n;
      it->last = Clock::now();
      if (n == 0) {
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(c(), it->requestor, XCB_CW_EVENT_MASK, &none);
        transfers.erase(it);
      }
      xcb_flush(c());
      return;
    }
  }

  void expire_transfers() {
    const auto now = Clock::now();
    std::erase_if(transfers, [&](const Transfer& t) { return now - t.last > kTransferIdle; });
  }

  void serve(const xcb_selection_request_event_t& r) {
    // Old clients name no property: the target is used as the property then.
    const xcb_atom_t property = r.property != XCB_NONE ? r.property : r.target;
    const int i = selection_index(r.selection);
    const Owned* mine = i >= 0 && owned[i] ? &*owned[i] : nullptr;
    if (!mine || (r.time != XCB_CURRENT_TIME && r.time < mine->since)) {
      notify(r, XCB_NONE);
    } else if (r.target == targets) {
      std::vector<xcb_atom_t> list{targets,         timestamp,       utf8,
                                   text_plain_utf8, XCB_ATOM_STRING, text};
      if (mine->private_text) list.push_back(password_hint);
      xcb_change_property(c(), XCB_PROP_MODE_REPLACE, r.requestor, property, atom_type, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      notify(r, property);
    } else if (r.target == timestamp) {
      xcb_change_property(c(), XCB_PROP_MODE_REPLACE, r.requestor, property, integer_type, 32, 1,
                          &mine->since);
      notify(r, property);
    } else if (r.target == utf8 || r.target == text_plain_utf8 || r.target == text) {
      send_data(r, property, utf8, mine->text);
    } else if (r.target == XCB_ATOM_STRING) {
      if (auto latin1 = x11::utf8_to_latin1(mine->text)) {
        send_data(r, property, XCB_ATOM_STRING, *latin1);
      } else {
        notify(r, XCB_NONE);
      }
    } else if (r.target == password_hint && mine->private_text) {
      // The convention of KDE's clipboard and others: "secret" means "do not keep".
      send_data(r, property, password_hint, "secret");
    } else {
      notify(r, XCB_NONE);
    }
    xcb_flush(c());
  }

  // --- Operations (clipboard thread) --------------------------------------------------------

  std::optional<xcb_timestamp_t> server_time() {
    // A zero-length append changes nothing but yields a PropertyNotify with the time.
    xcb_change_property(c(), XCB_PROP_MODE_APPEND, window, time_property, XCB_ATOM_STRING, 8, 0,
                        "");
    xcb_flush(c());
    std::optional<xcb_timestamp_t> time;
    wait_for(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          if (p->window != window || p->atom != time_property) return false;
          time = p->time;
          return true;
        },
        Clock::now() + kAnswerTime);
    return time;
  }

  IoResult<void> set_text(int i, const std::string& value, bool private_text) {
    auto time = server_time();
    if (!time) return io_error(kBusy);
    xcb_set_selection_owner(c(), window, selection_atom[i], *time);
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        c(), xcb_get_selection_owner(c(), selection_atom[i]), nullptr));
    if (!owner || owner->owner != window) return io_error(kBusy);
    owned[i] = Owned{value, private_text, *time};
    sequence[i].fetch_add(1);
    return {};
  }

  // Asks the owner of `selection` to convert it to `target` into `property` of Mirvel's
  // window, serving other events meanwhile: the property it answered with (none: refused),
  // or nothing when it did not answer in time.
  std::optional<xcb_atom_t> request_conversion(xcb_atom_t selection, xcb_atom_t target,
                                               xcb_atom_t property,
                                               std::chrono::milliseconds limit) {
    xcb_convert_selection(c(), window, selection, target, property, XCB_CURRENT_TIME);
    xcb_flush(c());
    std::optional<xcb_atom_t> answered;
    wait_for(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          if (n->requestor != window || n->selection != selection) return false;
          answered = n->property;
          return true;
        },
        Clock::now() + limit);
    return answered;
  }

  // One conversion of the selection to `target`: the text, none when the owner refuses it,
  // or an error when it does not answer.
  IoResult<std::optional<std::string>> convert(int i, xcb_atom_t target) {
    xcb_delete_property(c(), window, transfer_property);
    const auto answered =
        request_conversion(selection_atom[i], target, transfer_property, kAnswerTime);
    if (!answered) return io_error(kBusy);
    if (*answered == XCB_NONE) return std::optional<std::string>{};
    auto p = x11::get_property(*conn, window, transfer_property, XCB_GET_PROPERTY_TYPE_ANY, true);
    if (!p) return std::optional<std::string>{};
    std::string bytes;
    xcb_atom_t type = p->type;
    if (p->type == incr) {
      // The owner sends pieces, each after the reader deleted the one before.
      type = XCB_NONE;
      while (true) {
        const bool more = wait_for(
            [&](xcb_generic_event_t* e) {
              if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
              auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
              return pn->window == window && pn->atom == transfer_property &&
                     pn->state == XCB_PROPERTY_NEW_VALUE;
            },
            Clock::now() + kAnswerTime);
        if (!more) return io_error(kBusy);
        auto piece =
            x11::get_property(*conn, window, transfer_property, XCB_GET_PROPERTY_TYPE_ANY, true);
        if (!piece || piece->bytes.empty()) break;
        if (type == XCB_NONE) type = piece->type;
        bytes += piece->bytes;
        if (bytes.size() > kMaxRead) return io_error("clipboard text is too large");
      }
    } else {
      bytes = std::move(p->bytes);
    }
    if (type == XCB_ATOM_STRING) return std::optional<std::string>{x11::latin1_to_utf8(bytes)};
    return std::optional<std::string>{x11::valid_utf8(bytes)};
  }

  IoResult<std::optional<std::string>> read_text(int i) {
    if (owned[i]) return std::optional<std::string>{owned[i]->text};
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        c(), xcb_get_selection_owner(c(), selection_atom[i]), nullptr));
    if (!owner || owner->owner == XCB_NONE) return std::optional<std::string>{};
    for (xcb_atom_t target : {utf8, static_cast<xcb_atom_t>(XCB_ATOM_STRING)}) {
      auto text = convert(i, target);
      if (!text || *text) return text;
    }
    return std::optional<std::string>{};  // no text on it (an image, say)
  }

  // Asks the clipboard manager, if one runs, to keep the clipboard text Mirvel owns (the
  // ICCCM SAVE_TARGETS request on the CLIPBOARD_MANAGER selection), and serves its
  // conversions until it answers. Private texts stay out of it, as they do of its history.
  IoResult<bool> hand_over_clipboard() {
    if (!owned[0] || owned[0]->private_text) return false;
    Reply<xcb_get_selection_owner_reply_t> manager(xcb_get_selection_owner_reply(
        c(), xcb_get_selection_owner(c(), clipboard_manager), nullptr));
    if (!manager || manager->owner == XCB_NONE) return false;
    // The targets to keep: the text in the forms every reader asks for.
    const xcb_atom_t keep[] = {utf8, text_plain_utf8};
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, save_property, atom_type, 32,
                        std::size(keep), keep);
    const auto answered =
        request_conversion(clipboard_manager, save_targets, save_property, kSaveTime);
    xcb_delete_property(c(), window, save_property);
    return answered && *answered != XCB_NONE;
  }

  // --- Thread ------------------------------------------------------------------------------

  void run() {
    x11::set_thread_name("clipboard");
    const int fd = xcb_get_file_descriptor(c());
    while (!stop.load()) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
        EventPtr event(raw);
        handle(event.get());
      }
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(task_mutex);
        now.swap(tasks);
      }
      for (auto& task : now) task();
      expire_transfers();
      xcb_flush(c());
      if (conn->broken()) break;
      // Tasks may have left events in the queue: look again before sleeping.
      if (!now.empty()) continue;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      ::poll(fds, 2, transfers.empty() ? -1 : 1000);
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {
        }
      }
    }
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe[1], &byte, 1);
  }

  // Runs `work` on the clipboard thread and waits for its answer.
  template <class T>
  IoResult<T> call(std::function<IoResult<T>()> work) {
    if (!startup_error.empty()) return io_error(startup_error);
    auto promise = std::make_shared<std::promise<IoResult<T>>>();
    auto answer = promise->get_future();
    {
      std::lock_guard lock(task_mutex);
      tasks.push_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    wake();
    if (answer.wait_for(kTaskTime) != std::future_status::ready) return io_error(kBusy);
    return answer.get();
  }

  void start(const std::string& display_name) {
    auto opened = x11::Connection::open(display_name);
    if (!opened) {
      startup_error = opened.error();
      return;
    }
    conn.emplace(std::move(*opened));
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c(), &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) {
      startup_error = "the X server has no XFIXES extension";
      return;
    }
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c(), xcb_xfixes_query_version(c(), 5, 0), nullptr));
    if (!version) {
      startup_error = "the X server has no XFIXES extension";
      return;
    }
    xfixes_event = xfixes->first_event;

    selection_atom[0] = conn->atom("CLIPBOARD");
    selection_atom[1] = XCB_ATOM_PRIMARY;
    targets = conn->atom("TARGETS");
    timestamp = conn->atom("TIMESTAMP");
    utf8 = conn->atom("UTF8_STRING");
    text = conn->atom("TEXT");
    text_plain_utf8 = conn->atom("text/plain;charset=utf-8");
    incr = conn->atom("INCR");
    password_hint = conn->atom("x-kde-passwordManagerHint");
    transfer_property = conn->atom("MIRVEL_SELECTION");
    time_property = conn->atom("MIRVEL_TIME");
    clipboard_manager = conn->atom("CLIPBOARD_MANAGER");
    save_targets = conn->atom("SAVE_TARGETS");
    save_property = conn->atom("MIRVEL_SAVE_TARGETS");
    atom_type = XCB_ATOM_ATOM;
    integer_type = XCB_ATOM_INTEGER;

    window = xcb_generate_id(c());
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c(), XCB_COPY_FROM_PARENT, window, conn->root(), -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    const std::uint32_t watched = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
    for (xcb_atom_t selection : selection_atom) {
      xcb_xfixes_select_selection_input(c(), window, selection, watched);
    }
    conn->sync();
    if (conn->broken()) {
      startup_error = "the X connection failed";
      return;
    }
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      startup_error = std::string("could not create a pipe: ") + std::strerror(errno);
      return;
    }
    thread = std::thread([this] { run(); });
  }

  ~State() {
    stop.store(true);
    if (thread.joinable()) {
      wake();
      thread.join();
    }
    for (int fd : wake_pipe) {
      if (fd >= 0) ::close(fd);
    }
  }
};

X11Clipboard::X11Clipboard(std::string display_name) : state_(std::make_unique<State>()) {
  state_->start(display_name);
}

X11Clipboard::~X11Clipboard() = default;

const std::string& X11Clipboard::startup_error() const {
  return state_->startup_error;
}

IoResult<std::optional<std::string>> X11Clipboard::read_text(Selection selection) {
  State* s = state_.get();
  const int i = index_of(selection);
  return s->call<std::optional<std::string>>([s, i] { return s->read_text(i); });
}

IoResult<void> X11Clipboard::set_text(Selection selection, const std::string& text,
                                      bool private_text) {
  State* s = state_.get();
  const int i = index_of(selection);
  return s->call<void>([s, i, text, private_text] { return s->set_text(i, text, private_text); });
}

bool X11Clipboard::hand_over_to_clipboard_manager() {
  State* s = state_.get();
  const auto handed = s->call<bool>([s] { return s->hand_over_clipboard(); });
  return handed && *handed;
}

std::uint64_t X11Clipboard::sequence_number(Selection selection) {
  return state_->sequence[index_of(selection)].load();
}

}  // namespace mirvel::platform
