/*
 * Builds Mistral's multipart transcription form and sends it. The prompt is split into vocabulary
 * terms, each sent as its own context_bias field, and send_transcription_request takes the reply's
 * `text`. No log-probabilities are read, so mean_logprob stays absent.
 */
#include "core/stt/mistral.h"

#include "core/stt/vocabulary.h"

namespace mirvel::stt {

net::MultipartForm mistral_transcription_form(net::MultipartForm form, std::string_view model,
                                              WavBytes wav, const TranscribeOptions& options) {
  form.text("model", model);
  if (options.language && !options.language->empty()) form.text("language", *options.language);
  if (options.prompt) {
    // A prompt that is present but empty still goes through split_vocabulary_terms; the form gets
    // one field for each term it yields.
    for (const auto& term : split_vocabulary_terms(*options.prompt, std::nullopt)) {
      form.text("context_bias", term);
    }
  }
  // The file goes after all the text fields.
  form.file("file", "audio.wav", "audio/wav",
            {reinterpret_cast<const char*>(wav.data()), wav.size()});
  return form;
}

Result<TranscriptResult> MistralTranscriber::transcribe(WavBytes wav,
                                                        const TranscribeOptions& options) const {
  auto form = mistral_transcription_form(net::MultipartForm(), config_.model, wav, options);
  auto request =
      net::Request::post_form(config_.base_url + "/audio/transcriptions", std::move(form));
  request.bearer_auth(config_.api_key);
  ASSIGN_OR_RETURN(auto text, send_transcription_request(*config_.http, request, Provider::Mistral,
                                                         config_.api_key));
  return TranscriptResult{std::nullopt, std::move(text)};
}

}  // namespace mirvel::stt
