/*
 * Runs the PulseAudio microphone code against a private daemon from test::PulseServer. It covers
 * which sources count as microphones, how the default and fallbacks are chosen, and how a stream
 * error shows up. It also runs a round trip: espeak-ng speech played on the test output is
 * captured from the test microphone, resampled to 16 kHz, encoded as WAV and read back. read_wav
 * and sounding_seconds turn both the played and the recorded files into mono samples so their
 * durations of sound can be compared. Each test starts its own daemon, so one test's pactl changes
 * do not reach the others.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio/capture.h"
#include "core/audio/resample.h"
#include "core/audio/wav.h"
#include "live_env.h"
#include "platform/linux/pulse/pulse_audio_input.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// Mono or stereo 16-bit PCM of a WAV file as mono floats, and its rate.
struct Pcm {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

Pcm read_wav(const std::string& bytes) {
  Pcm pcm;
  std::uint16_t channels = 1;
  // Skips the 12-byte RIFF header and walks the chunks, each an id and a size followed by its
  // body. Chunks other than fmt and data are passed over.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (id == "fmt ") {
      // channels and rate sit at offsets 10 and 12 of the chunk, after the 8-byte chunk header and
      // the 2-byte format tag. A file without fmt is read as mono.
      std::memcpy(&channels, bytes.data() + at + 10, 2);
      std::memcpy(&pcm.rate, bytes.data() + at + 12, 4);
    } else if (id == "data") {
      // The end is cut to the bytes actually present, and a trailing partial frame is dropped.
      const std::size_t end = std::min<std::size_t>(bytes.size(), at + 8 + size);
      for (std::size_t i = at + 8; i + 2 * channels <= end; i += 2 * channels) {
        float sum = 0;
        for (std::uint16_t c = 0; c < channels; ++c) {
          std::int16_t v;
          std::memcpy(&v, bytes.data() + i + 2 * c, 2);
          sum += static_cast<float>(v) / 32768.0f;
        }
        // Channels are scaled by 1/32768 and averaged, so a stereo frame of 16384 and 0 gives (0.5
        // + 0) / 2 = 0.25.
        pcm.samples.push_back(sum / channels);
      }
      // Nothing after the first data chunk is read.
      break;
    }
    // An odd size is followed by a pad byte, so a 7-byte chunk advances at by 8 + 7 + 1 = 16.
    at += 8 + size + (size & 1);
  }
  return pcm;
}

// Seconds from the first to the last sample louder than the threshold.
double sounding_seconds(const Pcm& pcm, float threshold = 0.02f) {
  std::size_t first = pcm.samples.size(), last = 0;
  for (std::size_t i = 0; i < pcm.samples.size(); ++i) {
    if (std::fabs(pcm.samples[i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  // When no sample of a non-empty recording passes the threshold, first stays at the sample count,
  // above last.
  if (first > last) return 0;
  // Inclusive span over the rate: with loud samples first at 1000 and last at 16999 at 16 kHz,
  // this gives 16000 / 16000 = 1 s.
  return static_cast<double>(last - first + 1) / pcm.rate;
}

constexpr const char* kDeviceName = "TestMic";

TEST(PulseMic, MicrophonesAndTheDefaultMicrophoneAreOffered) {
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  platform::PulseAudioInput input(pulse.server());
  const auto names = audio::input_device_names(input);
  ASSERT_TRUE(names) << names.error().chain_text();
  // The output's monitor records what plays: it is no microphone.
  EXPECT_EQ(*names, std::vector<std::string>{kDeviceName});
  const auto device = input.default_input_device();
  // Both the call and the optional device inside it must hold a value.
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->id, "testmic_in");
  const auto config = input.default_input_config(**device);
  ASSERT_TRUE(config);
  // Matches the rate, channels and format given to module-null-sink.
  EXPECT_EQ(*config, (platform::InputConfig{48000, 2, platform::SampleFormat::I16}));
}

TEST(PulseMic, AMonitorIsNeverTheDefault) {
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  platform::PulseAudioInput input(pulse.server());
  // The server's default source is a monitor: the microphone is chosen instead.
  ASSERT_EQ(pulse.pactl({"set-default-source", "testmic.monitor"}), 0);
  auto device = input.default_input_device();
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->id, "testmic_in");
  audio::MicStatusCell status;
  // An empty name asks for the default, which the status reports as the system default.
  ASSERT_TRUE(audio::open_microphone(input, "", status));
  EXPECT_EQ(status.get(), audio::MicStatus{audio::MicSystemDefault{kDeviceName}});
  // Asked for by its name, a monitor is not connected.
  EXPECT_TRUE(audio::open_microphone(input, "Monitor of TestOutput", status));
  EXPECT_EQ(status.get(),
            (audio::MicStatus{audio::MicFallback{kDeviceName, "Monitor of TestOutput"}}));

  // With only monitors left there is no microphone at all.
  ASSERT_EQ(pulse.pactl({"unload-module", "module-remap-source"}), 0);
  const auto names = audio::input_device_names(input);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  device = input.default_input_device();
  ASSERT_TRUE(device);
  // The query itself succeeds but finds no device.
  EXPECT_FALSE(*device);
  audio::MicStatusCell none;
  // Opening fails and the status marks the microphone unavailable.
  EXPECT_FALSE(audio::open_microphone(input, "", none));
  EXPECT_TRUE(std::holds_alternative<audio::MicUnavailable>(none.get()));
}

TEST(PulseMic, UnknownDeviceFallsBackToTheDefault) {
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  platform::PulseAudioInput input(pulse.server());
  audio::MicStatusCell status;
  auto capture = audio::open_microphone(input, "No Such Microphone", status);
  ASSERT_TRUE(capture);
  EXPECT_EQ(status.get(),
            (audio::MicStatus{audio::MicFallback{kDeviceName, "No Such Microphone"}}));
  // The English text names the device in use and the one that is missing.
  EXPECT_EQ(audio::mic_status_text(status.get(), Language::English),
            "TestMic (system default, \"No Such Microphone\" not connected)");
  // The same status cell is reused, and the second open overwrites the fallback status.
  auto named = audio::open_microphone(input, kDeviceName, status);
  ASSERT_TRUE(named);
  EXPECT_EQ(status.get(), audio::MicStatus{audio::MicDevice{kDeviceName}});
}

TEST(PulseMic, SpokenPhraseIsCapturedConvertedAndWrittenWithItsDuration) {
  ASSERT_TRUE(test::program_exists("espeak-ng"))
      << "espeak-ng is not installed (Debian package espeak-ng)";
  ASSERT_TRUE(test::program_exists("paplay"))
      << "paplay is not installed (Debian package pulseaudio-utils)";
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  const auto speech = pulse.folder() / "speech.wav";
  // espeak-ng writes the phrase to a WAV file in the server folder instead of playing it.
  ASSERT_EQ(
      test::run_program({"espeak-ng", "-w", speech.string(), "hello, this is a dictation test"},
                        pulse.env(), pulse.folder() / "espeak.log"),
      0);
  const Pcm spoken = read_wav(test::read_file(speech));
  ASSERT_GT(spoken.samples.size(), 0u);

  platform::PulseAudioInput input(pulse.server());
  audio::MicStatusCell status;
  auto capture = audio::open_microphone(input, "", status);
  ASSERT_TRUE(capture);
  EXPECT_EQ(status.get(), audio::MicStatus{audio::MicSystemDefault{kDeviceName}});
  // Capture runs at the source's own 48 kHz, and conversion comes later.
  EXPECT_EQ(capture->sample_rate(), 48000u);

  capture->begin_recording();
  // paplay plays on the sink testmic, whose monitor feeds testmic_in, so the capture hears the
  // phrase. run_program waits until playback ends.
  ASSERT_EQ(test::run_program(
                {"paplay", "--server=" + pulse.server(), "--device=testmic", speech.string()},
                pulse.env(), pulse.folder() / "paplay.log"),
            0);
  // Gives audio still in transit time to reach the capture before recording stops.
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(capture->current_level(), -1.0f);
  const audio::Recording recording = capture->finish_recording();
  EXPECT_EQ(recording.sample_rate, 48000u);
  EXPECT_FALSE(capture->stream_error());

  // 48 kHz to 16 kHz divides the sample count by three, e.g. 96000 samples become about 32000,
  // within one sample.
  const auto converted = audio::resample_to_16k(recording.samples, recording.sample_rate);
  EXPECT_NEAR(static_cast<double>(converted.size()),
              static_cast<double>(recording.samples.size()) / 3.0, 1.0);
  const auto wav = audio::encode_wav(converted);
  ASSERT_TRUE(wav);
  const auto written = pulse.folder() / "rec.wav";
  test::write_file(written, *wav);
  // Reading the file back checks the encoded header as well as the samples.
  const Pcm back = read_wav(test::read_file(written));
  EXPECT_EQ(back.rate, 16000u);
  // The speech in the recording lasts as long as the speech that was played.
  EXPECT_NEAR(sounding_seconds(back), sounding_seconds(spoken), 0.1)
      << "recorded " << back.samples.size() / 16000.0 << " s";
}

TEST(PulseMic, UnloadingTheSinkDuringCaptureReportsTheStreamError) {
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  platform::PulseAudioInput input(pulse.server());
  audio::MicStatusCell status;
  auto capture = audio::open_microphone(input, "", status);
  ASSERT_TRUE(capture);
  capture->begin_recording();
  EXPECT_FALSE(capture->stream_error());
  // The master of testmic_in is this sink's monitor, so unloading the sink takes the source away
  // under the running stream.
  ASSERT_EQ(pulse.pactl({"unload-module", "module-null-sink"}), 0);
  // The error comes from the server asynchronously, so it is polled for up to 5 s.
  EXPECT_TRUE(wait_until([&] { return capture->stream_error().has_value(); }, 5s));
  EXPECT_EQ(capture->stream_error(),
            "The requested device is no longer available. For example, it has been unplugged.");
  // What was recorded before stays available.
  const audio::Recording recording = capture->finish_recording();
  EXPECT_EQ(recording.sample_rate, 48000u);
  // With no source left there is nothing to open.
  audio::MicStatusCell again;
  EXPECT_FALSE(audio::open_microphone(input, "", again));
  EXPECT_TRUE(std::holds_alternative<audio::MicUnavailable>(again.get()));
}

}  // namespace
}  // namespace mirvel
