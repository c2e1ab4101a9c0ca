/*
 * Drives VoiceActivityDetector one sample at a time through voice_activity_step, feeding square
 * waves of chosen loudness, and checks the frame length, the noise floor and how status() moves
 * from Waiting to Speech, NoSpeech or Ended. Apart from the frame-length table, every detector
 * runs at 16 kHz, where a frame is 320 samples, so frame counts turn directly into the sample
 * positions the status reports. Most tests begin with ten quiet frames before anything loud.
 */
#include "core/audio/vad.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace mirvel::audio {
namespace {

// Feeds whole frames of a square wave of the given amplitude (its RMS is the amplitude).
void feed_frames(VoiceActivityDetector& d, int frames, float amplitude) {
  // Reads the frame length once so each round feeds whole frames. Alternating plus and minus
  // amplitude gives an RMS equal to the amplitude, e.g. 0.1 for kLoud.
  const auto n = static_cast<int>(d.frame_length());
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < n; ++i) voice_activity_step(d, (i % 2 == 0) ? amplitude : -amplitude);
  }
}

// Far enough apart that kLoud frames after kQuiet ones count as loud and kQuiet frames count as
// quiet.
constexpr float kQuiet = 0.001f;
constexpr float kLoud = 0.1f;

TEST(Vad, FrameLengthIsTwentyMillisecondsOfTheRate) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t frame;
  };
  // Each rate times 20 ms: 16000 gives 320 and 44100 gives 882. The rates 49 and 0 both expect 1,
  // so the length never drops below one sample.
  for (const Case& c : {Case{16000, 320}, Case{44100, 882}, Case{48000, 960}, Case{8000, 160},
                        Case{49, 1}, Case{0, 1}}) {
    VoiceActivityDetector d(c.rate, {});
    EXPECT_EQ(d.frame_length(), c.frame) << c.rate;
  }
}

TEST(Vad, DigitalSilenceGivesNoSpeechAtFrame250) {
  VoiceActivityDetector d(16000, {1500, 150, 5000});
  feed_frames(d, 249, 0.0f);
  EXPECT_EQ(d.status().state, VadState::Waiting);
  // Pure zeros still leave the floor at 0.00001 rather than zero.
  EXPECT_EQ(d.floor(), 0.00001f);
  // One sample short of the 250th frame changes nothing yet.
  for (int i = 0; i < 319; ++i) voice_activity_step(d, 0.0f);
  EXPECT_EQ(d.status().state, VadState::Waiting);
  voice_activity_step(d, 0.0f);
  // Frame 250 is 5 s of 16 kHz audio. With no speech by its end the state becomes NoSpeech, and no
  // speech end is recorded.
  EXPECT_EQ(d.status(), (VadStatus{VadState::NoSpeech, std::nullopt}));
}

TEST(Vad, FirstFrameSetsTheFloorToItsOwnLevel) {
  VoiceActivityDetector d(16000, {});
  feed_frames(d, 1, 0.2f);
  EXPECT_EQ(d.status().state, VadState::Waiting);  // the first frame is never loud
  ASSERT_TRUE(d.floor().has_value());
  // Written as the floor update with the frame's level on both sides: 0.2 + 0.05 * 0 leaves 0.2,
  // the first frame's own RMS.
  EXPECT_NEAR(*d.floor(), 0.2f + 0.05f * (0.2f - 0.2f), 1e-6);
}

TEST(Vad, SpeechStartsWithTheEighthLoudFrameInARow) {
  VoiceActivityDetector d(16000, {1500, 150, 5000});
  feed_frames(d, 10, kQuiet);
  feed_frames(d, 7, kLoud);
  EXPECT_EQ(d.status().state, VadState::Waiting);
  feed_frames(d, 1, kLoud);
  // 10 quiet plus 8 loud frames end at sample 18 * 320 = 5760, the position reported with Speech.
  EXPECT_EQ(d.status(), (VadStatus{VadState::Speech, 18u * 320u}));
}

TEST(Vad, AQuietFrameBreaksTheLoudRun) {
  VoiceActivityDetector d(16000, {1500, 150, 5000});
  feed_frames(d, 10, kQuiet);
  feed_frames(d, 7, kLoud);
  feed_frames(d, 1, kQuiet);
  feed_frames(d, 7, kLoud);
  EXPECT_EQ(d.status().state, VadState::Waiting);
  // Only the eight loud frames after the quiet one count; the seven before it were discarded.
  feed_frames(d, 1, kLoud);
  EXPECT_EQ(d.status().state, VadState::Speech);
}

TEST(Vad, SpeechEndsAfterSilenceMsOfQuietFrames) {
  struct Case {
    std::uint32_t silence_ms;
    int quiet_frames;  // the frame on which the speech ends
  };
  // silence_ms over 20 ms gives the quiet frames needed: 1500 is 75, 500 is 25, 510 is 25.5 and so
  // needs 26, and 5000 is 250.
  for (const Case& c : {Case{1500, 75}, Case{500, 25}, Case{510, 26}, Case{5000, 250}}) {
    VoiceActivityDetector d(16000, {c.silence_ms, 150, 5000});
    feed_frames(d, 10, kQuiet);
    feed_frames(d, 20, kLoud);
    ASSERT_EQ(d.status().state, VadState::Speech);
    const std::uint64_t speech_end = 30u * 320u;
    // The speech end is the end of the last loud frame, frame 30, at sample 9600.
    EXPECT_EQ(d.status().last_speech_end, speech_end);
    feed_frames(d, c.quiet_frames - 1, kQuiet);
    EXPECT_EQ(d.status().state, VadState::Speech) << c.silence_ms;
    feed_frames(d, 1, kQuiet);
    EXPECT_EQ(d.status(), (VadStatus{VadState::Ended, speech_end})) << c.silence_ms;
  }
}

TEST(Vad, LoudFrameDuringTheQuietRunStartsItOver) {
  VoiceActivityDetector d(16000, {1500, 150, 5000});
  feed_frames(d, 10, kQuiet);
  feed_frames(d, 20, kLoud);
  feed_frames(d, 70, kQuiet);
  feed_frames(d, 1, kLoud);
  // The single loud frame moves the speech end to the end of frame 101 and restarts the count of
  // 75 quiet frames.
  EXPECT_EQ(d.status().last_speech_end, 101u * 320u);
  feed_frames(d, 74, kQuiet);
  EXPECT_EQ(d.status().state, VadState::Speech);
  feed_frames(d, 1, kQuiet);
  EXPECT_EQ(d.status().state, VadState::Ended);
}

TEST(Vad, FinalStatesStayFinal) {
  VoiceActivityDetector d(16000, {500, 150, 5000});
  feed_frames(d, 10, kQuiet);
  feed_frames(d, 20, kLoud);
  feed_frames(d, 25, kQuiet);
  const VadStatus ended = d.status();
  ASSERT_EQ(ended.state, VadState::Ended);
  // Fifty loud frames after Ended leave the whole status unchanged, speech end included.
  feed_frames(d, 50, kLoud);
  EXPECT_EQ(d.status(), ended);

  VoiceActivityDetector silent(16000, {});
  feed_frames(silent, 250, 0.0f);
  feed_frames(silent, 50, kLoud);
  // Once NoSpeech is reached at frame 250, loud frames cannot turn it into Speech.
  EXPECT_EQ(silent.status().state, VadState::NoSpeech);
}

TEST(Vad, NoSpeechWaitsForAQuietFrame) {
  // Loud bursts too short to count as speech push NoSpeech to the first quiet frame at or
  // after frame 250.
  VoiceActivityDetector d(16000, {1500, 150, 5000});
  feed_frames(d, 10, kQuiet);
  for (int i = 0; i < 40; ++i) {
    feed_frames(d, 5, kQuiet);
    if (i == 39) break;
    feed_frames(d, 1, kLoud);
  }
  // Every loud burst is one frame, well short of the eight needed for Speech.
  ASSERT_LT(d.status().state, VadState::Speech);  // 10 + 39 * 6 + 5 = 249 frames fed
  feed_frames(d, 3, kLoud);                       // frames 250 to 252 are loud
  EXPECT_EQ(d.status().state, VadState::Waiting);
  feed_frames(d, 1, kQuiet);
  // Frame 253, the first quiet one, is where NoSpeech finally comes.
  EXPECT_EQ(d.status().state, VadState::NoSpeech);
}

TEST(Vad, NonFiniteSamplesCountAsQuiet) {
  VoiceActivityDetector d(16000, {});
  // NaN and infinite samples leave the floor where silence leaves it and never count as loud, so
  // frame 250 still gives NoSpeech.
  feed_frames(d, 249, std::numeric_limits<float>::quiet_NaN());
  feed_frames(d, 1, std::numeric_limits<float>::infinity());
  EXPECT_EQ(d.status().state, VadState::NoSpeech);
  EXPECT_EQ(d.floor(), 0.00001f);
}

}  // namespace
}  // namespace mirvel::audio
