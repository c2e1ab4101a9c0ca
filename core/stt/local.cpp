/*
 * Sends one request to the local speech server. make_local_client creates the HTTP client with its
 * timeout. local_transcription_request builds the form with local_transcription_form, posts it,
 * checks the status, reads the JSON `text` and passes it through tidy_local_text. The reply
 * carries no log-probabilities, so mean_logprob is always absent.
 */
#include "core/stt/local.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json.h"
#include "core/net/status.h"
#include "core/net/url.h"

namespace mirvel::stt {

Result<LocalClient> make_local_client(std::string inference_url, LocalRequestSettings settings,
                                      std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  ASSIGN_OR_RETURN(auto http, net::HttpClient::create(options));
  return LocalClient{std::move(inference_url), settings, std::move(http)};
}

net::MultipartForm local_transcription_form(net::MultipartForm form,
                                            const LocalRequestSettings& settings, WavBytes wav,
                                            const TranscribeOptions& options) {
  form.file("file", "audio.wav", "audio/wav",
            {reinterpret_cast<const char*>(wav.data()), wav.size()});
  form.text("response_format", "json");
  bool has_language = options.language && !options.language->empty();
  // An absent or empty hint sends "auto", so the language field is always present.
  form.text("language", has_language ? std::string_view(*options.language) : "auto");
  if (settings.beam_size) form.text("beam_size", std::to_string(*settings.beam_size));
  // With the default settings no prompt is sent.
  if (settings.send_prompt && options.prompt && !options.prompt->empty()) {
    form.text("prompt", *options.prompt);
  }
  return form;
}

Result<TranscriptResult> local_transcription_request(const LocalClient& client, WavBytes wav,
                                                     const TranscribeOptions& options) {
  auto form = local_transcription_form(net::MultipartForm(), client.settings, wav, options);
  // The URL is parsed on each request, and the parsed text is what gets posted to.
  ASSIGN_OR_RETURN(auto url, net::parse_url(client.inference_url));
  auto request = net::Request::post_form(url.text, std::move(form));
  ASSIGN_OR_RETURN(auto response, client.http->send(request));
  // The body is read before the status check, so an error message can include it.
  ASSIGN_OR_RETURN(auto body, response.text());
  if (!net::is_success(response.status)) {
    return fail_message("local transcription failed (" + net::status_text(response.status) +
                        "): " + body);
  }
  auto value = json::parse(body);
  if (!value) return fail(Error::context("local transcription: " + body, value.error()));
  // A reply that is not an object, or an object without `text`, gets the same message as a `text`
  // that is not a string.
  const json::Value* text = value->is_object() ? value->find("text") : nullptr;
  if (text == nullptr || text->kind != json::Value::Kind::String) {
    return fail_message("local transcription: " + body);
  }
  return TranscriptResult{std::nullopt, tidy_local_text(text->text)};
}

std::string tidy_local_text(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U+00AB and U+00BB count as blanks. A malformed sequence gives a negative c, is not blank,
    // and its raw bytes are copied unchanged.
    bool blank = c == 0xAB || c == 0xBB || (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE));
    if (blank) {
      pending_blank = true;
      continue;
    }
    // A blank is written only between kept characters, so runs at either end vanish; e.g. "  «hi»
    // there " becomes "hi there".
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

}  // namespace mirvel::stt
