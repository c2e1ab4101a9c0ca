// Secrets in the system's credential store (the API keys of the providers and the ngrok
// authtoken, never kept anywhere else), the short hint by which the pages show a saved
// key, random tokens, and bytes as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mirvel/platform/secret_store.h"

namespace mirvel {

// Every entry lives under this service name.
inline constexpr std::string_view kSecretService = "tallowmere";
// Entry names besides the providers' own (ProviderInfo::credential_entry).
inline constexpr std::string_view kNgrokAuthtokenEntry = "ngrok-authtoken";
// Holds nothing any more; deleted at every start.
inline constexpr std::string_view kRetiredMcpTokenEntry = "mcp-token";

// The store that the calls without a store argument use: set once by the application at
// start (the desktop keyring), replaced by tests. Without one, every call fails as a store
// that cannot be opened.
void set_secret_store(std::shared_ptr<platform::SecretStore> store);
std::shared_ptr<platform::SecretStore> secret_store();

// The secret of an entry with Unicode white space trimmed from both ends; none when the
// entry does not exist or is blank. Errors: "could not open the system keyring" and
// "could not read the API key from the system keyring", with the store's reason as cause.
Result<std::optional<std::string>> read_secret(std::string_view entry);
Result<std::optional<std::string>> read_secret(platform::SecretStore& store,
                                               std::string_view entry);

// Stores the value unchanged (nothing is trimmed). Errors: "could not open the system
// keyring" and "could not save the API key to the system keyring".
Result<void> save_secret(std::string_view entry, std::string_view value);
Result<void> save_secret(platform::SecretStore& store, std::string_view entry,
                         std::string_view value);

// Deletes an entry; one that does not exist counts as deleted. Errors: "could not open the
// system keyring" and "could not remove the API key from the system keyring".
Result<void> delete_secret(std::string_view entry);
Result<void> delete_secret(platform::SecretStore& store, std::string_view entry);

// "…" (U+2026) followed by the last four characters (code points) of the key, or by the
// whole key when it has four or fewer.
std::string api_key_hint(std::string_view key);

// 32 bytes from the system's cryptographic random source as 64 lower-case hex digits.
// Fails with "no random bytes from the system: " and the reason.
Result<std::string> random_token_hex();

// `length` characters drawn independently and uniformly from `alphabet` (single bytes) with
// the same source; empty for an empty alphabet. Fails as random_token_hex.
Result<std::string> random_code(std::string_view alphabet, std::size_t length);

// Each byte as two lower-case hexadecimal digits, high digit first, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace mirvel
