// The one error type of Mirvel and the Result alias every fallible operation returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace mirvel {

// A named argument of a localized text: {name} in the text is replaced by value.
using TextArg = std::pair<std::string, std::string>;
using TextArgs = std::vector<TextArg>;

// A text key with its named arguments, turned into words only when it reaches the user.
struct LocalizedKey {
  std::string key;
  TextArgs args;
};

// An error: a display text (English) or a localized key, and an optional cause, so that
// errors form a chain from the outermost context down to the original failure.
class Error {
 public:
  Error() = default;

  // A plain error with an English display text.
  static Error message(std::string text);
  // An error meant for the user: a text key with named arguments.
  static Error localized(std::string key, TextArgs args = {});

  // Wraps `cause` under a new outer error with the English context text.
  static Error context(std::string text, Error cause);

  // This link's own display text: the message, or for a localized link its English
  // rendering (the key itself until a renderer is installed).
  std::string text() const;
  const LocalizedKey* localized_key() const { return localized_.get(); }
  const Error* source() const { return source_.get(); }

  // Adds a cause below this error; returns the error for chaining.
  Error with_source(Error cause) &&;

  // The whole chain in English, outermost first, joined with ": ".
  std::string chain_text() const;

  // Renders a localized link in English for text(); installed by the text dictionaries.
  using LocalizedRenderer = std::string (*)(const LocalizedKey&);
  static void set_english_renderer(LocalizedRenderer renderer);

 private:
  std::string message_;
  std::shared_ptr<const LocalizedKey> localized_;
  std::shared_ptr<const Error> source_;
};

template <class T>
using Result = tl::expected<T, Error>;

// The unexpected value of a Result, so that `return fail(Error::message("..."));` reads well.
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}
inline tl::unexpected<Error> fail_message(std::string text) {
  return fail(Error::message(std::move(text)));
}

}  // namespace mirvel

// Evaluates a Result expression; on error returns the error from the enclosing function,
// otherwise assigns the value to `lhs`.
#define MIRVEL_CONCAT_INNER(a, b) a##b
#define MIRVEL_CONCAT(a, b) MIRVEL_CONCAT_INNER(a, b)
#define MIRVEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)         \
  auto tmp = (expr);                                         \
  if (!tmp) return ::tl::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define ASSIGN_OR_RETURN(lhs, expr) \
  MIRVEL_ASSIGN_OR_RETURN_IMPL(MIRVEL_CONCAT(mirvel_result_, __LINE__), lhs, expr)
#define RETURN_IF_ERROR(expr)                                                      \
  do {                                                                             \
    auto mirvel_status = (expr);                                                   \
    if (!mirvel_status) return ::tl::unexpected(std::move(mirvel_status).error()); \
  } while (0)
