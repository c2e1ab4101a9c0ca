// Minisign public keys and signatures, and their verification with Ed25519: the legacy
// form signs the file itself ("Ed"), the pre-hashed form its BLAKE2b-512 digest ("ED");
// either way a second, global signature covers the signature and its trusted comment, so
// that the comment cannot be changed. Keys and signatures travel as base64 of their files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mirvel::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 digest of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key from base64 of a public-key file (its comment line and key line), or
// from the key line alone.
Result<MinisignPublicKey> parse_public_key(std::string_view text);

// Reads a signature file's four lines (untrusted comment, signature, trusted comment,
// global signature).
Result<MinisignSignature> parse_signature_file(std::string_view file_text);

// Reads a signature given as base64 of its file, the form the manifest carries.
Result<MinisignSignature> parse_signature_base64(std::string_view base64_text);

// Checks the signature of `data` and the global signature of the trusted comment against
// the key; the key ids must match as well.
Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::string_view data);

// The same for the contents of a file. A pre-hashed signature reads the file in pieces; a
// legacy one signs the contents themselves, which are then read whole.
Result<void> verify_signature_of_file(const MinisignPublicKey& key,
                                      const MinisignSignature& signature,
                                      const std::filesystem::path& file);

// The version a signature was made for: the value of the field "version:" among the
// trusted comment's fields (separated by blanks or tabs); none when there is no such field.
std::optional<std::string> signed_version(const MinisignSignature& signature);

// Standard base64 with padding; none for text that is not.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace mirvel::update
