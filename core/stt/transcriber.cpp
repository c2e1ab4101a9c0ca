/*
 * Builds the cloud transcribers and holds their shared reply handling. make_transcriber creates an
 * HTTP client with the timeout and a config whose base URL has its trailing slashes removed, then
 * picks the provider's class; make_guard_transcriber does the same with the guard model.
 * transcription_reply_body turns a failing status into a message with the API key redacted.
 * send_transcription_request takes only `text` from the JSON reply.
 */
#include "core/stt/transcriber.h"

#include "core/json.h"
#include "core/net/status.h"
#include "core/stt/mistral.h"
#include "core/stt/openai.h"
#include "core/stt/xai.h"
#include "core/unicode.h"

namespace mirvel::stt {

// The model name is the label after its first '/'; e.g. "openai/gpt-x" gives "gpt-x". A label
// without a slash is returned whole.
std::string Transcriber::model_name() const {
  std::string l = label();
  auto slash = l.find('/');
  return slash == std::string::npos ? l : l.substr(slash + 1);
}

std::string trim_base_url(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return base_url;
}

Result<std::unique_ptr<Transcriber>> make_transcriber(Provider provider, std::string api_key,
                                                      std::string model, std::string base_url,
                                                      std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  ASSIGN_OR_RETURN(auto http, net::HttpClient::create(options));
  CloudTranscriberConfig config{std::move(api_key), std::move(model),
                                trim_base_url(std::move(base_url)), std::move(http)};
  // Provider value 0 builds the OpenAI transcriber and 1 the xAI one; any other value builds the
  // Mistral one.
  switch (static_cast<std::uint8_t>(provider)) {
    case 0:
      return std::unique_ptr<Transcriber>(new OpenAiTranscriber(std::move(config)));
    case 1:
      return std::unique_ptr<Transcriber>(new XaiTranscriber(std::move(config)));
    default:
      return std::unique_ptr<Transcriber>(new MistralTranscriber(std::move(config)));
  }
}

std::string guard_model(Provider provider, std::string_view model) {
  // For OpenAI the guard always uses "gpt-transcribe", whatever the primary model. That is a model
  // the OpenAI form asks log-probabilities for and sends the language to as "languages[]". Other
  // providers reuse the primary model.
  return provider == Provider::OpenAI ? std::string("gpt-transcribe") : std::string(model);
}

Result<std::unique_ptr<Transcriber>> make_guard_transcriber(Provider provider, std::string api_key,
                                                            std::string model) {
  // This overload uses the provider's standard API base.
  return make_guard_transcriber(provider, std::move(api_key), std::move(model),
                                provider_api_base(provider));
}

Result<std::unique_ptr<Transcriber>> make_guard_transcriber(Provider provider, std::string api_key,
                                                            std::string model, std::string base_url,
                                                            std::chrono::milliseconds timeout) {
  return make_transcriber(provider, std::move(api_key), guard_model(provider, model),
                          std::move(base_url), timeout);
}

Result<std::string> transcription_reply_body(const net::HttpClient& http,
                                             const net::Request& request, Provider provider,
                                             std::string_view api_key) {
  // No response at all: the client's own error, unchanged.
  ASSIGN_OR_RETURN(auto response, http.send(request));
  if (!net::is_success(response.status)) {
    // An unreadable error body still leaves the status worth reporting.
    std::string body = response.text().value_or(std::string());
    return fail_message(std::string(provider_label(provider)) + " transcription failed (" +
                        net::status_text(response.status) +
                        "): " + net::redact_secret(std::move(body), api_key));
  }
  // On success the body is returned as raw bytes, not parsed.
  return response.bytes();
}

Result<std::string> send_transcription_request(const net::HttpClient& http,
                                               const net::Request& request, Provider provider,
                                               std::string_view api_key) {
  ASSIGN_OR_RETURN(auto body, transcription_reply_body(http, request, provider, api_key));
  // A body that is not JSON fails with the parser's error alone, without the provider or status.
  ASSIGN_OR_RETURN(auto value, json::parse(body));
  std::optional<std::string> text;
  static constexpr std::string_view kFields[] = {"text"};
  RETURN_IF_ERROR(json::read_fields(value, "struct Resp", kFields,
                                    [&](std::size_t, const json::Value& v) -> Result<void> {
                                      ASSIGN_OR_RETURN(text, json::read_string(v));
                                      return {};
                                    }));
  if (!text) return fail(json::missing_field(value, "text"));
  // Only white space at the ends is trimmed.
  return std::string(unicode::trim_white_space(*text));
}

}  // namespace mirvel::stt
