// A minisign key pair made for one test with Debian's minisign, and signatures of test
// files made with it, in the forms the update manifest and the configuration carry them.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "unit/test_support.h"

namespace mirvel::update::test {

namespace fs = std::filesystem;

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// Single quotes for the shell; the test's own paths and comments only.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SigningKey {
 public:
  // Generates a key pair without a password in `dir`; a missing minisign fails the test.
  explicit SigningKey(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
      ADD_FAILURE() << "minisign is not installed (Debian package minisign)";
      return;
    }
    const std::string command = "minisign -G -W -f -p " + quoted((dir_ / "key.pub").string()) +
                                " -s " + quoted((dir_ / "key.sec").string()) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The configuration's form: base64 of the public-key file.
  std::string public_key() const { return base64(mirvel::test::read_file(dir_ / "key.pub")); }

  // The manifest's form of a signature of `bytes`: base64 of the signature file.
  std::string sign(const std::string& bytes, const std::string& trusted_comment,
                   bool legacy = false) {
    const fs::path file = dir_ / ("signed-" + std::to_string(++count_));
    mirvel::test::write_file(file, bytes);
    const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                                quoted((dir_ / "key.sec").string()) + " -m " +
                                quoted(file.string()) + " -t " + quoted(trusted_comment) +
                                " >/dev/null 2>&1 </dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return base64(mirvel::test::read_file(fs::path(file.string() + ".minisig")));
  }

 private:
  fs::path dir_;
  int count_ = 0;
};

}  // namespace mirvel::update::test
