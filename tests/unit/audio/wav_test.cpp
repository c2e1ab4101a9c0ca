/*
 * Checks encode_wav byte by byte: a 44-byte header followed by 16-bit little-endian samples. The
 * RIFF size at offset 4 and the data size at offset 40 are read back through two small decoders.
 */
#include "core/audio/wav.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace mirvel::audio {
namespace {

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Assembles four little-endian bytes starting from the highest, e.g. 01 02 00 00 gives 0x0201 =
  // 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::int16_t i16_at(const std::string& b, std::size_t at) {
  const auto lo = static_cast<unsigned char>(b[at]);
  const auto hi = static_cast<unsigned char>(b[at + 1]);
  // Joins two little-endian bytes and reinterprets them as signed, so ff ff reads as -1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

TEST(Wav, HeaderBytesAreExact) {
  const std::vector<float> samples{0.0f, 0.5f, -0.5f};
  const auto wav = encode_wav(samples);
  ASSERT_TRUE(wav);
  const std::string want_header(
      "RIFF\x2a\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00"
      "\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\x06\x00\x00\x00",
      44);
  EXPECT_EQ(wav->substr(0, 44), want_header);
  // Three samples of two bytes each follow the header: 44 + 6 = 50.
  ASSERT_EQ(wav->size(), 50u);
}

TEST(Wav, EmptyRecordingIsTheHeaderAlone) {
  const auto wav = encode_wav({});
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), kWavHeaderBytes);
  // The RIFF size is 36 plus the data size, and the data size is zero here.
  EXPECT_EQ(u32_at(*wav, 4), 36u);
  EXPECT_EQ(u32_at(*wav, 40), 0u);
}

TEST(Wav, SamplesAreClampedScaledAndTruncated) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Inputs are clamped to [-1, 1], scaled by 32767 and truncated toward zero. So 0.5 gives 16383.5
  // and so 16383, 0.99999 gives 32766.67 and so 32766, and -0.000031 gives -1.0158 and so -1. NaN
  // becomes 0.
  const std::vector<Case> cases{
      {0.0f, 0},      {1.0f, 32767},      {-1.0f, -32767},   {2.0f, 32767},    {-5.0f, -32767},
      {0.5f, 16383},  {-0.5f, -16383},    {1e-9f, 0},        {-1e-9f, 0},      {inf, 32767},
      {-inf, -32767}, {std::nanf(""), 0}, {0.99999f, 32766}, {-0.000031f, -1},
  };
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.in);
  const auto wav = encode_wav(samples);
  ASSERT_TRUE(wav);
  ASSERT_EQ(u32_at(*wav, 40), 2 * cases.size());
  ASSERT_EQ(u32_at(*wav, 4), 36 + 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(i16_at(*wav, 44 + 2 * i), cases[i].out) << "sample " << cases[i].in;
  }
}

}  // namespace
}  // namespace mirvel::audio
