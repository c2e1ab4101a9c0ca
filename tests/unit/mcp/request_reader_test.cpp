// The request reader over bytes held in memory: the same framing and limits as a
// connection of the server that sends the bytes and then closes its side.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/mcp/http_server.h"

namespace mirvel {
namespace {

// Runs each byte string through read_request_from_bytes. The result is either an HttpRequest or a
// status number refusing the bytes, and each case states which one it expects.
TEST(RequestFromBytes, FramingTable) {
  struct Case {
    std::string bytes;
    std::uint16_t refused;  // 0: read
    std::string path;
    std::string body;
    bool too_large = false;
  };
  // A single header line of kMaxHeadBytes letters with no closing blank line pushes the head past
  // its limit. It is expected to be refused with 431, not 400.
  const std::string big_head = "GET / HTTP/1.1\r\nx: " + std::string(kMaxHeadBytes, 'a');
  // A declared length too large to accept still gives a request, flagged body_too_large with an
  // empty body. A body shorter than its length, a non-numeric length, a bad chunk size, a head
  // with no blank line, a missing method and empty input all give 400. Chunk extensions and
  // trailers are dropped, and bytes after a GET head are ignored.
  const std::vector<Case> cases = {
      {"GET /p?q=1 HTTP/1.1\r\nHost: h\r\n\r\nignored", 0, "/p", ""},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 0, "/mcp", "body"},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n"
       "T: 1\r\n\r\n",
       0, "/mcp", "abcde"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n{}", 0, "/mcp", "", true},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 9\r\n\r\nshort", 400, "", ""},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 1x\r\n\r\nb", 400, "", ""},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\n", 400, "", ""},
      {" / HTTP/1.1\r\n\r\n", 400, "", ""},
      {"", 400, "", ""},
      {big_head, 431, "", ""},
  };
  for (const auto& c : cases) {
    auto read = read_request_from_bytes(c.bytes);
    if (c.refused != 0) {
      // Only the first 60 bytes are printed, so the long-head case stays readable when it fails.
      ASSERT_TRUE(std::holds_alternative<std::uint16_t>(read)) << c.bytes.substr(0, 60);
      EXPECT_EQ(std::get<std::uint16_t>(read), c.refused) << c.bytes.substr(0, 60);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(read)) << c.bytes.substr(0, 60);
    const auto& request = std::get<HttpRequest>(read);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.body_too_large, c.too_large);
  }
}

}  // namespace
}  // namespace mirvel
