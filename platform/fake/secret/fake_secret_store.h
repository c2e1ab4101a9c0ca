// An in-memory credential store for tests: keeps secrets in a map, and answers chosen
// failures on demand so that every error path of its callers can be reached.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirvel/platform/secret_store.h"

namespace mirvel::platform {

class FakeSecretStore final : public SecretStore {
 public:
  enum class Call { Read, Write, Remove };

  SecretReply read(std::string_view service, std::string_view entry) override;
  SecretReply write(std::string_view service, std::string_view entry,
                    std::string_view value) override;
  SecretReply remove(std::string_view service, std::string_view entry) override;

  // From now on every call of this kind answers `status` with `detail` (nothing stored
  // changes), until clear_failures().
  void fail(Call call, SecretStatus status, std::string detail);
  void clear_failures();

  // What is stored for (service, entry), exactly as written; none when nothing is.
  std::optional<std::string> stored(std::string_view service, std::string_view entry) const;
  // Number of calls of each kind so far, failed ones included.
  int calls(Call call) const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Failure {
    SecretStatus status;
    std::string detail;
  };

  std::optional<SecretReply> injected(Call call);

  mutable std::mutex mutex_;
  std::map<Key, std::string> secrets_;
  std::map<Call, Failure> failures_;
  std::map<Call, int> calls_;
};

}  // namespace mirvel::platform
