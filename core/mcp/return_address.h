// The host of a client's return address, as registration checks it and as Mirvel shows it
// to the user: a host that hides characters (a right-to-left override, a zero-width joiner)
// could read as another, familiar host, and a host in another script can look like one, so
// the first is refused and the second is shown in the ASCII form that names the server.
#pragma once

#include <string>
#include <string_view>

namespace mirvel {

// The authority of an address: the text after the first "://" (the whole text when there
// is none) up to the first "/" or "?".
std::string_view uri_authority(std::string_view uri);

// The host of an authority: for "[" the text up to and with the first "]" (the whole
// authority without one), otherwise the text before the first ":".
std::string_view authority_host(std::string_view authority);

// Whether two texts are equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether a request's "Host" header names this computer itself: "127.0.0.1", "localhost"
// or "[::1]" in any case, with or without one trailing "." and with or without ":" and a
// port of digits. Anything else, an empty header among it, names another host.
bool is_loopback_host(std::string_view host);

// Whether the text (an authority) holds a control or format character (Unicode Cc or Cf),
// or bytes that are not UTF-8.
bool hides_characters(std::string_view text);

// The authority as the user is shown it: a host that is not plain ASCII in its IDNA ASCII
// form ("xn--" labels); where the host has none, every byte outside ASCII percent-encoded,
// as is every such byte after the host. ASCII text comes back unchanged.
std::string ascii_authority(std::string_view authority);

}  // namespace mirvel
