// Mistral's speech-to-text request: the vocabulary goes as context-bias terms.
#pragma once

#include "core/stt/transcriber.h"

namespace mirvel::stt {

class MistralTranscriber final : public CloudTranscriber {
 public:
  using CloudTranscriber::CloudTranscriber;
  std::string label() const override { return "mistral/" + config_.model; }
  // POST {base}/audio/transcriptions with model, language, one context_bias per term,
  // then the file.
  Result<TranscriptResult> transcribe(WavBytes wav,
                                      const TranscribeOptions& options) const override;
};

net::MultipartForm mistral_transcription_form(net::MultipartForm form, std::string_view model,
                                              WavBytes wav, const TranscribeOptions& options);

}  // namespace mirvel::stt
