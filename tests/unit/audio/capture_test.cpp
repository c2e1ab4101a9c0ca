#include "core/audio/capture.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio/sample_format.h"
#include "platform/fake/audio/fake_audio_input.h"

namespace mirvel::audio {
namespace {

using platform::FakeAudioInput;
using platform::InputConfig;
using platform::SampleFormat;
using platform::StreamFailure;

template <class T>
std::vector<unsigned char> bytes_of(const std::vector<T>& values) {
  std::vector<unsigned char> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

void feed_mono(CaptureShared& shared, const std::vector<float>& samples) {
  shared.on_input_data(samples.data(), samples.size(), 1, SampleFormat::F32);
}

std::vector<float> ramp(float from, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = from + static_cast<float>(i);
  return out;
}

TEST(SampleFormat, ConversionTable) {
  struct Case {
    SampleFormat format;
    std::vector<unsigned char> bytes;
    float want;
  };
  const std::vector<Case> cases{
      {SampleFormat::I16, bytes_of<std::int16_t>({-32768}), -1.0f},
      {SampleFormat::I16, bytes_of<std::int16_t>({16384}), 0.5f},
      {SampleFormat::I32, bytes_of<std::int32_t>({1 << 30}), 0.5f},
      {SampleFormat::I32, bytes_of<std::int32_t>({std::numeric_limits<std::int32_t>::min()}),
       -1.0f},
      {SampleFormat::U16, bytes_of<std::uint16_t>({0}), -1.0f},
      {SampleFormat::U16, bytes_of<std::uint16_t>({32768}), 0.0f},
      {SampleFormat::U16, bytes_of<std::uint16_t>({65535}), 32767.0f / 32768.0f},
      {SampleFormat::F32, bytes_of<float>({0.25f}), 0.25f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(sample_to_f32(c.bytes.data(), c.format), c.want)
        << sample_format_name(c.format);
  }
  for (SampleFormat f : {SampleFormat::I8, SampleFormat::I64, SampleFormat::U8, SampleFormat::U32,
                         SampleFormat::U64, SampleFormat::F64}) {
    EXPECT_FALSE(is_supported_sample_format(f)) << sample_format_name(f);
  }
}

TEST(Capture, StereoFramesAreMixedToMono) {
  CaptureShared shared(48000);
  shared.begin_recording();
  // Odd offset: the service's buffers need not be aligned.
  const auto frames = bytes_of<std::int16_t>({1000, -1000, 1000, 1000, -32768, 0});
  std::vector<unsigned char> unaligned(frames.size() + 1);
  std::memcpy(unaligned.data() + 1, frames.data(), frames.size());
  shared.on_input_data(unaligned.data() + 1, 3, 2, SampleFormat::I16);
  const Recording r = shared.finish_recording();
  EXPECT_EQ(r.sample_rate, 48000u);
  ASSERT_EQ(r.samples.size(), 3u);
  EXPECT_EQ(r.samples[0], 0.0f);
  EXPECT_FLOAT_EQ(r.samples[1], 1000.0f / 32768.0f);
  EXPECT_FLOAT_EQ(r.samples[2], -0.5f);
}

TEST(Capture, RecordingStartsWithThreeHundredMillisecondsOfPreRoll) {
  CaptureShared shared(1000);  // 300 samples of pre-roll
  EXPECT_EQ(shared.pre_roll_limit(), 300u);
  feed_mono(shared, ramp(0, 500));
  EXPECT_EQ(shared.pre_roll_size(), 300u);
  shared.begin_recording();
  EXPECT_EQ(shared.pre_roll_size(), 0u);
  feed_mono(shared, ramp(500, 10));
  Recording r = shared.finish_recording();
  ASSERT_EQ(r.samples.size(), 310u);
  EXPECT_EQ(r.samples.front(), 200.0f);
  EXPECT_EQ(r.samples.back(), 509.0f);

  // 100 ms after the end, the next recording has only those 100 ms before it.
  feed_mono(shared, ramp(1000, 100));
  shared.begin_recording();
  r = shared.finish_recording();
  ASSERT_EQ(r.samples.size(), 100u);
  EXPECT_EQ(r.samples.front(), 1000.0f);
}

TEST(Capture, PreRollLimitIsWholeSamples) {
  EXPECT_EQ(CaptureShared(44100).pre_roll_limit(), 13230u);
  EXPECT_EQ(CaptureShared(22050).pre_roll_limit(), 6615u);
  EXPECT_EQ(CaptureShared(3).pre_roll_limit(), 0u);
  CaptureShared tiny(3);
  feed_mono(tiny, ramp(0, 10));
  tiny.begin_recording();
  EXPECT_TRUE(tiny.finish_recording().samples.empty());
}

TEST(Capture, BeginWhileRecordingStartsOverEmpty) {
  CaptureShared shared(1000);
  feed_mono(shared, ramp(0, 50));
  shared.begin_recording();
  feed_mono(shared, ramp(50, 20));
  shared.begin_recording();
  feed_mono(shared, ramp(70, 5));
  const Recording r = shared.finish_recording();
  EXPECT_EQ(r.samples, ramp(70, 5));
}

TEST(Capture, HandsFreeDetectorIsFedFromTheFirstPreRollSample) {
  CaptureShared shared(16000);
  EXPECT_FALSE(shared.vad_status());
  // 300 ms of pre-roll = 15 frames of 20 ms, all loud enough after a quiet start.
  std::vector<float> pre(4800, 0.001f);
  for (std::size_t i = 320; i < pre.size(); ++i) pre[i] = (i % 2) ? 0.2f : -0.2f;
  feed_mono(shared, pre);
  shared.begin_hands_free_recording({1500, 150, 5000});
  const auto status = shared.vad_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, VadState::Speech);
  EXPECT_EQ(status->last_speech_end, 4800u);
  shared.finish_recording();
  EXPECT_FALSE(shared.vad_status());
  shared.begin_recording();
  EXPECT_FALSE(shared.vad_status());
}

TEST(Capture, LevelIsThePeakOfTheLatestBuffer) {
  CaptureShared shared(16000);
  EXPECT_EQ(shared.current_level(), 0.0f);
  feed_mono(shared, {0.1f, -0.7f, 0.3f});
  EXPECT_FLOAT_EQ(shared.current_level(), 0.7f);
  feed_mono(shared, {std::nanf(""), 0.2f});
  EXPECT_FLOAT_EQ(shared.current_level(), 0.2f);
  feed_mono(shared, {});
  EXPECT_EQ(shared.current_level(), 0.0f);
}

TEST(Capture, StreamErrorTextsAreKept) {
  CaptureShared shared(16000);
  EXPECT_FALSE(shared.stream_error());
  shared.on_stream_error({StreamFailure::Kind::BackendSpecific, "Connection terminated"});
  EXPECT_EQ(shared.stream_error(), "A backend-specific error has occurred: Connection terminated");
  shared.on_stream_error({StreamFailure::Kind::DeviceNotAvailable, "ignored"});
  EXPECT_EQ(shared.stream_error(),
            "The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_EQ(shared.stream_error(), shared.stream_error());  // reading does not clear it
}

// --- Opening through the audio service ----------------------------------------------------

FakeAudioInput two_devices() {
  FakeAudioInput input;
  input.devices = {{"builtin", "Built-in Audio"}, {"usb", "USB Mic"}, {"odd", std::nullopt}};
  input.default_device_id = "builtin";
  input.configs["builtin"] = InputConfig{48000, 2, SampleFormat::I16};
  input.configs["usb"] = InputConfig{44100, 1, SampleFormat::F32};
  input.configs["odd"] = InputConfig{16000, 1, SampleFormat::F32};
  return input;
}

TEST(MicOpen, StatusFollowsTheDeviceChoice) {
  struct Case {
    std::string wanted;
    std::string opened_id;
    MicStatus status;
    std::string english;
  };
  const std::vector<Case> cases{
      {"USB Mic", "usb", MicDevice{"USB Mic"}, "USB Mic"},
      {"", "builtin", MicSystemDefault{"Built-in Audio"}, "Built-in Audio (system default)"},
      {"usb mic", "builtin", MicFallback{"Built-in Audio", "usb mic"},
       "Built-in Audio (system default, \"usb mic\" not connected)"},
      {"Headset", "builtin", MicFallback{"Built-in Audio", "Headset"},
       "Built-in Audio (system default, \"Headset\" not connected)"},
  };
  for (const auto& c : cases) {
    FakeAudioInput input = two_devices();
    MicStatusCell cell;
    EXPECT_EQ(cell.get(), MicStatus{MicOpening{}});
    auto capture = open_microphone(input, c.wanted, cell);
    ASSERT_TRUE(capture) << c.wanted;
    EXPECT_EQ(input.opened_ids, std::vector<std::string>{c.opened_id});
    EXPECT_EQ(cell.get(), c.status) << c.wanted;
    EXPECT_EQ(mic_status_text(cell.get(), Language::English), c.english);
  }
}

TEST(MicOpen, FallbackKeyCarriesBothNames) {
  const auto key = mic_status_key(MicFallback{"Built-in Audio", "Headset"});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "mic.fallback");
  EXPECT_EQ(key->args, (TextArgs{{"name", "Built-in Audio"}, {"wanted", "Headset"}}));
  EXPECT_FALSE(mic_status_key(MicDevice{"x"}));
  EXPECT_EQ(mic_status_key(MicOpening{})->key, "mic.opening");
  EXPECT_NE(mic_status_text(MicFallback{"A", "B"}, Language::Greek),
            mic_status_text(MicFallback{"A", "B"}, Language::English));
}

TEST(MicOpen, CaptureDeliversMonoAtTheDeviceRate) {
  FakeAudioInput input = two_devices();
  MicStatusCell cell;
  auto capture = open_microphone(input, "", cell);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->sample_rate(), 48000u);
  EXPECT_EQ(capture->device_name(), "Built-in Audio");
  EXPECT_FALSE(capture->fell_back());
  EXPECT_EQ(input.opened_configs.at(0), (InputConfig{48000, 2, SampleFormat::I16}));
  const std::vector<std::int16_t> pcm{1000, -1000, 16384, 16384};
  capture->begin_recording();
  ASSERT_TRUE(input.push(pcm.data(), 2));
  const Recording r = capture->finish_recording();
  EXPECT_EQ(r.samples, (std::vector<float>{0.0f, 0.5f}));
  EXPECT_FLOAT_EQ(capture->current_level(), 0.5f);

  input.push_failure({StreamFailure::Kind::DeviceNotAvailable, ""});
  EXPECT_TRUE(capture->stream_error());

  capture.reset();
  EXPECT_FALSE(input.stream_open());
}

TEST(MicOpen, FailuresLeaveTheMicrophoneUnavailable) {
  struct Case {
    const char* what;
    void (*script)(FakeAudioInput&);
    std::string detail;
  };
  const std::vector<Case> cases{
      {"no default", [](FakeAudioInput& i) { i.default_device_id.reset(); },
       "no default input (microphone) device"},
      {"u8", [](FakeAudioInput& i) { i.configs["builtin"].format = SampleFormat::U8; },
       "unsupported sample format U8"},
      {"f64", [](FakeAudioInput& i) { i.configs["builtin"].format = SampleFormat::F64; },
       "unsupported sample format F64"},
      {"config", [](FakeAudioInput& i) { i.configs.erase("builtin"); },
       "could not read the microphone's input configuration"},
      {"open", [](FakeAudioInput& i) { i.open_error = "Connection refused"; },
       "could not start the microphone stream"},
  };
  for (const auto& c : cases) {
    FakeAudioInput input = two_devices();
    c.script(input);
    MicStatusCell cell;
    EXPECT_FALSE(open_microphone(input, "", cell)) << c.what;
    EXPECT_EQ(cell.get(), MicStatus{MicUnavailable{c.detail}}) << c.what;
    EXPECT_EQ(mic_status_text(cell.get(), Language::English), "unavailable: " + c.detail);
  }
}

TEST(MicOpen, ListingThatFailsStillOpensTheDefault) {
  FakeAudioInput input = two_devices();
  input.list_error = "Connection refused";
  auto capture = open_input_stream(input, "USB Mic");
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->fell_back());
  EXPECT_EQ(capture->device_name(), "Built-in Audio");
}

TEST(MicOpen, UnreadableNameIsUnknown) {
  FakeAudioInput input = two_devices();
  input.default_device_id = "odd";
  auto capture = open_input_stream(input, "");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->device_name(), "<unknown>");
}

TEST(MicOpen, DeviceNamesSkipUnreadableOnes) {
  FakeAudioInput input = two_devices();
  EXPECT_EQ(input_device_names(input), (std::vector<std::string>{"Built-in Audio", "USB Mic"}));
  input.list_error = "Connection refused";
  const auto names = input_device_names(input);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().chain_text(), "could not list input devices: Connection refused");
}

}  // namespace
}  // namespace mirvel::audio
