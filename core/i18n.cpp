#include "core/i18n.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <unicode/utf8.h>

#include "core/json.h"
#include "core/shared/dictionary_bytes.h"

namespace mirvel {

namespace {

// A single byte, so that a reader on another thread sees the old or the new language
// while it changes, never anything else.
std::atomic<Language> g_language{Language::English};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using Dictionary = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// A dictionary that does not parse as one object of strings gives an empty map: its
// lookups fall through to English (or to the key), and nothing is reported, because a
// text lookup must never fail its caller.
Dictionary load_dictionary(std::string_view bytes) {
  Dictionary map;
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return map;
  for (const auto& member : parsed->members) {
    if (member.value.kind != json::Value::Kind::String) return Dictionary{};
    // A repeated key keeps its later text, as a plain JSON object reader would.
    map.insert_or_assign(member.key, member.value.text);
  }
  return map;
}

const std::string* find_text(const Dictionary& map, std::string_view key) {
  if (map.empty()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Rebuilds a localized error with one more argument; its cause stays.
Error with_argument(Error localized, std::string_view name, std::string value) {
  const LocalizedKey* key = localized.localized_key();
  if (key == nullptr) return localized;
  TextArgs args = key->args;
  args.emplace_back(std::string(name), std::move(value));
  Error rebuilt = Error::localized(key->key, std::move(args));
  if (const Error* source = localized.source()) {
    rebuilt = std::move(rebuilt).with_source(*source);
  }
  return rebuilt;
}

std::string render_english(const LocalizedKey& localized) {
  return render_localized(localized, Language::English);
}

}  // namespace

}  // namespace mirvel

// Installs the English rendering of localized errors into the error type. Runs when the
// program starts (below); the build keeps this object in every program that links the
// core by naming this symbol to the linker.
extern "C" void mirvel_i18n_install_renderer() {
  mirvel::Error::set_english_renderer(&mirvel::render_english);
}

namespace {
[[maybe_unused]] const bool renderer_installed = (mirvel_i18n_install_renderer(), true);
}  // namespace

namespace mirvel {

Language current_language() {
  return g_language.load(std::memory_order_relaxed);
}

void set_current_language(Language language) {
  g_language.store(language, std::memory_order_relaxed);
}

Language language_of_setting(std::string_view ui_language) {
  return ui_language == "el" ? Language::Greek : Language::English;
}

std::string_view language_code(Language language) {
  return language == Language::Greek ? "el" : "en";
}

std::string_view dictionary_bytes(Language language) {
  return language == Language::Greek ? compiled_dictionary::greek()
                                     : compiled_dictionary::english();
}

// Each dictionary is parsed on its first use under a once flag (several threads may make
// their first lookup at the same moment) and only read afterwards, without a lock.
struct TextDictionaries::Impl {
  struct Lazy {
    std::string_view text;
    mutable std::once_flag once;
    mutable Dictionary map;

    const Dictionary& get() const {
      std::call_once(once, [this] { map = load_dictionary(text); });
      return map;
    }
  };
  Lazy english;
  Lazy greek;
};

TextDictionaries::TextDictionaries(std::string_view english_json, std::string_view greek_json)
    : impl_(std::make_unique<Impl>()) {
  impl_->english.text = english_json;
  impl_->greek.text = greek_json;
}

TextDictionaries::~TextDictionaries() = default;

std::string TextDictionaries::translate(Language language, std::string_view key) const {
  const Dictionary& chosen =
      language == Language::Greek ? impl_->greek.get() : impl_->english.get();
  // A text that is present but empty is still that language's text.
  if (const std::string* text = find_text(chosen, key)) return *text;
  if (const std::string* text = find_text(impl_->english.get(), key)) return *text;
  return std::string(key);
}

const TextDictionaries& compiled_dictionaries() {
  // Never destroyed: lookups may still happen while the program ends.
  static const TextDictionaries* dictionaries =
      new TextDictionaries(compiled_dictionary::english(), compiled_dictionary::greek());
  return *dictionaries;
}

std::string translate(Language language, std::string_view key) {
  return compiled_dictionaries().translate(language, key);
}

std::string translate_with_args(Language language, std::string_view key, const TextArgs& args) {
  return fill_placeholders(translate(language, key), args);
}

std::string fill_placeholders(std::string_view text, const TextArgs& args) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    rest.remove_prefix(open + 1);
    const std::size_t close = args.empty() ? std::string_view::npos : rest.find('}');
    if (close == std::string_view::npos) {
      out.push_back('{');
      continue;
    }
    // The name runs to the first closing brace and may itself hold an opening one: when no
    // argument has that name, only the "{" is copied and scanning goes on just after it,
    // so "{a{x}" still fills {x}.
    const std::string_view name = rest.substr(0, close);
    const TextArg* found = nullptr;
    for (const TextArg& arg : args) {
      if (arg.first == name) {
        found = &arg;
        break;
      }
    }
    if (found == nullptr) {
      out.push_back('{');
      continue;
    }
    out.append(found->second);
    rest.remove_prefix(close + 1);
  }
}

std::string render_localized(const LocalizedKey& localized, Language language) {
  return fill_placeholders(translate(language, localized.key), localized.args);
}

std::string localized_error_text(Language language, const Error& error) {
  std::string out;
  for (const Error* link = &error; link != nullptr; link = link->source()) {
    if (link != &error) out += ": ";
    if (const LocalizedKey* key = link->localized_key()) {
      out += render_localized(*key, language);
    } else {
      out += link->text();
    }
  }
  return out;
}

Error localized_arg_str(Error localized, std::string_view name, std::string_view value) {
  return with_argument(std::move(localized), name, std::string(value));
}

Error localized_arg_string(Error localized, std::string_view name, std::string value) {
  return with_argument(std::move(localized), name, std::move(value));
}

Error localized_arg_u64(Error localized, std::string_view name, std::uint64_t value) {
  return with_argument(std::move(localized), name, std::to_string(value));
}

Error localized_arg_status(Error localized, std::string_view name, unsigned status) {
  return with_argument(std::move(localized), name, http_status_text(status));
}

Error localized_arg_display(Error localized, std::string_view name, const Error& value) {
  return with_argument(std::move(localized), name, value.text());
}

Error localized_arg_path(Error localized, const std::filesystem::path& path) {
  return with_argument(std::move(localized), "path", path_display_text(path));
}

Error localized_with_source(Error localized, Error source) {
  const LocalizedKey* key = localized.localized_key();
  if (key == nullptr) return localized;
  return Error::localized(key->key, key->args).with_source(std::move(source));
}

std::string path_display_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

}  // namespace mirvel
