// Turning the microphone's samples, in whatever format the device delivers, into mono
// 32-bit float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mirvel/platform/audio_input.h"

namespace mirvel::audio {

using platform::SampleFormat;

// "I8", "I16", ..., "F64".
std::string_view sample_format_name(SampleFormat format);
// Signed 16-bit, signed 32-bit, unsigned 16-bit and 32-bit float are converted; the
// others are refused when the stream is opened.
bool is_supported_sample_format(SampleFormat format);
std::size_t sample_bytes(SampleFormat format);

// One sample of a supported format at `bytes` (any alignment) as f32:
// I16 x / 2^15, I32 x / 2^31, U16 (x - 32768) / 2^15, F32 unchanged.
float sample_to_f32(const unsigned char* bytes, SampleFormat format);

// Mixes one interleaved frame of `channels` samples down to mono: the mean of the
// converted channel samples.
float frame_to_mono(const unsigned char* frame, std::uint16_t channels, SampleFormat format);

}  // namespace mirvel::audio
