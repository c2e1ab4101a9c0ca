#include "core/audio/mic_status.h"

#include <mutex>

namespace mirvel::audio {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::optional<LocalizedKey> mic_status_key(const MicStatus& status) {
  return std::visit(
      Overloaded{
          [](const MicOpening&) -> std::optional<LocalizedKey> {
            return LocalizedKey{"mic.opening", {}};
          },
          [](const MicDevice&) -> std::optional<LocalizedKey> { return std::nullopt; },
          [](const MicSystemDefault& s) -> std::optional<LocalizedKey> {
            return LocalizedKey{"mic.system_default", {{"name", s.name}}};
          },
          [](const MicFallback& s) -> std::optional<LocalizedKey> {
            return LocalizedKey{"mic.fallback", {{"name", s.name}, {"wanted", s.wanted}}};
          },
          [](const MicUnavailable& s) -> std::optional<LocalizedKey> {
            return LocalizedKey{"mic.unavailable", {{"detail", s.detail}}};
          },
      },
      status);
}

std::string mic_status_text(const MicStatus& status, Language language) {
  if (const auto* device = std::get_if<MicDevice>(&status)) return device->name;
  const auto key = mic_status_key(status);
  return translate_with_args(language, key->key, key->args);
}

MicStatus MicStatusCell::get() const {
  std::shared_lock lock(mutex_);
  return status_;
}

void MicStatusCell::set(MicStatus status) {
  std::unique_lock lock(mutex_);
  status_ = std::move(status);
}

}  // namespace mirvel::audio
