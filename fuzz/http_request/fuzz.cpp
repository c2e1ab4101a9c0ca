// The HTTP request reader as a client on the network meets it: each input is the bytes a
// connection sends before it closes its side. A request that is read goes through the
// guard (on the loopback address and published) and the routing, and its answer's head is
// written, as the server's connection thread does.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "common/signed_in.h"
#include "core/mcp/http_server.h"
#include "core/mcp/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = read_request_from_bytes(bytes);
  if (auto* refused = std::get_if<std::uint16_t>(&read)) {
    if (*refused != 400 && *refused != 431) __builtin_trap();
    return 0;
  }
  const HttpRequest& request = std::get<HttpRequest>(read);
  if (request.body.size() > kMaxBodyBytes) __builtin_trap();
  static const fuzz::EchoHandler handler;
  static const auto oauth = fuzz::signed_in_state();
  for (bool loopback : {true, false}) {
    const RequestGuard guard{5005, loopback, "https://fuzz.ngrok.app"};
    if (!request_is_allowed(request, guard)) continue;
    (void)response_head(route_request(*oauth, handler, request));
  }
  return 0;
}
