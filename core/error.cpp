#include "core/error.h"

#include <atomic>

namespace mirvel {

namespace {

// Until the dictionaries install a renderer, a localized link shows its key: never empty,
// and still enough to find the failure in a log.
std::string render_key_only(const LocalizedKey& key) {
  return key.key;
}

std::atomic<Error::LocalizedRenderer> english_renderer{&render_key_only};

}  // namespace

Error Error::message(std::string text) {
  Error e;
  e.message_ = std::move(text);
  return e;
}

Error Error::localized(std::string key, TextArgs args) {
  Error e;
  e.localized_ =
      std::make_shared<const LocalizedKey>(LocalizedKey{std::move(key), std::move(args)});
  return e;
}

Error Error::context(std::string text, Error cause) {
  return message(std::move(text)).with_source(std::move(cause));
}

Error Error::with_source(Error cause) && {
  // Attach below the deepest link so that an error that already has causes keeps them.
  if (!source_) {
    source_ = std::make_shared<const Error>(std::move(cause));
  } else {
    Error inner = *source_;
    source_ = std::make_shared<const Error>(std::move(inner).with_source(std::move(cause)));
  }
  return std::move(*this);
}

std::string Error::text() const {
  if (localized_) return english_renderer.load()(*localized_);
  return message_;
}

std::string Error::chain_text() const {
  std::string out = text();
  for (const Error* e = source(); e != nullptr; e = e->source()) {
    out += ": ";
    out += e->text();
  }
  return out;
}

void Error::set_english_renderer(LocalizedRenderer renderer) {
  english_renderer.store(renderer ? renderer : &render_key_only);
}

}  // namespace mirvel
