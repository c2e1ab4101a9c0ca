// The decoders of what the authorization server reads from a browser or a client: query
// strings and form bodies (and the text of each name and value) and cookie headers, fed also
// to the endpoints that take them whole: "/authorize" with a query, "/authorize/wait" with a
// query and cookies, "/token" with a form body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/signed_in.h"
#include "core/mcp/form.h"
#include "core/mcp/oauth_endpoints.h"
#include "core/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string lossy = utf8_lossy(text);
  if (!unicode::is_valid_utf8(lossy)) __builtin_trap();
  const std::string decoded = form_decode(text);
  if (!unicode::is_valid_utf8(decoded)) __builtin_trap();
  for (const auto& [name, value] : query_pairs(text)) {
    if (!unicode::is_valid_utf8(name) || !unicode::is_valid_utf8(value)) __builtin_trap();
  }

  auto oauth = fuzz::signed_in_state();
  (void)oauth_authorize(*oauth, text);
  (void)oauth_authorize_wait(*oauth, text, text);
  (void)cookie_values(text, kSignInCookie);
  (void)oauth_token(*oauth, text);
  return 0;
}
