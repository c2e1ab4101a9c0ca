/*
 * Builds OpenAI's transcription form and reads its JSON reply. transcribe posts the form through
 * transcription_reply_body, which deals with the HTTP status. read_openai_reply then takes `text`
 * and averages the per-token `logprob` values into mean_logprob, which the language guard compares
 * with its confidence threshold.
 */
#include "core/stt/openai.h"

#include "core/json.h"
#include "core/unicode.h"

namespace mirvel::stt {

namespace {

std::string_view as_chars(WavBytes wav) {
  return {reinterpret_cast<const char*>(wav.data()), wav.size()};
}

bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

}  // namespace

net::MultipartForm openai_transcription_form(net::MultipartForm form, std::string_view model,
                                             WavBytes wav, const TranscribeOptions& options) {
  form.file("file", "audio.wav", "audio/wav", as_chars(wav));
  form.text("model", model);
  form.text("response_format", "json");
  // Only the gpt- models return token log-probabilities, and only when asked.
  if (model.starts_with("gpt-")) form.text("include[]", "logprobs");
  if (present(options.language)) {
    // Models starting with "gpt-transcribe" take the list field "languages[]", others "language".
    // Such models also start with "gpt-", so they get include[] as well.
    form.text(model.starts_with("gpt-transcribe") ? "languages[]" : "language", *options.language);
  }
  if (present(options.prompt)) form.text("prompt", *options.prompt);
  return form;
}

Result<TranscriptResult> read_openai_reply(std::string_view body) {
  ASSIGN_OR_RETURN(auto value, json::parse(body));
  std::optional<std::string> text;
  std::vector<double> logprobs;
  static constexpr std::string_view kResp[] = {"text", "logprobs"};
  static constexpr std::string_view kToken[] = {"logprob"};
  RETURN_IF_ERROR(json::read_fields(
      value, "struct Resp", kResp, [&](std::size_t field, const json::Value& v) -> Result<void> {
        if (field == 0) {
          ASSIGN_OR_RETURN(text, json::read_string(v));
          return {};
        }
        // `logprobs` must be an array, and each item is read as an object with a `logprob` number.
        if (v.kind != json::Value::Kind::Array) return fail(json::invalid_type(v, "a sequence"));
        for (const auto& item : v.items) {
          std::optional<double> logprob;
          RETURN_IF_ERROR(json::read_fields(item, "struct Token", kToken,
                                            [&](std::size_t, const json::Value& p) -> Result<void> {
                                              ASSIGN_OR_RETURN(logprob, json::read_f64(p));
                                              return {};
                                            }));
          // An item without `logprob` fails the whole reply.
          if (!logprob) return fail(json::missing_field(item, "logprob"));
          logprobs.push_back(*logprob);
        }
        return {};
      }));
  if (!text) return fail(json::missing_field(value, "text"));
  TranscriptResult result;
  // An absent or empty list leaves mean_logprob unset, and the guard never treats such an answer
  // as unsure. E.g. [-0.3, -0.1] gives -0.2.
  if (!logprobs.empty()) {
    double sum = -0.0;
    for (double p : logprobs) sum += p;
    result.mean_logprob = sum / static_cast<double>(logprobs.size());
  }
  // Only white space at the ends is trimmed.
  result.text = std::string(unicode::trim_white_space(*text));
  return result;
}

Result<TranscriptResult> OpenAiTranscriber::transcribe(WavBytes wav,
                                                       const TranscribeOptions& options) const {
  auto form = openai_transcription_form(net::MultipartForm(), config_.model, wav, options);
  auto request =
      net::Request::post_form(config_.base_url + "/audio/transcriptions", std::move(form));
  request.bearer_auth(config_.api_key);
  ASSIGN_OR_RETURN(auto body, transcription_reply_body(*config_.http, request, Provider::OpenAI,
                                                       config_.api_key));
  return read_openai_reply(body);
}

}  // namespace mirvel::stt
