#include "core/audio/sample_format.h"

#include <cstring>

namespace mirvel::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "?";
}

bool is_supported_sample_format(SampleFormat format) {
  return format == SampleFormat::I16 || format == SampleFormat::I32 ||
         format == SampleFormat::U16 || format == SampleFormat::F32;
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 1;
}

float sample_to_f32(const unsigned char* bytes, SampleFormat format) {
  // memcpy: the service's buffers carry no alignment promise.
  switch (format) {
    case SampleFormat::I16: {
      std::int16_t v;
      std::memcpy(&v, bytes, sizeof v);
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case SampleFormat::I32: {
      std::int32_t v;
      std::memcpy(&v, bytes, sizeof v);
      return static_cast<float>(v) * (1.0f / 2147483648.0f);
    }
    case SampleFormat::U16: {
      std::uint16_t v;
      std::memcpy(&v, bytes, sizeof v);
      return static_cast<float>(static_cast<int>(v) - 32768) * (1.0f / 32768.0f);
    }
    case SampleFormat::F32: {
      float v;
      std::memcpy(&v, bytes, sizeof v);
      return v;
    }
    default:
      return 0.0f;
  }
}

float frame_to_mono(const unsigned char* frame, std::uint16_t channels, SampleFormat format) {
  if (channels == 0) return 0.0f;
  const std::size_t width = sample_bytes(format);
  float sum = 0.0f;
  for (std::uint16_t c = 0; c < channels; ++c) sum += sample_to_f32(frame + c * width, format);
  return sum / static_cast<float>(channels);
}

}  // namespace mirvel::audio
