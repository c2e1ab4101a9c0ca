// The system's credential store: small secrets (API keys, tokens) kept by the desktop's
// keyring and found again by a service name and an entry name.
#pragma once

#include <string>
#include <string_view>

namespace mirvel::platform {

enum class SecretStatus {
  Ok,
  // No credential with that service and entry name exists (read and remove only).
  NotFound,
  // The store itself could not be reached or opened (no keyring service, no session).
  Unavailable,
  // Any other failure of the store.
  Failed,
};

struct SecretReply {
  SecretStatus status = SecretStatus::Ok;
  // The stored secret, exactly as it was written; set only by a successful read.
  std::string value;
  // The store's own description of a failure. It never holds a secret.
  std::string detail;
};

// One credential store. Every call is blocking and stands on its own: nothing stays open
// between calls. Implementations never fall back to a plain file.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret of (service, entry): Ok with the value, NotFound, or a failure.
  virtual SecretReply read(std::string_view service, std::string_view entry) = 0;
  // Stores `value` unchanged as the secret of (service, entry), replacing an older one.
  virtual SecretReply write(std::string_view service, std::string_view entry,
                            std::string_view value) = 0;
  // Deletes the credential of (service, entry): Ok, NotFound, or a failure.
  virtual SecretReply remove(std::string_view service, std::string_view entry) = 0;
};

}  // namespace mirvel::platform
