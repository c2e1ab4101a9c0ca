#include "platform/fake/secret/fake_secret_store.h"

namespace mirvel::platform {

std::optional<SecretReply> FakeSecretStore::injected(Call call) {
  ++calls_[call];
  auto it = failures_.find(call);
  if (it == failures_.end()) return std::nullopt;
  SecretReply reply;
  reply.status = it->second.status;
  reply.detail = it->second.detail;
  return reply;
}

SecretReply FakeSecretStore::read(std::string_view service, std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto failure = injected(Call::Read)) return *failure;
  SecretReply reply;
  auto it = secrets_.find(Key(service, entry));
  if (it == secrets_.end()) {
    reply.status = SecretStatus::NotFound;
  } else {
    reply.value = it->second;
  }
  return reply;
}

SecretReply FakeSecretStore::write(std::string_view service, std::string_view entry,
                                   std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto failure = injected(Call::Write)) return *failure;
  secrets_[Key(service, entry)] = std::string(value);
  return SecretReply{};
}

SecretReply FakeSecretStore::remove(std::string_view service, std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto failure = injected(Call::Remove)) return *failure;
  SecretReply reply;
  if (secrets_.erase(Key(service, entry)) == 0) reply.status = SecretStatus::NotFound;
  return reply;
}

void FakeSecretStore::fail(Call call, SecretStatus status, std::string detail) {
  std::lock_guard lock(mutex_);
  failures_[call] = Failure{status, std::move(detail)};
}

void FakeSecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::optional<std::string> FakeSecretStore::stored(std::string_view service,
                                                   std::string_view entry) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(Key(service, entry));
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

int FakeSecretStore::calls(Call call) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace mirvel::platform
