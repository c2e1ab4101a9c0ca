/*
 * Parses minisign public keys and signature files, and checks signatures with libsodium. Both
 * parsers go through decode_base64 and then check a fixed binary layout: two algorithm bytes, an
 * 8-byte key id, then the 32-byte key or the 64-byte signature. Verification first requires
 * matching key ids. It then checks the signature over the file, or over the file's 64-byte BLAKE2b
 * digest, and the global signature over the signature bytes followed by the trusted comment.
 * signed_version reads one field of that comment.
 */
#include "core/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace mirvel::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // Initialised once, on first use. sodium_init returns 0, or 1 when libsodium is already
  // initialised, and -1 on failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim_line(std::string_view line) {
  // Strips trailing carriage returns, blanks and tabs, and leading blanks and tabs.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Text that ends in a newline gives no trailing empty line: "a\r\nb\n" gives "a" and "b".
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  text = trim_line(text);
  // Four base64 characters decode to at most three bytes. 56 characters get room for 45 bytes,
  // more than the 42 they hold; the extra three bytes cover a length that is not a multiple of
  // four.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // The end check rejects text with anything after what libsodium could decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  std::string key_line(trim_line(text));
  // The whole file in base64 decodes to its two lines; the key line alone to 42 bytes.
  if (auto file = decode_base64(text); file && file->starts_with(kUntrusted)) {
    std::vector<std::string_view> lines = split_lines(*file);
    if (lines.size() < 2) return fail_message("the public key file has no key line");
    key_line = std::string(trim_line(lines[1]));
  }
  std::optional<std::string> raw = decode_base64(key_line);
  if (!raw) return fail_message("the public key is not valid base64");
  // The layout is "Ed" (2 bytes), the key id (8) and the Ed25519 public key (32).
  if (raw->size() != 42) return fail_message("the public key has the wrong length");
  if (raw->compare(0, 2, "Ed") != 0)
    return fail_message("the public key's algorithm is not Ed25519");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_signature_file(std::string_view file_text) {
  std::vector<std::string_view> lines = split_lines(file_text);
  // Only the first four lines are read; any further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail_message("the signature is not a minisign signature file");
  }
  std::optional<std::string> raw = decode_base64(lines[1]);
  if (!raw) return fail_message("the signature is not valid base64");
  // The layout is "ED" or "Ed" (2 bytes), the key id (8) and the signature (64).
  if (raw->size() != 74) return fail_message("the signature has the wrong length");
  MinisignSignature signature;
  if (raw->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return fail_message("the signature's algorithm is not supported");
  }
  std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
  std::memcpy(signature.signature.data(), raw->data() + 10, 64);
  // kTrusted includes its blank, so the comment starts at its own first character.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::optional<std::string> global = decode_base64(lines[3]);
  if (!global) return fail_message("the global signature is not valid base64");
  if (global->size() != 64) return fail_message("the global signature has the wrong length");
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Result<MinisignSignature> parse_signature_base64(std::string_view base64_text) {
  std::optional<std::string> file = decode_base64(base64_text);
  if (!file) return fail_message("the signature text is not valid base64");
  return parse_signature_file(*file);
}

namespace {

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// Fails before any signature check when libsodium is not ready or when the key ids differ.
Result<void> key_matches(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return fail_message("the signature library could not be set up");
  if (key.key_id != signature.key_id) {
    return fail_message("the signature was made with another key");
  }
  return {};
}

// Checks the signature of the signed message (the file, or its digest for a pre-hashed
// signature) and the global signature over the signature and its trusted comment.
Result<void> verify_message(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const unsigned char* message, std::size_t message_size) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_size,
                                  key.key.data()) != 0) {
    return fail_message("the signature does not match the file");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, so
  // changing either one makes it fail.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return fail_message("the trusted comment's signature does not match");
  }
  return {};
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reports errno as left by the failing fopen or fread.
Result<void> read_failure(const std::filesystem::path& file) {
  return fail_message("could not read " + file.string() + ": " + std::strerror(errno));
}

}  // namespace

Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::string_view data) {
  RETURN_IF_ERROR(key_matches(key, signature));
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  if (!signature.prehashed) return verify_message(key, signature, message, data.size());
  Digest digest{};
  // BLAKE2b without a key and with a 64-byte output, the same digest that the file variant
  // computes piece by piece.
  crypto_generichash(digest.data(), digest.size(), message, data.size(), nullptr, 0);
  return verify_message(key, signature, digest.data(), digest.size());
}

Result<void> verify_signature_of_file(const MinisignPublicKey& key,
                                      const MinisignSignature& signature,
                                      const std::filesystem::path& file) {
  RETURN_IF_ERROR(key_matches(key, signature));
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
  if (!in) return read_failure(file);
  // A 64 KiB buffer (1 << 16 bytes).
  std::vector<unsigned char> piece(std::size_t{1} << 16);
  if (!signature.prehashed) {
    std::string whole;
    // fread returns 0 both at end of file and on error; ferror below tells the two apart.
    while (std::size_t n = std::fread(piece.data(), 1, piece.size(), in.get())) {
      whole.append(reinterpret_cast<const char*>(piece.data()), n);
    }
    if (std::ferror(in.get())) return read_failure(file);
    return verify_message(key, signature, reinterpret_cast<const unsigned char*>(whole.data()),
                          whole.size());
  }
  crypto_generichash_state state;
  // Here the file never sits whole in memory: the digest is updated once per piece.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  while (std::size_t n = std::fread(piece.data(), 1, piece.size(), in.get())) {
    crypto_generichash_update(&state, piece.data(), n);
  }
  if (std::ferror(in.get())) return read_failure(file);
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return verify_message(key, signature, digest.data(), digest.size());
}

std::optional<std::string> signed_version(const MinisignSignature& signature) {
  std::string_view rest = signature.trusted_comment;
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    // The first "version:" field with a non-empty value wins: "timestamp:1 version:2.4.0" gives
    // "2.4.0". Separators in a row give empty fields, which never match.
    if (field.starts_with("version:") && field.size() > 8) return std::string(field.substr(8));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace mirvel::update
