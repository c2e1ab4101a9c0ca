// Routing with the access check: the input becomes one request (method, target, headers
// and body, separated by line breaks as below), which the guard of a published server
// checks and the routing answers against a signed-in authorization state.
//
//   METHOD TARGET\n
//   name: value\n        (any number of header lines)
//   \n
//   body
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/signed_in.h"
#include "core/mcp/routes.h"

namespace {

using namespace mirvel;

HttpRequest request_of(std::string_view text) {
  HttpRequest request;
  const std::size_t head_end = text.find("\n\n");
  std::string_view head = text.substr(0, head_end);
  if (head_end != std::string_view::npos) request.body = std::string(text.substr(head_end + 2));
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = head.find('\n', start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string_view first = lines.front();
  const std::size_t space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  if (space != std::string_view::npos) request.target = std::string(first.substr(space + 1));
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.headers = header_list(std::vector<std::string_view>(lines.begin() + 1, lines.end()));
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const HttpRequest request = request_of(text);
  static const fuzz::EchoHandler handler;
  auto oauth = fuzz::signed_in_state();
  for (bool loopback : {true, false}) {
    const RequestGuard guard{5005, loopback, "https://fuzz.ngrok.app"};
    if (!request_is_allowed(request, guard)) continue;
    const HttpResponse response = route_request(*oauth, handler, request);
    (void)response_head(response);
  }
  return 0;
}
