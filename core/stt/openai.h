// OpenAI's speech-to-text request, with the token log-probabilities the language guard
// reads.
#pragma once

#include "core/stt/transcriber.h"

namespace mirvel::stt {

class OpenAiTranscriber final : public CloudTranscriber {
 public:
  using CloudTranscriber::CloudTranscriber;
  std::string label() const override { return "openai/" + config_.model; }
  // POST {base}/audio/transcriptions with file, model, response_format, then include[],
  // the language field and prompt under their conditions.
  Result<TranscriptResult> transcribe(WavBytes wav,
                                      const TranscribeOptions& options) const override;
};

// The form of one OpenAI request (exposed for tests that compare whole bodies).
net::MultipartForm openai_transcription_form(net::MultipartForm form, std::string_view model,
                                             WavBytes wav, const TranscribeOptions& options);

// Reads an OpenAI reply body: `text` (string, required) and `logprobs` (a list of objects
// with a number `logprob`; missing means none). The mean log-probability is present when
// the list has tokens.
Result<TranscriptResult> read_openai_reply(std::string_view body);

}  // namespace mirvel::stt
