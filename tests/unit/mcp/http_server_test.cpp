// The loopback HTTP server driven byte by byte over real sockets: head and body limits,
// framing (content-length, chunked), 100-continue, the exact bytes of answers, stopping and
// binding again, peers that misbehave (the head deadline, eviction when full, a flood of
// idle connections) and the origin guard.
#include "core/mcp/http_server.h"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "idle_flood.h"
#include "server_fixture.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using test::IdleFlood;
using test::parse_response;
using test::RawClient;
using test::round_trip;

class HttpServerTest : public test::ServerFixture {};

constexpr std::string_view k404 =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view k400 =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(tasks);
  return names;
}

// How many threads carry the name, once at least `wanted` do (waiting a bounded time for
// new threads to name themselves).
std::ptrdiff_t threads_named(std::string_view name, std::ptrdiff_t wanted) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::ptrdiff_t n = 0;
  do {
    n = std::ranges::count(thread_names(), name);
    if (n >= wanted) break;
    std::this_thread::sleep_for(2ms);
  } while (std::chrono::steady_clock::now() < until);
  return n;
}

TEST_F(HttpServerTest, AnswersAreExactBytes) {
  start();
  EXPECT_EQ(round_trip(port, "GET /nothing HTTP/1.1\r\n" + host() + "\r\n"), k404);
  handler->respond = [](std::string_view) { return std::string("{\"ok\":1}"); };
  EXPECT_EQ(round_trip(port, post_mcp("{}")),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 8\r\n"
            "connection: close\r\n\r\n{\"ok\":1}");
  handler->respond = [](std::string_view) { return std::nullopt; };
  EXPECT_EQ(round_trip(port, post_mcp("{}")),
            "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

TEST_F(HttpServerTest, HeaderValuesAreTrimmedBeforeTheyAreChecked) {
  start();
  EXPECT_EQ(
      parse_response(round_trip(port, post_mcp("{}", "MCP-Protocol-Version: 2025-06-18   \r\n")))
          .status,
      200);
  const auto refused =
      parse_response(round_trip(port, post_mcp("{}", "mcp-protocol-version: 2024-10-07\r\n")));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Unsupported MCP-Protocol-Version.");
  // A head that is not UTF-8 is read with replacement characters, not refused.
  EXPECT_EQ(
      parse_response(round_trip(port, "GET /x\xFF HTTP/1.1\r\n" + host() + "X-Bad: \xC3\r\n\r\n"))
          .status,
      404);
}

TEST_F(HttpServerTest, RequestLineForms) {
  start();
  const std::pair<std::string, std::string_view> cases[] = {
      {"GET /x\r\n" + host() + "\r\n", k404},            // no protocol version
      {"GET\r\n" + host() + "\r\n", k400},               // a method alone
      {" GET /x HTTP/1.1\r\n" + host() + "\r\n", k400},  // starts with a space
      {"GET  /x HTTP/1.1\r\n" + host() + "\r\n", k404},  // empty target
      {"GET /x HTTP/1.1 trailing words\r\n" + host() + "\r\n", k404},
  };
  for (const auto& [request, answer] : cases)
    EXPECT_EQ(round_trip(port, request), answer) << request;
}

TEST_F(HttpServerTest, HeadLimit) {
  start();
  const std::string line = "GET /x HTTP/1.1\r\n" + host();
  auto padded = [&](std::size_t total) {
    // A header line that fills the head up to `total` bytes, without the blank line.
    std::string head = line + "x-pad: ";
    head.append(total - head.size(), 'a');
    return head;
  };
  // 16385 bytes without the blank line: refused.
  EXPECT_EQ(parse_response(round_trip(port, padded(16385))).status, 431);
  // 16383 bytes and the blank line, which ends past 16384: accepted.
  EXPECT_EQ(round_trip(port, padded(16383) + "\r\n\r\n"), k404);
  // 16384 held without the blank line, which comes in a later send: accepted.
  RawClient client(port);
  ASSERT_TRUE(client.send(padded(16384)));
  EXPECT_EQ(client.read_some(1, 100ms), "");
  ASSERT_TRUE(client.send("\r\n\r\n"));
  EXPECT_EQ(client.read_all(), k404);
}

TEST_F(HttpServerTest, HeadWithBareLineFeedsNeverEnds) {
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /x HTTP/1.1\nHost: 127.0.0.1\n\n"));
  client.shutdown_write();
  EXPECT_EQ(client.read_all(), k400);
}

TEST_F(HttpServerTest, ContentLengthForms) {
  start();
  auto post = [&](std::string_view length, std::string_view body) {
    return "POST /mcp HTTP/1.1\r\n" + host() + auth() + "Content-Length: " + std::string(length) +
           "\r\n\r\n" + std::string(body);
  };
  auto answer = parse_response(round_trip(port, post("+5", "hello")));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello");
  for (std::string_view bad : {"-5", "", "5 5", "+", "0x5", "18446744073709551616"}) {
    EXPECT_EQ(round_trip(port, post(bad, "hello")), k400) << bad;
  }
  // Without a length nothing is read as body.
  answer =
      parse_response(round_trip(port, "POST /mcp HTTP/1.1\r\n" + host() + auth() + "\r\nignored"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(handler->bodies().back(), "");
  // Fewer bytes than announced before the end of the stream.
  RawClient client(port);
  ASSERT_TRUE(client.send(post("10", "short")));
  client.shutdown_write();
  EXPECT_EQ(client.read_all(), k400);
}

TEST_F(HttpServerTest, ChunkedBodies) {
  start();
  handler->respond = [](std::string_view body) { return "[" + std::string(body) + "]"; };
  auto post = [&](std::string_view extra_headers, std::string_view body) {
    return "POST /mcp HTTP/1.1\r\n" + host() + auth() + std::string(extra_headers) + "\r\n" +
           std::string(body);
  };
  const std::string te = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string headers;
    std::string body;
    int status;
    std::string received;
  };
  const Case cases[] = {
      {te, "a;name=value\r\n0123456789\r\n0\r\n\r\n", 200, "[0123456789]"},
      {"Transfer-Encoding: gzip, Chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", 200, "[abc]"},
      {te, "A\r\n0123456789\r\n+3\r\nabc\r\n0\r\n\r\n", 200, "[0123456789abc]"},
      // The two bytes after the data are thrown away unexamined; trailers are skipped.
      {te, "3\r\nabcXY0\r\nx-trailer: 1\r\n\r\n", 200, "[abc]"},
      {te, "3\r\nabc\r\n0\r\n", 200, "[abc]"},  // the stream ends instead of the empty line
      // Chunked wins over a length, but a malformed length is still refused.
      {te + "Content-Length: 2\r\n", "3\r\nabc\r\n0\r\n\r\n", 200, "[abc]"},
      {te + "Content-Length: x\r\n", "3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {te, "a ;x\r\n0123456789\r\n0\r\n\r\n", 400, ""},  // space before ";"
      {te, "zz\r\n", 400, ""},
      {te, ";x\r\n", 400, ""},
      {te, "5\r\nab", 400, ""},                                       // short data
      {te, "\xFF\r\n", 400, ""},                                      // not UTF-8
      {te, std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n", 400, ""},  // endless size line
      {te, "0\r\n" + std::string(40, 'x') + ": " + std::string(1000, 'y') + "\r\n", 200, "[]"},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.send(post(c.headers, c.body)));
    client.shutdown_write();
    const auto answer = parse_response(client.read_all());
    EXPECT_EQ(answer.status, c.status) << c.headers << c.body.substr(0, 40);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.received) << c.body.substr(0, 40);
    }
  }
  // The trailer section is bounded.
  std::string trailers = "0\r\n";
  for (int i = 0; i < 20; ++i) trailers += "x-t: " + std::string(1000, 'y') + "\r\n";
  RawClient client(port);
  ASSERT_TRUE(client.send(post(te, trailers)));
  EXPECT_EQ(client.read_all(), k400);
}

TEST_F(HttpServerTest, BodySizeLimits) {
  start();
  handler->respond = [](std::string_view body) { return std::to_string(body.size()); };
  const std::string te = "Transfer-Encoding: chunked\r\n";
  auto status_and_body = [&](const std::string& request) {
    const auto answer = parse_response(round_trip(port, request));
    return std::to_string(answer.status) + " " + answer.body;
  };
  const std::string mib(1048576, 'x');
  EXPECT_EQ(status_and_body(post_mcp(mib)), "200 1048576");
  EXPECT_EQ(status_and_body(post_mcp(mib + "x")), "413 ");

  auto chunked = [&](const std::vector<std::size_t>& sizes) {
    std::string body;
    char line[32];
    for (std::size_t size : sizes) {
      std::snprintf(line, sizeof line, "%zx\r\n", size);
      body += line + std::string(size, 'y') + "\r\n";
    }
    return "POST /mcp HTTP/1.1\r\n" + host() + auth() + te + "\r\n" + body + "0\r\n\r\n";
  };
  EXPECT_EQ(status_and_body(chunked({1048000, 576})), "200 1048576");
  EXPECT_EQ(status_and_body(chunked({1048000, 577})), "413 ");
  EXPECT_EQ(status_and_body(chunked({1048577, 3})), "413 ");

  // A chunk that takes the total past 8 MiB ends reading at once: its data never comes.
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /mcp HTTP/1.1\r\n" + host() + auth() + te + "\r\n800001\r\n"));
  const auto answer = parse_response(client.read_all());
  EXPECT_EQ(answer.status, 413);
  // The GET routes answer as usual whatever the body (here one that ends early).
  RawClient get(port);
  ASSERT_TRUE(get.send("GET /.well-known/oauth-authorization-server HTTP/1.1\r\n" + host() +
                       "Content-Length: 2000000\r\n\r\n" + std::string(1000, 'b')));
  get.shutdown_write();
  EXPECT_EQ(parse_response(get.read_all()).status, 200);
}

TEST_F(HttpServerTest, ContinueIsSentBeforeTheBody) {
  start();
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /mcp HTTP/1.1\r\n" + host() + auth() +
                          "Expect: 100-Continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(client.read_some(interim.size(), 5s), interim);
  ASSERT_TRUE(client.send("hello"));
  const auto answer = parse_response(client.read_all());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello");

  // Also on a path that ends in 404; a value that is not exactly the word gets nothing.
  EXPECT_EQ(
      round_trip(port, "POST /nowhere HTTP/1.1\r\n" + host() + "expect: 100-CONTINUE\r\n\r\n"),
      interim + std::string(k404));
  EXPECT_EQ(
      round_trip(port, "POST /nowhere HTTP/1.1\r\n" + host() + "Expect: 100-continue, x\r\n\r\n"),
      k404);
}

TEST_F(HttpServerTest, ControlCharactersNeverReachAHeaderLine) {
  start();
  oauth->set_public_origin("http://127.0.0.1:" + std::to_string(port) +
                           "\r\nx-injected: 1\x7f\xc2\x85");
  const std::string raw = round_trip(port, "GET /mcp HTTP/1.1\r\n" + host() + "\r\n");
  const auto answer = parse_response(raw);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(raw.find("\r\nx-injected"), std::string::npos);
  ASSERT_NE(answer.header("www-authenticate"), nullptr);
  EXPECT_EQ(*answer.header("www-authenticate"),
            "Bearer resource_metadata=\"http://127.0.0.1:" + std::to_string(port) +
                "x-injected: 1/.well-known/oauth-protected-resource\"");
}

TEST_F(HttpServerTest, StopsAndBindsTheSamePortAgain) {
  start();
  EXPECT_EQ(threads_named("mcp-http", 1), 1);
  const std::uint16_t first = port;
  // A second live listener on the port is refused with the port sentence.
  auto second = start_mcp_http(first, oauth, handler);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "port " + std::to_string(first) + " is not available on this PC");
  ASSERT_NE(second.error().source(), nullptr);
  EXPECT_NE(second.error().chain_text().find("Address already in use"), std::string::npos);

  EXPECT_EQ(round_trip(port, "GET /x HTTP/1.1\r\n" + host() + "\r\n"), k404);
  wait_idle();
  server.reset();
  // The served connection sits in TIME_WAIT on the server's side; the port is free anyway.
  auto again = start_mcp_http(first, oauth, handler);
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(again->port(), first);
  server.emplace(std::move(*again));
  EXPECT_EQ(round_trip(port, "GET /x HTTP/1.1\r\n" + host() + "\r\n"), k404);
}

TEST_F(HttpServerTest, APeerThatVanishesMidReplyHarmsNothing) {
  start();
  handler->respond = [](std::string_view) { return std::string(16 << 20, 'z'); };
  for (int i = 0; i < 3; ++i) {
    RawClient client(port);
    ASSERT_TRUE(client.send(post_mcp("{}")));
    EXPECT_FALSE(client.read_some(1000, 5s).empty());
    client.reset();
  }
  wait_idle();
  handler->respond = nullptr;
  EXPECT_EQ(parse_response(round_trip(port, post_mcp("after"))).body, "after");
}

// Waits (bounded) until the server counts `n` open connections.
bool open_connections_reach(const McpHttpServer& server, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server.open_connections() != n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  return server.open_connections() == n;
}

TEST_F(HttpServerTest, WhenFullTheLongestWaitingConnectionMakesRoom) {
  McpServerOptions options;
  options.max_connections = 4;
  options.head_deadline = 60s;  // only the eviction ends a connection here
  start(options);
  // Four peers that have begun a head and never finish it, in a known order.
  std::vector<RawClient> slow;
  for (std::size_t i = 0; i < 4; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().send("GE"));
    ASSERT_TRUE(open_connections_reach(*server, i + 1));
  }
  EXPECT_GE(threads_named("mcp-http-conn", 4), 4);
  // Each normal request takes the place of the one that has waited longest, which is closed
  // without an answer; the others keep theirs (a new slow one fills the place again).
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(round_trip(port, "GET /x HTTP/1.1\r\n" + host() + "\r\n"), k404) << i;
    EXPECT_EQ(slow[i].read_all(), "") << i;
    ASSERT_TRUE(open_connections_reach(*server, 3));
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().send("GE"));
    ASSERT_TRUE(open_connections_reach(*server, 4));
  }
  slow.clear();
  ASSERT_TRUE(open_connections_reach(*server, 0));

  // Connections that have delivered their request are never evicted: with every place
  // answering one, a new connection is closed at once, unanswered.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handler->respond = [released](std::string_view body) {
    released.wait();
    return std::string(body);
  };
  std::vector<RawClient> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back(port);
    ASSERT_TRUE(busy.back().send(post_mcp("busy")));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (handler->bodies().size() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(handler->bodies().size(), 4u);
  RawClient extra(port);
  ASSERT_TRUE(extra.send("GET /x HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(extra.read_all(), "");
  release.set_value();
  for (auto& client : busy) EXPECT_EQ(parse_response(client.read_all()).body, "busy");
}

TEST_F(HttpServerTest, AHeadMustArriveWithinItsDeadlineHoweverItTrickles) {
  McpServerOptions options;
  options.head_deadline = 300ms;  // short here; a few seconds in the program
  start(options);
  // One peer sends nothing; the other sends a byte of its head now and then, so that every
  // receive succeeds and only the deadline of the whole head ends it.
  RawClient silent(port);
  RawClient trickling(port);
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    while (!answered.load() && trickling.send("E")) std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(silent.read_all(), k400);
  EXPECT_EQ(trickling.read_all(), k400);
  answered = true;
  trickle.join();
  // A head that arrives at once is served as ever.
  EXPECT_EQ(round_trip(port, "GET /x HTTP/1.1\r\n" + host() + "\r\n"), k404);
}

// Many peers that hold idle connections and open a new one whenever one is dropped, far
// more than the server serves at once: every normal request in that time is answered.
// (How fast is measured by bench/mcp/mcp_flood_bench.)
TEST_F(HttpServerTest, IdleConnectionsHeldAndReopenedKeepNoRequestOut) {
  McpServerOptions options;
  options.head_deadline = 500ms;  // so that the peers are also dropped by time, and come back
  start(options);
  std::size_t asked = 0;
  std::size_t answered = 0;
  {
    IdleFlood flood(port, 200);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (flood.opened() < 200 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(flood.opened(), 200u);
    // Normal requests until every held connection has, on average, been dropped and
    // reopened once (bounded in count).
    while (asked < 200 && (asked < 10 || flood.dropped() < 200)) {
      ++asked;
      const auto answer = parse_response(round_trip(port, post_mcp("normal")));
      if (answer.status == 200 && answer.body == "normal") ++answered;
    }
    EXPECT_GE(flood.dropped(), 200u);
  }
  EXPECT_EQ(answered, asked);
}

TEST_F(HttpServerTest, RequestsOnBehalfOfOtherSitesAreRefused) {
  start();
  const std::string p = std::to_string(port);
  const std::string k403 =
      "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  oauth->set_public_origin("https://pub.example");
  struct Case {
    std::string headers;
    bool allowed;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", true},
      {"Host: LocalHost:" + p + "\r\n", true},
      {"Host: [::1]:" + p + "\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: https://pub.example\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: https://evil.example\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:1\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: \r\n", false},
      {"Host: evil.example:" + p + "\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: 127.0.0.1:1" + p + "\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string raw = round_trip(port, "GET /x HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(raw, c.allowed ? std::string(k404) : k403) << c.headers;
  }
  // A foreign origin gets nothing from /mcp either, token or not.
  EXPECT_EQ(round_trip(port, post_mcp("{}", "Origin: https://evil.example\r\n")), k403);
  EXPECT_TRUE(handler->bodies().empty());
}

TEST_F(HttpServerTest, BehindTheTunnelAnyHostButNoForeignOrigin) {
  McpServerOptions options;
  options.loopback_mode = false;
  start(options);
  oauth->set_public_origin("https://pub.example");
  EXPECT_EQ(round_trip(port, "GET /x HTTP/1.1\r\nHost: pub.example\r\n\r\n"), k404);
  EXPECT_EQ(round_trip(port, "GET /x HTTP/1.1\r\n\r\n"), k404);
  EXPECT_EQ(parse_response(round_trip(port,
                                      "GET /x HTTP/1.1\r\nHost: pub.example\r\n"
                                      "Origin: https://evil.example\r\n\r\n"))
                .status,
            403);
}

}  // namespace
}  // namespace mirvel
