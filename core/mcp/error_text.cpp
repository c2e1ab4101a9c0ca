/*
 * Renders an error and its cause chain as localized text, by default in the current interface
 * language.
 */
#include "core/mcp/error_text.h"

namespace mirvel {

std::string error_chain_text(const Error& error, Language language) {
  return localized_error_text(language, error);
}

std::string error_chain_text(const Error& error) {
  return error_chain_text(error, current_language());
}

}  // namespace mirvel
