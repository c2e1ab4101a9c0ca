// The text of an error as the AI-client server shows it: to the user in the pages and
// the log, or to an AI client in a failed tool result.
#pragma once

#include <string>

#include "core/error.h"
#include "core/i18n.h"

namespace mirvel {

// The message of the error followed by the message of each of its causes, outermost
// first, joined by ": ". A localized link is rendered in `language` (its key translated,
// its arguments filled); any other link by its own text. Never fails.
std::string error_chain_text(const Error& error, Language language);
// The same in the interface language of the moment.
std::string error_chain_text(const Error& error);

}  // namespace mirvel
