/*
 * Keeps one process-wide credential store behind a mutex and sends reads, writes and deletions of
 * named entries through it. Each store status becomes either a value or a two-level error whose
 * cause is the store's own reason. Every operation has a form that takes an explicit store and a
 * form that fetches the shared one; the second fails as an unopenable keyring until
 * set_secret_store has run. The file also builds the masked hint of a key from its last code
 * points, and draws hex tokens and codes from libsodium, which is initialised once on first use.
 */
#include "core/secret.h"

#include <array>
#include <mutex>
#include <utility>

#include <sodium.h>
#include <unicode/utf8.h>

#include "core/unicode.h"

namespace mirvel {

namespace {

// The messages speak of the API key for every entry, the ngrok authtoken included: the
// user meets them only around keys and tokens, and one wording reads the same everywhere.
constexpr std::string_view kOpenFailed = "could not open the system keyring";
constexpr std::string_view kReadFailed = "could not read the API key from the system keyring";
constexpr std::string_view kSaveFailed = "could not save the API key to the system keyring";
constexpr std::string_view kRemoveFailed = "could not remove the API key from the system keyring";

// Guards only the pointer: the store's own calls run outside the lock, on a copy that secret_store
// has handed out.
std::mutex g_store_mutex;
std::shared_ptr<platform::SecretStore> g_store;

// The store's own reason becomes the cause, so that the user sees both what Mirvel was
// doing and why the keyring refused.
Error store_error(std::string_view message, const platform::SecretReply& reply) {
  // An empty detail gets a fixed reason, so the cause line is never blank.
  std::string reason = reply.detail.empty() ? "the credential store gave no reason" : reply.detail;
  return Error::context(std::string(message), Error::message(std::move(reason)));
}

Error no_store_error() {
  return Error::context(std::string(kOpenFailed), Error::message("no credential store is set up"));
}

}  // namespace

void set_secret_store(std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

// Returns a copy of the shared pointer, so the caller keeps the store alive even if
// set_secret_store replaces or clears it during the call.
std::shared_ptr<platform::SecretStore> secret_store() {
  std::lock_guard lock(g_store_mutex);
  return g_store;
}

Result<std::optional<std::string>> read_secret(platform::SecretStore& store,
                                               std::string_view entry) {
  platform::SecretReply reply = store.read(kSecretService, entry);
  // A value of only white space counts as no secret, the same as a missing entry; Failed, and any
  // status outside the four listed, falls through to the read error.
  switch (reply.status) {
    case platform::SecretStatus::Ok: {
      const std::string_view trimmed = unicode::trim_white_space(reply.value);
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
    case platform::SecretStatus::NotFound:
      return std::nullopt;
    case platform::SecretStatus::Unavailable:
      return fail(store_error(kOpenFailed, reply));
    case platform::SecretStatus::Failed:
      break;
  }
  return fail(store_error(kReadFailed, reply));
}

Result<void> save_secret(platform::SecretStore& store, std::string_view entry,
                         std::string_view value) {
  platform::SecretReply reply = store.write(kSecretService, entry, value);
  // NotFound is not success for a write: it falls through to the save error together with Failed.
  switch (reply.status) {
    case platform::SecretStatus::Ok:
      return {};
    case platform::SecretStatus::Unavailable:
      return fail(store_error(kOpenFailed, reply));
    case platform::SecretStatus::NotFound:
    case platform::SecretStatus::Failed:
      break;
  }
  return fail(store_error(kSaveFailed, reply));
}

Result<void> delete_secret(platform::SecretStore& store, std::string_view entry) {
  platform::SecretReply reply = store.remove(kSecretService, entry);
  // Deleting an absent entry succeeds, so the call can be repeated without error.
  switch (reply.status) {
    case platform::SecretStatus::Ok:
    case platform::SecretStatus::NotFound:
      return {};
    case platform::SecretStatus::Unavailable:
      return fail(store_error(kOpenFailed, reply));
    case platform::SecretStatus::Failed:
      break;
  }
  return fail(store_error(kRemoveFailed, reply));
}

// Each store-less form fails with the open error when no store has been set, and never reaches any
// keyring.
Result<std::optional<std::string>> read_secret(std::string_view entry) {
  auto store = secret_store();
  if (!store) return fail(no_store_error());
  return read_secret(*store, entry);
}

Result<void> save_secret(std::string_view entry, std::string_view value) {
  auto store = secret_store();
  if (!store) return fail(no_store_error());
  return save_secret(*store, entry, value);
}

Result<void> delete_secret(std::string_view entry) {
  auto store = secret_store();
  if (!store) return fail(no_store_error());
  return delete_secret(*store, entry);
}

std::string api_key_hint(std::string_view key) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto length = static_cast<std::int32_t>(key.size());
  std::int32_t count = 0;
  // ICU's U8_FWD_1 steps over one code point, or over one malformed sequence, so count is in code
  // points, not bytes; the second loop then steps past all but the last four. Example:
  // "sk-abcd1234" has 11 code points, 7 are skipped, start is 7 and the hint is "…1234". For a key
  // of three code points, count - 4 is negative, the skip loop never runs and the whole key
  // follows the ellipsis.
  for (std::int32_t i = 0; i < length; ++count) U8_FWD_1(s, i, length);
  std::int32_t start = 0;
  for (std::int32_t skip = count - 4; skip > 0; --skip) U8_FWD_1(s, start, length);
  std::string hint = "\u2026";
  hint.append(key.substr(static_cast<std::size_t>(start)));
  return hint;
}

namespace {

// sodium_init is safe to call from several threads and more than once.
bool random_source_ready() {
  // The function-local static runs sodium_init once per process; libsodium returns 0 on success, 1
  // when already initialised and -1 on failure, so only a negative value means no random source.
  static const int initialised = sodium_init();
  return initialised >= 0;
}

constexpr std::string_view kNoRandomSource =
    "no random bytes from the system: the random source could not be initialised";

}  // namespace

Result<std::string> random_token_hex() {
  if (!random_source_ready()) return fail_message(std::string(kNoRandomSource));
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string token = hex_lower(bytes);
  // The raw bytes are wiped from the stack once encoded; the returned hex text holds the same
  // randomness and is the caller's to handle.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

Result<std::string> random_code(std::string_view alphabet, std::size_t length) {
  // The random-source check comes first, so even an empty alphabet or a zero length fails when
  // libsodium could not be initialised.
  if (!random_source_ready()) return fail_message(std::string(kNoRandomSource));
  std::string code;
  if (alphabet.empty()) return code;
  code.reserve(length);
  // randombytes_uniform draws without the bias of a plain modulo.
  const auto size = static_cast<std::uint32_t>(alphabet.size());
  // randombytes_uniform(size) returns a value below size, so each index stays inside the alphabet.
  for (std::size_t i = 0; i < length; ++i) code.push_back(alphabet[randombytes_uniform(size)]);
  return code;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // The high four bits pick the first digit and the low four the second: 0xA5 gives "a5", and
    // {0x00, 0xFF} gives "00ff".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  // Reading the characters as unsigned bytes keeps a char above 0x7F, which is negative where char
  // is signed, mapping to digits 0 to 15.
  return hex_lower(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace mirvel
