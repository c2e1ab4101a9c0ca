/*
 * Builds and sends xAI's multipart speech-to-text request and returns the trimmed text of the
 * reply. The form fields go in a fixed order: model, language, one key term per vocabulary term,
 * and then the audio file.
 */
#include "core/stt/xai.h"

#include "core/stt/vocabulary.h"

namespace mirvel::stt {

net::MultipartForm xai_transcription_form(net::MultipartForm form, std::string_view model,
                                          WavBytes wav, const TranscribeOptions& options) {
  form.text("model", model);
  if (options.language && !options.language->empty()) form.text("language", *options.language);
  if (options.prompt) {
    // Terms longer than kXaiLongestTerm characters are dropped, and at most kMaxVocabularyTerms
    // are kept; an empty or blank prompt yields no keyterm field.
    for (const auto& term : split_vocabulary_terms(*options.prompt, kXaiLongestTerm)) {
      form.text("keyterm", term);
    }
  }
  form.file("file", "audio.wav", "audio/wav",
            {reinterpret_cast<const char*>(wav.data()), wav.size()});
  return form;
}

Result<TranscriptResult> XaiTranscriber::transcribe(WavBytes wav,
                                                    const TranscribeOptions& options) const {
  auto form = xai_transcription_form(net::MultipartForm(), config_.model, wav, options);
  auto request = net::Request::post_form(config_.base_url + "/stt", std::move(form));
  request.bearer_auth(config_.api_key);
  ASSIGN_OR_RETURN(auto text, send_transcription_request(*config_.http, request, Provider::XAI,
                                                         config_.api_key));
  // xAI's reply has no log-probability, so mean_logprob stays empty.
  return TranscriptResult{std::nullopt, std::move(text)};
}

}  // namespace mirvel::stt
