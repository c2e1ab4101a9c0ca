// The language-model client: one instruction text and one input text to the selected
// cloud provider (xAI through "responses", OpenAI and Mistral through
// "chat/completions"), and the reply text with the token counts the provider reported.
// The client knows nothing of prices or storage: its owner attaches a usage sink, and
// the callers hand each reply's usage to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/providers.h"

namespace mirvel::llm {

// Receives one provider use per successful reply and gives back the id of the usage row
// it stored, if it stores one (the application's recorder does; the dictation's collector
// does not). Shared by every copy of a client; it may be called from any thread.
using UsageCallback = std::function<std::optional<std::int64_t>(UsageRecord)>;
using UsageSink = std::shared_ptr<const UsageCallback>;

// The reply of one request: the text, trimmed, and the token counts when the provider
// reported both.
struct ChatReply {
  std::string text;
  std::optional<TokenCounts> tokens;
};

// One configured client, immutable once built apart from attaching the usage sink.
// Copies share the HTTP client (and so its connections) and the sink.
class ChatClient {
 public:
  ChatClient(Provider provider, std::string api_key, std::string model, std::string base_url,
             std::string label, std::chrono::milliseconds timeout,
             std::shared_ptr<const net::HttpClient> http);

  Provider provider() const { return provider_; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  // The client's use, named in its error texts: "request" or "cleanup".
  const std::string& label() const { return label_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const UsageSink& usage_sink() const { return usage_sink_; }
  const net::HttpClient& http() const { return *http_; }

  // Replaces the usage sink (none to remove it).
  void set_usage_sink(UsageSink sink) { usage_sink_ = std::move(sink); }

 private:
  friend Result<ChatReply> chat_complete(const ChatClient&, std::string_view, std::string_view);

  Provider provider_;
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::string label_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const net::HttpClient> http_;
  UsageSink usage_sink_;
};

// The two configurations of the application.
inline constexpr std::chrono::milliseconds kRequestTimeout{120'000};  // label "request"
inline constexpr std::chrono::milliseconds kCleanupTimeout{30'000};   // label "cleanup"

// Builds the client (without usage sink) at the provider's API base, or at `base_url`
// when one is given (tests, local stand-ins). Fails with the HTTP client's error.
Result<ChatClient> make_chat_client(Provider provider, std::string api_key, std::string model,
                                    std::string label, std::chrono::milliseconds timeout,
                                    std::optional<std::string> base_url = std::nullopt);

// The client with the sink in place of the one it had (a builder step).
ChatClient set_usage_sink(ChatClient client, UsageSink sink);

// The request path under the API base: "responses" for xai, "chat/completions" otherwise.
std::string_view chat_path(Provider provider);

// Whether requests for the model ask for low reasoning effort (xai's grok-4.5 to 4.7).
bool wants_low_reasoning(std::string_view model);

// The compact JSON body of a request, keys in alphabetical order.
std::string chat_request_body(Provider provider, std::string_view model,
                              std::string_view instructions, std::string_view input);

// Sends one request and reads the reply. Errors: "Could not reach {provider} ({error})";
// "{provider} {label} failed ({status}): {body}"; the HTTP client's decoding error for a
// body that is not JSON; "the {label} response had no content". Never calls the usage
// sink. Blocks; run it on a worker.
Result<ChatReply> chat_complete(const ChatClient& client, std::string_view instructions,
                                std::string_view input);

// Hands the sink (when the client has one) the use of a successful reply: the kind, the
// client's provider and model, no audio, and the reply's token counts. Callers do this
// after a successful reply and before they look at its text. Gives the sink's answer.
std::optional<std::int64_t> report_usage(const ChatClient& client, UsageKind kind,
                                         const ChatReply& reply);

// The concatenation, in order and with no separator, of the string `text` of every
// element of the array that is an object whose `type` is a string equal to `type`.
std::string find_text_of_type(const json::Value& array, std::string_view type);

// The reply text of a parsed body for the provider, or none when it holds no text.
std::optional<std::string> extract_reply_text(Provider provider, const json::Value& body);

// The token counts of a parsed body: `usage` with prompt_tokens/input_tokens and
// completion_tokens/output_tokens, both signed 64-bit integers.
std::optional<TokenCounts> extract_token_counts(const json::Value& body);

}  // namespace mirvel::llm
