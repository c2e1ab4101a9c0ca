/*
 * Tests the HTTP client layer and its helpers: status phrases, charset decoding, URL parsing and
 * redaction, multipart form writing and secret redaction. It also sends real requests to the fake
 * server. Most tests queue replies on the fake provider, send through HttpClient::send or stream,
 * and then check both the response and what the server recorded. Failures before a response head
 * come back as a failed result. Problems after the head leave a response with its status and a
 * body_error, which text, bytes and json then return. The connect test uses raw sockets instead of
 * the fake server.
 */
#include "core/net/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/charset.h"
#include "core/net/multipart.h"
#include "core/net/status.h"
#include "core/net/url.h"
#include "fake_server.h"

namespace mirvel::net {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fake::Reply;

// Builds a client with the given options, and a failed creation is recorded as a test failure.
std::shared_ptr<const HttpClient> client(ClientOptions options = {}) {
  auto c = HttpClient::create(options);
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(HttpStatus, CodesReadWithTheirStandardPhrase) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {206, "206 Partial Content"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {416, "416 Range Not Satisfiable"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {420, "420 <unknown status code>"},
  };
  // Known codes get their standard phrase. Any other code, even one inside a known class such as
  // 299 or 420, gets the unknown marker.
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
  // Success is exactly the range 200 to 299, so 199 and 300 fall outside it.
  EXPECT_TRUE(is_success(200));
  EXPECT_TRUE(is_success(299));
  EXPECT_FALSE(is_success(199));
  EXPECT_FALSE(is_success(300));
}

TEST(HttpCharset, BodyTextFollowsTheContentTypeCharset) {
  // The parameter name is matched regardless of case and its quotes are removed, and parameters
  // after it are ignored.
  EXPECT_EQ(content_type_charset("text/html; Charset=\"ISO-8859-7\""), "ISO-8859-7");
  EXPECT_EQ(content_type_charset("application/json;charset=utf-8;q=1"), "utf-8");
  EXPECT_EQ(content_type_charset("multipart/form-data; boundary=x"), std::nullopt);
  EXPECT_EQ(content_type_charset(""), std::nullopt);

  // Greek alpha and beta in ISO-8859-7 and in UTF-8.
  EXPECT_EQ(decode_text("\xE1\xE2", "text/plain; charset=ISO-8859-7"), "\u03b1\u03b2");
  // With no charset given, the bytes are read as UTF-8.
  EXPECT_EQ(decode_text("\xCE\xB1", "text/plain"), "\u03b1");
  EXPECT_EQ(decode_text("caf\xE9", "text/plain; charset=windows-1252"), "caf\u00e9");
  // Bytes that do not decode are replaced, never passed on as broken UTF-8.
  EXPECT_EQ(decode_text("a\xFF"
                        "b",
                        "application/json"),
            "a\uFFFD"
            "b");
  // An unknown charset reads as UTF-8.
  EXPECT_EQ(decode_text("\xCE\xB1", "text/plain; charset=no-such-charset"), "\u03b1");
}

TEST(HttpUrl, ParsesAndRedactsForMessages) {
  // Host, port and path are split out of the URL.
  auto url = parse_url("http://127.0.0.1:8080/inference");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/inference");
  // An https URL with no port gets 443.
  EXPECT_EQ(parse_url("https://api.example.test/v1")->port, 443);

  // Redaction drops the user info, query and fragment, and keeps scheme, host, port and path.
  EXPECT_EQ(redacted_url("http://user:pw@host.test:8080/p/q?token=secret#frag"),
            "http://host.test:8080/p/q");
  EXPECT_EQ(redacted_url("https://api.example.test/v1/stt"), "https://api.example.test/v1/stt");
  // A URL that cannot be parsed is replaced by a fixed marker rather than shown.
  EXPECT_EQ(redacted_url("::"), "(invalid URL)");

  // Empty text, a missing scheme, a missing host and schemes other than http and https are all
  // refused, each with a message that starts the same way.
  for (const char* bad : {"", "not a url", "ftp://host/file", "http://", "file:///etc/passwd"}) {
    auto r = parse_url(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid URL: ")) << r.error().text();
  }
}

TEST(HttpMultipart, WritesPartsInOrderWithTheirFraming) {
  // A fixed boundary makes the expected body exact. The file data holds a NUL, so it is given an
  // explicit length.
  MultipartForm form("BOUNDARY");
  form.file("file", "audio.wav", "audio/wav", std::string_view("RI\0FF", 5));
  form.text("model", "m");
  // The quote in the field name is written as %22 in the header, while the CR LF in the value is
  // written as it is inside the part.
  form.text("na\"me", "a\r\nb");
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=BOUNDARY");
  // take_body is called on an rvalue, so the form is used up.
  std::string body = std::move(form).take_body();
  EXPECT_EQ(body,
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
            "Content-Type: audio/wav\r\n"
            "\r\n"
            "RI\0FF\r\n"
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"model\"\r\n"
            "\r\n"
            "m\r\n"
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"na%22me\"\r\n"
            "\r\n"
            "a\r\nb\r\n"
            "--BOUNDARY--\r\n"s);
  // Two forms never share a boundary.
  EXPECT_NE(MultipartForm().boundary(), MultipartForm().boundary());
}

class HttpClientTest : public test::FakeServerTest {};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  server.push_reply(Reply::json(201, R"({"ok":true})"));
  // The body is sent byte for byte, including the JSON escape, and the query stays in the request
  // target.
  auto request = Request::post_json(server.base_url("/v1/thing?x=1"), R"({"b":1,"a":"\u00e9"})");
  request.bearer_auth("secret-token").add_header("X-Extra", "yes");
  auto response = client()->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().chain_text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->content_type(), "application/json");
  EXPECT_FALSE(response->body_error.has_value());

  auto r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/thing?x=1");
  EXPECT_EQ(r.body, R"({"b":1,"a":"\u00e9"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_TRUE(r.header("Authorization") == "Bearer secret-token");
  EXPECT_EQ(r.header("X-Extra"), "yes");
  // The client adds no Expect or User-Agent header of its own.
  EXPECT_EQ(r.header("Expect"), std::nullopt);
  EXPECT_EQ(r.header("User-Agent"), std::nullopt);
}

TEST_F(HttpClientTest, MultipartFormArrivesPartByPart) {
  MultipartForm form;
  std::string wav = test::as_string(test::sample_wav());
  // The sample holds NULs, CR LF and a --boundary line. The parts only arrive whole if the
  // boundary the form picks does not appear in that data.
  form.file("file", "audio.wav", "audio/wav", wav).text("model", "whisper").text("empty", "");
  ASSERT_TRUE(client()->send(Request::post_form(server.base_url("/up"), std::move(form))));
  auto r = only_request();
  ASSERT_TRUE(r.multipart_error.empty()) << r.multipart_error;
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].name, "file");
  EXPECT_EQ(r.parts[0].file_name, "audio.wav");
  EXPECT_EQ(r.parts[0].content_type, "audio/wav");
  EXPECT_EQ(r.parts[0].data, wav);
  EXPECT_EQ(r.parts[1].name, "model");
  EXPECT_EQ(r.parts[1].data, "whisper");
  // A text part carries no Content-Type and no filename.
  EXPECT_EQ(r.parts[1].content_type, std::nullopt);
  EXPECT_EQ(r.parts[1].file_name, std::nullopt);
  EXPECT_EQ(r.parts[2].data, "");
}

TEST_F(HttpClientTest, RangeRequestAndPartialReply) {
  Reply partial = Reply::text(206, "application/octet-stream", "56789");
  // Content-Range marks a 5-byte slice from byte 5 of a 10-byte file.
  partial.headers = {{"Content-Range", "bytes 5-9/10"}};
  server.push_reply(partial);
  auto request = Request::get(server.base_url("/file.bin"));
  // range_from(5) sends the open-ended range bytes=5-.
  request.range_from(5);
  auto response = client()->send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(response->body, "56789");
  // The lower-case name finds the header the server sent as Content-Range.
  EXPECT_EQ(find_header(response->headers, "content-range"), "bytes 5-9/10");
  // content_length is 5, the size of the slice, not the 10-byte total.
  EXPECT_EQ(response->content_length(), 5u);
  EXPECT_EQ(only_request().header("Range"), "bytes=5-");
}

TEST_F(HttpClientTest, TextIsDecodedByTheReplyCharset) {
  // Replies are served in queue order. Both are 500s, yet text() still decodes their bodies: the
  // first by ISO-8859-7 and the second as UTF-8.
  server.push_reply(Reply::text(500, "text/plain; charset=ISO-8859-7", "\xE1\xE2"));
  server.push_reply(Reply::text(500, "text/plain", "\xCE\xB1"));
  auto c = client();
  EXPECT_EQ(c->send(Request::get(server.base_url("/")))->text(), "\u03b1\u03b2");
  EXPECT_EQ(c->send(Request::get(server.base_url("/")))->text(), "\u03b1");
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsOnlyTheFinalHead) {
  Reply moved = Reply::text(302, "text/html", "<a>moved</a>");
  // Each reply is tied to a path, so the 302 answers /a and the client's follow-up request to /b
  // gets the 200.
  moved.headers = {{"Location", "/b"}};
  moved.path = "/a";
  Reply target = Reply::json(200, "final");
  target.path = "/b";
  server.push_reply(moved);
  server.push_reply(target);
  auto response = client()->send(Request::get(server.base_url("/a")));
  ASSERT_TRUE(response.has_value()) << response.error().chain_text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "final");
  // Both hops reach the server, but the response reports only the final one.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpClientTest, FailuresBeforeAndAfterTheHeadReadApart) {
  const std::string url = server.base_url("/v1/x");
  // Messages show the URL without its query, so the key added to the first request below never
  // appears in them.
  const std::string shown = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";

  // Cut before any reply: no response at all.
  Reply cut_early;
  // The server closes the connection before any reply, so no status exists and the whole call
  // fails.
  cut_early.cut = Reply::Cut::BeforeReply;
  server.push_reply(cut_early);
  auto none = client()->send(Request::get(url + "?key=hidden"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().chain_text(), "request to " + shown +
                                           " failed: the server closed the connection without "
                                           "answering");

  // Cut inside the body: the status is known, the body is not.
  Reply cut_late = Reply::json(429, R"({"error":"slow down, please"})");
  // The cut comes in the middle of the body after a 429 head, so the status is kept and only the
  // body fails.
  cut_late.cut = Reply::Cut::MidBody;
  server.push_reply(cut_late);
  auto partial = client()->send(Request::get(url));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->status, 429);
  ASSERT_TRUE(partial->body_error.has_value());
  const std::string body_error = "could not read the response body from " + shown +
                                 ": the connection closed before the whole body arrived";
  EXPECT_EQ(partial->body_error->chain_text(), body_error);
  // text, bytes and json all return the stored body error, and json adds its decoding prefix in
  // front of it.
  EXPECT_EQ(partial->text().error().chain_text(), body_error);
  EXPECT_EQ(partial->bytes().error().chain_text(), body_error);
  EXPECT_EQ(partial->json().error().chain_text(), "error decoding response body: " + body_error);

  // A complete HTML body still fails json(), with the parser's message under the same prefix.
  server.push_reply(Reply::text(200, "text/html", "<html>hi</html>"));
  auto html = client()->send(Request::get(url));
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(
      html->json().error().chain_text(),
      "error decoding response body: syntax error while parsing value - invalid literal at line "
      "1 column 1");
}

TEST_F(HttpClientTest, TotalTimeOutCoversTheWaitForTheReply) {
  Reply slow = Reply::json(200, "{}");
  slow.delay = 20s;  // ended by the server's stop at tear-down
  server.push_reply(slow);
  ClientOptions options;
  // timeout limits the whole call, including the wait for the reply head.
  options.timeout = 300ms;
  auto response = client(options)->send(Request::get(server.base_url("/slow")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().chain_text(),
            "request to http://127.0.0.1:" + std::to_string(server.port()) +
                "/slow failed: timed out after 300 ms");
}

TEST_F(HttpClientTest, ReadTimeOutCountsFromTheLastBytes) {
  Reply stalled_head = Reply::json(200, "{}");
  // The first reply stalls before its head, and the second stalls after its head but before its
  // body.
  stalled_head.delay = 20s;
  Reply stalled_body = Reply::json(200, "{\"a\":1}");
  stalled_body.body_delay = 20s;
  server.push_reply(stalled_head);
  server.push_reply(stalled_body);
  ClientOptions options;
  // read_timeout counts from the last bytes received. connect_timeout is set high so that only the
  // read limit can end these calls.
  options.read_timeout = 200ms;
  options.connect_timeout = 5s;
  const std::string shown = "http://127.0.0.1:" + std::to_string(server.port()) + "/r";

  // A stall before the head fails the call outright.
  auto no_head = client(options)->send(Request::get(server.base_url("/r")));
  ASSERT_FALSE(no_head.has_value());
  EXPECT_EQ(no_head.error().chain_text(),
            "request to " + shown + " failed: no data received for 200 ms");

  // A stall in the body still gives a response, with a body_error that carries the same timeout
  // text.
  auto no_body = client(options)->send(Request::get(server.base_url("/r")));
  ASSERT_TRUE(no_body.has_value());
  ASSERT_TRUE(no_body->body_error.has_value());
  EXPECT_EQ(no_body->body_error->chain_text(),
            "could not read the response body from " + shown + ": no data received for 200 ms");
}

TEST(HttpClientConnect, RefusedAndUnansweredConnections) {
  // A port that was just free and now has no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 gets a free port. Closing the socket without listening leaves that port with
  // no listener, so a connect to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  ::close(fd);

  auto refused = client()->send(Request::get(url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain_text(),
            "request to " + url + " failed: could not connect: Connection refused");

  // A listener that never accepts and whose queue is full leaves new connections waiting.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 plus three non-blocking connects that are never accepted fill the queue, so the
  // client's connect waits until its own limit ends it.
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  std::string waiting = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  ClientOptions options;
  // connect_timeout is far below timeout, so the connect limit is the one that ends the call.
  options.connect_timeout = 200ms;
  options.timeout = 5s;
  auto unanswered = client(options)->send(Request::get(waiting));
  // The sockets are closed before the asserts, so an assert that returns early cannot leave them
  // open.
  for (int f : fillers) ::close(f);
  ::close(listener);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().chain_text(),
            "request to " + waiting + " failed: could not connect within 200 ms");
}

TEST_F(HttpClientTest, CancelEndsAWaitingCall) {
  Reply slow = Reply::json(200, "{}");
  slow.delay = 20s;
  server.push_reply(slow);
  std::atomic<bool> cancel{false};
  // The raiser waits until the server has seen the request, so cancel is set while send is waiting
  // on the 20 s reply.
  std::thread raiser([&] {
    server.wait_for_requests(1, 5s);
    cancel = true;
  });
  CallOptions call;
  // The call reads the flag through a pointer, so cancel must live until send returns.
  call.cancel = &cancel;
  auto response = client()->send(Request::get(server.base_url("/c")), call);
  raiser.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().chain_text(),
            "request to http://127.0.0.1:" + std::to_string(server.port()) +
                "/c failed: the request was cancelled");
  // is_cancelled tells a cancel apart from other errors such as a timeout.
  EXPECT_TRUE(is_cancelled(response.error()));
  EXPECT_FALSE(is_cancelled(Error::message("timed out")));
}

TEST_F(HttpClientTest, StreamHandsOverHeadThenDataWithProgress) {
  std::string big(200'000, 'x');
  // Every seventh byte is set to a letter, so any chunk that is dropped or out of order changes
  // the result.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  server.push_reply(Reply::text(200, "application/octet-stream", big));
  int heads = 0;
  std::string got;
  std::uint64_t last_done = 0;
  std::optional<std::uint64_t> last_total;
  StreamHandler handler;
  // on_head runs once, before any data arrives.
  handler.on_head = [&](const ResponseHead& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(got.empty());
    return true;
  };
  handler.on_data = [&](std::string_view data) {
    got.append(data);
    return true;
  };
  CallOptions call;
  // Progress never goes backwards, and the last report has the full size as both done and total.
  call.on_progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    EXPECT_GE(done, last_done);
    last_done = done;
    last_total = total;
  };
  ASSERT_TRUE(client()->stream(Request::get(server.base_url("/big")), handler, call));
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, big);
  EXPECT_EQ(last_done, big.size());
  EXPECT_EQ(last_total, big.size());
}

TEST_F(HttpClientTest, ReceiverCanStopAStreamAndSendCapsTheBody) {
  server.push_reply(Reply::text(200, "text/plain", std::string(100'000, 'y')));
  StreamHandler handler;
  // Returning false from on_data stops the stream, which then fails with a body-reading error.
  handler.on_data = [](std::string_view) { return false; };
  auto stopped = client()->stream(Request::get(server.base_url("/s")), handler);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().chain_text(),
            "could not read the response body from http://127.0.0.1:" +
                std::to_string(server.port()) + "/s: the receiver stopped the transfer");

  server.push_reply(Reply::text(200, "text/plain", std::string(1000, 'z')));
  CallOptions call;
  // max_body_bytes caps send. A 1000-byte body over a 100-byte cap gives a response with a
  // body_error, not a failed call.
  call.max_body_bytes = 100;
  auto capped = client()->send(Request::get(server.base_url("/s")), call);
  ASSERT_TRUE(capped.has_value());
  ASSERT_TRUE(capped->body_error.has_value());
  EXPECT_TRUE(capped->body_error->chain_text().ends_with(": the body is larger than 100 bytes"));
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitAndBadUrls) {
  auto request = Request::get(server.base_url("/"));
  // A header value holding CR LF is refused before anything is sent.
  request.add_header("X-Smuggle", "a\r\nInjected: yes");
  auto r = client()->send(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain_text(), "invalid header `X-Smuggle`");
  EXPECT_FALSE(client()->send(Request::get("ftp://127.0.0.1/")).has_value());
  // Neither refused request reached the server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpSecrets, RedactsLongSecretsOnly) {
  // The secret inside the message is replaced by [redacted].
  EXPECT_EQ(redact_secret("Incorrect API key provided: sk-abcdefgh1234.", "sk-abcdefgh1234"),
            "Incorrect API key provided: [redacted].");
  // A one-letter secret is left in place, since only long secrets are redacted.
  EXPECT_EQ(redact_secret("k and k", "k"), "k and k");
  // Each occurrence is replaced, including ones that sit next to each other.
  EXPECT_EQ(redact_secret("xsecret-keysecret-key", "secret-key"), "x[redacted][redacted]");
}

}  // namespace
}  // namespace mirvel::net
