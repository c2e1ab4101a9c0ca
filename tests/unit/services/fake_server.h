// A fake provider started for each test, and small helpers around it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_provider.h"

namespace mirvel::test {

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error = server.start();
    ASSERT_TRUE(error.empty()) << error;
  }
  void TearDown() override { server.stop(); }

  // The single request the test made.
  fake::RecordedRequest only_request() {
    auto all = server.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? fake::RecordedRequest{} : all.front();
  }

  fake::FakeProvider server;
};

// The test's API key, and whether a recorded request carried it as a bearer token. The
// key is compared without printing it, as no test output may show a key.
inline constexpr const char* kTestKey = "sk-test-0123456789abcdef";
inline bool carries_key(const fake::RecordedRequest& r, const std::string& key = kTestKey) {
  return r.header("Authorization") == "Bearer " + key;
}

// A small WAV-like byte sequence with the bytes that multipart framing must survive.
inline std::vector<std::uint8_t> sample_wav() {
  std::string s("RIFF\0\0\0\0WAVEfmt \r\n--boundary\r\n\xff\xfe data", 37);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}
inline std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace mirvel::test
