// fake-whisper-server: takes the real server's command line ("--host", "--port", "-m",
// "-t"), listens on the port and answers POST /inference with a scripted text. Switches
// for tests:
//   --text T        the transcript answered (default "hello from the local server")
//   --exit-code N   write a few lines to standard error and exit at once with N
//   --no-bind       never listen (sleeps until killed)
//   --die-after N   exit with code 3 right after answering N requests
//   --stderr-lines N  lines written to standard error at start (default 2)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace {

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one request; the method and path, or false when the peer went away.
bool read_request(int fd, std::string& method, std::string& path) {
  std::string data;
  char buffer[65536];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    head_end = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, head_end);
  size_t space = head.find(' ');
  size_t space2 = head.find(' ', space + 1);
  method = head.substr(0, space);
  path = head.substr(space + 1, space2 - space - 1);
  size_t length = 0;
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("content-length:");
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  size_t have = data.size() - head_end - 4;
  while (have < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string text = "hello from the local server";
  int exit_code = -1;
  bool no_bind = false;
  long die_after = -1;
  int stderr_lines = 2;
  std::string model;
  std::string threads;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--host")
      host = next();
    else if (arg == "--port")
      port = std::atoi(next().c_str());
    else if (arg == "-m")
      model = next();
    else if (arg == "-t")
      threads = next();
    else if (arg == "--text")
      text = next();
    else if (arg == "--exit-code")
      exit_code = std::atoi(next().c_str());
    else if (arg == "--no-bind")
      no_bind = true;
    else if (arg == "--die-after")
      die_after = std::atol(next().c_str());
    else if (arg == "--stderr-lines")
      stderr_lines = std::atoi(next().c_str());
    else {
      std::fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
      return 2;
    }
  }
  std::fprintf(stderr, "whisper_init_from_file: loading model from '%s'\n", model.c_str());
  for (int line = 1; line < stderr_lines; ++line) {
    std::fprintf(stderr, "fake server line %d (threads %s)\n", line, threads.c_str());
  }
  std::fflush(stderr);
  if (exit_code >= 0) return exit_code;
  if (no_bind) {
    for (;;) ::pause();
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "error: could not bind %s:%d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "whisper server listening at http://%s:%d\n", host.c_str(), port);
  std::fflush(stderr);
  long answered = 0;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string method, path;
    if (read_request(fd, method, path)) {
      std::string body;
      std::string status = "200 OK";
      if (method == "POST" && path == "/inference") {
        body = nlohmann::json{{"text", text}}.dump();
      } else {
        status = "404 Not Found";
        body = R"({"error":"not found"})";
      }
      send_all(fd, "HTTP/1.1 " + status +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
      ++answered;
    }
    ::close(fd);
    if (die_after >= 0 && answered >= die_after) {
      std::fprintf(stderr, "fake server: dying after %ld requests\n", answered);
      return 3;
    }
  }
}
