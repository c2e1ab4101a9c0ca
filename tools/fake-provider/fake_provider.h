// A stand-in for the providers' speech and language APIs and the local speech server, on
// 127.0.0.1: it records every request exactly as it arrived (method, path, headers, the
// body byte for byte and the multipart parts in order) and answers from a script (status,
// headers, body, delays, a connection cut before or inside the reply). With no scripted
// reply waiting it answers as the providers' contracts say (a transcript, a chat reply).
//
// Tests start it in process; the fake-provider program wraps it for manual and end-to-end
// use, where the script is sent to the control paths under "/_fake/".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mirvel::fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  HeaderList headers;  // the part's own headers, as sent
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  HeaderList headers;  // in the order sent, names as sent
  std::string body;    // byte for byte (after undoing chunked transfer coding)
  bool multipart = false;
  std::vector<FormPart> parts;  // multipart bodies only, in order
  std::string multipart_error;  // why a multipart body did not parse, if it did not

  // The first header of this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Names of the parts in order, and the value of each text part (file parts give the
  // file name) — the shapes that tests compare.
  std::vector<std::string> part_names() const;
  std::vector<std::pair<std::string, std::string>> text_parts() const;
};

struct Reply {
  enum class Cut {
    None,         // a complete reply
    BeforeReply,  // the connection closes after the request, before any byte of a reply
    MidBody,      // the head announces the whole body, half of it is sent, then the close
  };

  int status = 200;
  std::string reason;  // the status line's phrase; empty: a standard phrase or "Status"
  std::string content_type = "application/json";  // empty: no Content-Type header
  HeaderList headers;                             // further headers
  std::string body;
  std::chrono::milliseconds delay{0};       // before anything is sent
  std::chrono::milliseconds body_delay{0};  // between the head and the body
  Cut cut = Cut::None;
  std::string path;  // empty: the reply answers the next request to any path

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string content_type, std::string body);
};

// Parses a multipart/form-data body; false with a reason when it does not parse.
bool parse_multipart(std::string_view content_type, std::string_view body,
                     std::vector<FormPart>& parts, std::string& error);

// The contract answer for a request when no reply is scripted: 401 without a bearer key
// on provider paths, a transcript for ".../audio/transcriptions", ".../stt" and
// "/inference", a chat reply for ".../chat/completions" and ".../responses", an empty model
// list for ".../models", 404 otherwise.
Reply contract_reply(const RecordedRequest& request);

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Listens on 127.0.0.1 at the port (0: one the system picks). Empty on success, else
  // the reason.
  std::string start(std::uint16_t port = 0);
  // Closes the listener and every connection, ends waiting delays, joins the threads.
  void stop();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by the prefix ("/v1").
  std::string base_url(std::string_view prefix = "") const;

  // Queues a scripted reply; replies are taken in order (the first that fits the path).
  void push_reply(Reply reply);
  // Whether unscripted requests get the contract answers (on) or a 500 (off).
  void set_contract_replies(bool on);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear();
  // Waits until at least n requests have been recorded or the time is up.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Lines describing each request as it arrives (method, path, part count, no header
  // values), for the program's output; off unless set.
  void set_echo(bool on);

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };

  void accept_loop();
  void serve(Connection* connection);
  Reply take_reply(const RecordedRequest& request);
  std::optional<Reply> control(const RecordedRequest& request);
  // Sleeps unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds how_long);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool contract_ = true;
  bool echo_ = false;
  std::deque<Reply> replies_;
  std::vector<RecordedRequest> requests_;
  std::list<Connection> connections_;
};

}  // namespace mirvel::fake
