// xAI's speech-to-text request: the vocabulary goes as key terms of at most 50 characters.
#pragma once

#include "core/stt/transcriber.h"

namespace mirvel::stt {

// The longest key term xAI takes, in characters.
inline constexpr std::size_t kXaiLongestTerm = 50;

class XaiTranscriber final : public CloudTranscriber {
 public:
  using CloudTranscriber::CloudTranscriber;
  std::string label() const override { return "xai/" + config_.model; }
  // POST {base}/stt with model, language, one keyterm per term, then the file.
  Result<TranscriptResult> transcribe(WavBytes wav,
                                      const TranscribeOptions& options) const override;
};

net::MultipartForm xai_transcription_form(net::MultipartForm form, std::string_view model,
                                          WavBytes wav, const TranscribeOptions& options);

}  // namespace mirvel::stt
