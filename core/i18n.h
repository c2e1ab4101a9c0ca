// The texts the user reads, in English and Greek: the process-wide interface language,
// the lookup of a text by key with its {name} placeholders filled, and the rendering of
// localized errors (an error that carries a text key and named arguments instead of a
// finished sentence).
//
// A localized error is an `Error` made with `Error::localized(key)`; the builders below add
// its arguments and its cause. Its own display text (`Error::text`) is its English
// rendering; `localized_error_text` renders it in the language of the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_status.h"

namespace mirvel {

enum class Language : std::uint8_t { English = 0, Greek = 1 };

// The interface language of the process: English until it is set. Set by the start-up
// from the setting `ui_language` and by saving settings; read by any thread without a lock.
Language current_language();
void set_current_language(Language language);
// Greek exactly when the setting `ui_language` is "el"; English for anything else.
Language language_of_setting(std::string_view ui_language);
// "en" or "el".
std::string_view language_code(Language language);

// The compiled-in dictionary of a language: the exact bytes of ui/i18n/<code>.json, the
// same bytes the pages are served.
std::string_view dictionary_bytes(Language language);

// An English and a Greek dictionary, each parsed from its JSON text (one flat object of
// strings) on its first lookup; safe when several threads make that first lookup at once.
// A text that does not parse as such an object gives an empty dictionary. The process uses
// the one built from the compiled-in files; tests build their own.
class TextDictionaries {
 public:
  // The texts are not copied: they must live as long as the object.
  TextDictionaries(std::string_view english_json, std::string_view greek_json);
  ~TextDictionaries();
  TextDictionaries(const TextDictionaries&) = delete;
  TextDictionaries& operator=(const TextDictionaries&) = delete;

  // The text of `key` in `language` (an empty text stays empty); the English text when
  // that language's dictionary is empty or has no such key; the key itself when English
  // has none either. The Greek dictionary is parsed only when a Greek lookup happens.
  std::string translate(Language language, std::string_view key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The dictionaries compiled into the program.
const TextDictionaries& compiled_dictionaries();

// `translate` of the compiled-in dictionaries. Never fails.
std::string translate(Language language, std::string_view key);
// `translate`, then `fill_placeholders` with `args`.
std::string translate_with_args(Language language, std::string_view key, const TextArgs& args);

// Replaces each {name} in one pass from left to right by the value of the first argument
// with that name. A placeholder without an argument, and a brace that opens none, stay as
// written; values are inserted as they are and never filled again.
std::string fill_placeholders(std::string_view text, const TextArgs& args);

// The text of one localized link in `language`: its key translated and its arguments
// filled. Its cause is not part of it.
std::string render_localized(const LocalizedKey& localized, Language language);
// The text for the user of an error and its causes, outermost first: each localized link
// rendered in `language`, each other link by its own (English) text, joined with ": ".
std::string localized_error_text(Language language, const Error& error);

// --- Building a localized error --------------------------------------------------------
// Each builder takes the error by value, adds one thing and gives it back, so that they
// chain: localized_arg_u64(Error::localized("err.local.downloading"), "percent", 42).
// Arguments keep the order in which they were added; given to an error that is not
// localized, an argument builder returns it unchanged.

// A copy of a text.
Error localized_arg_str(Error localized, std::string_view name, std::string_view value);
// An owned text, taken over.
Error localized_arg_string(Error localized, std::string_view name, std::string value);
// An unsigned integer in decimal digits, without separators.
Error localized_arg_u64(Error localized, std::string_view name, std::uint64_t value);
// An HTTP status as `http_status_text` writes it ("404 Not Found").
Error localized_arg_status(Error localized, std::string_view name, unsigned status);
// The display text of a value: an error's own text (without its causes).
Error localized_arg_display(Error localized, std::string_view name, const Error& value);
// The argument "path": the display form of a file path (`path_display_text`).
Error localized_arg_path(Error localized, const std::filesystem::path& path);
// Sets the cause of the localized error, replacing the one it had.
Error localized_with_source(Error localized, Error source);

// A path as text for the user: its bytes as UTF-8, each part that is not valid UTF-8
// replaced by U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

}  // namespace mirvel
