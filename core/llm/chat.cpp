/*
 * Builds provider requests, sends them over a shared HTTP client, and reads reply text and token
 * counts from the two reply shapes. make_chat_client trims the base URL; chat_complete joins it
 * with chat_path, builds the body with chat_request_body, adds bearer auth, turns transport,
 * status and empty-content failures into messages, and trims the reply text. report_usage is a
 * separate step that hands a reply's usage to the client's sink.
 */
#include "core/llm/chat.h"

#include <limits>

#include "core/net/status.h"
#include "core/unicode.h"

namespace mirvel::llm {

namespace {

using json::Value;

// Gives null for a non-object, so callers can look up members on any value without checking its
// kind first.
const Value* member(const Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// A whole number within the signed 64-bit range, written without fraction or exponent.
std::optional<std::int64_t> as_i64(const Value* v) {
  // An absent member gives none, as do floats, strings and other kinds.
  if (v == nullptr) return std::nullopt;
  if (v->kind == Value::Kind::Integer) return v->integer;
  // Integers above INT64_MAX arrive as Unsigned and are rejected; for example 2^63 gives none.
  if (v->kind == Value::Kind::Unsigned &&
      v->unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->unsigned_);
  }
  return std::nullopt;
}

}  // namespace

ChatClient::ChatClient(Provider provider, std::string api_key, std::string model,
                       std::string base_url, std::string label, std::chrono::milliseconds timeout,
                       std::shared_ptr<const net::HttpClient> http)
    : provider_(provider),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(std::move(base_url)),
      label_(std::move(label)),
      timeout_(timeout),
      http_(std::move(http)) {}

Result<ChatClient> make_chat_client(Provider provider, std::string api_key, std::string model,
                                    std::string label, std::chrono::milliseconds timeout,
                                    std::optional<std::string> base_url) {
  net::ClientOptions options;
  options.timeout = timeout;
  ASSIGN_OR_RETURN(auto http, net::HttpClient::create(options));
  // Trailing slashes are dropped so that the single "/" added in chat_complete gives one
  // separator: a base ending "v1//" becomes "v1", then "v1/chat/completions".
  std::string base = base_url ? std::move(*base_url) : provider_api_base(provider);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ChatClient(provider, std::move(api_key), std::move(model), std::move(base),
                    std::move(label), timeout, std::move(http));
}

// Takes and returns by value, so it can be chained onto the result of make_chat_client.
ChatClient set_usage_sink(ChatClient client, UsageSink sink) {
  client.set_usage_sink(std::move(sink));
  return client;
}

std::string_view chat_path(Provider provider) {
  return provider == Provider::XAI ? "responses" : "chat/completions";
}

// Only the first eight characters are compared: "grok-4.5-mini" matches, while "grok-4" is too
// short and gives false.
bool wants_low_reasoning(std::string_view model) {
  if (model.size() < 8) return false;
  std::string_view head = model.substr(0, 8);
  return head == "grok-4.5" || head == "grok-4.6" || head == "grok-4.7";
}

std::string chat_request_body(Provider provider, std::string_view model,
                              std::string_view instructions, std::string_view input) {
  // Written member by member in alphabetical order, as the requests have always been.
  json::ordered_json body = json::ordered_json::object();
  // For xAI, the instructions and input are top-level members and store is false. For the other
  // providers they become a system and a user message. The reasoning member is added only for the
  // matching model prefixes.
  if (provider == Provider::XAI) {
    body["input"] = input;
    body["instructions"] = instructions;
    body["model"] = model;
    if (wants_low_reasoning(model)) body["reasoning"] = {{"effort", "low"}};
    body["store"] = false;
  } else {
    json::ordered_json system = json::ordered_json::object();
    system["content"] = instructions;
    system["role"] = "system";
    json::ordered_json user = json::ordered_json::object();
    user["content"] = input;
    user["role"] = "user";
    body["messages"] = json::ordered_json::array({system, user});
    body["model"] = model;
  }
  return json::write_compact(body);
}

// A non-array gives an empty string. Items whose type or text is not a string are skipped, so an
// empty result may also mean that nothing matched.
std::string find_text_of_type(const Value& array, std::string_view type) {
  std::string out;
  if (array.kind != Value::Kind::Array) return out;
  for (const auto& item : array.items) {
    const Value* t = member(item, "type");
    const Value* text = member(item, "text");
    if (t && t->kind == Value::Kind::String && t->text == type && text &&
        text->kind == Value::Kind::String) {
      out += text->text;
    }
  }
  return out;
}

std::optional<std::string> extract_reply_text(Provider provider, const Value& body) {
  if (provider == Provider::XAI) {
    const Value* output = member(body, "output");
    if (output == nullptr || output->kind != Value::Kind::Array) return std::nullopt;
    // A message item with no output_text gives an empty text, which is a valid reply; having no
    // message item at all gives none, which chat_complete reports as "had no content".
    bool any_message = false;
    std::string text;
    for (const auto& item : output->items) {
      const Value* type = member(item, "type");
      if (!type || type->kind != Value::Kind::String || type->text != "message") continue;
      any_message = true;
      const Value* content = member(item, "content");
      if (content && content->kind == Value::Kind::Array) {
        text += find_text_of_type(*content, "output_text");
      }
    }
    if (!any_message) return std::nullopt;
    return text;
  }
  const Value* choices = member(body, "choices");
  if (!choices || choices->kind != Value::Kind::Array || choices->items.empty()) {
    return std::nullopt;
  }
  // Only the first choice is read.
  const Value* message = member(choices->items.front(), "message");
  if (!message || !message->is_object()) return std::nullopt;
  const Value* content = message->find("content");
  if (!content) return std::nullopt;
  // String content is taken as it is, and array content joins its "text" parts. Null or any other
  // kind gives none.
  if (content->kind == Value::Kind::String) return content->text;
  if (content->kind == Value::Kind::Array) return find_text_of_type(*content, "text");
  return std::nullopt;
}

std::optional<TokenCounts> extract_token_counts(const Value& body) {
  const Value* usage = member(body, "usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  // The chat names win when present, even when their value is unusable.
  const Value* input = usage->find("prompt_tokens");
  if (!input) input = usage->find("input_tokens");
  const Value* output = usage->find("completion_tokens");
  if (!output) output = usage->find("output_tokens");
  auto in = as_i64(input);
  auto out = as_i64(output);
  // Both counts must be usable; if either one fails, no counts are reported.
  if (!in || !out) return std::nullopt;
  return TokenCounts{*in, *out};
}

Result<ChatReply> chat_complete(const ChatClient& client, std::string_view instructions,
                                std::string_view input) {
  const std::string provider(provider_label(client.provider_));
  // The URL is the trimmed base, "/", and the provider's path, for example base +
  // "/chat/completions".
  auto request = net::Request::post_json(
      client.base_url_ + "/" + std::string(chat_path(client.provider_)),
      chat_request_body(client.provider_, client.model_, instructions, input));
  request.bearer_auth(client.api_key_);

  auto response = client.http_->send(request);
  if (!response) {
    // A transport failure: no response was received.
    return fail_message("Could not reach " + provider + " (" + response.error().chain_text() + ")");
  }
  if (!net::is_success(response->status)) {
    // The body is read on a best-effort basis (empty if it cannot be read), and the API key is
    // redacted from it before it enters the message.
    std::string body = response->text().value_or(std::string());
    return fail_message(provider + " " + client.label_ + " failed (" +
                        net::status_text(response->status) +
                        "): " + net::redact_secret(std::move(body), client.api_key_));
  }
  // A success status with a body that is not JSON fails with the HTTP client's decoding error.
  ASSIGN_OR_RETURN(auto value, response->json());
  auto text = extract_reply_text(client.provider_, value);
  if (!text) return fail_message("the " + client.label_ + " response had no content");
  // The text is trimmed; the token counts may be none even when there is text.
  return ChatReply{std::string(unicode::trim_white_space(*text)), extract_token_counts(value)};
}

std::optional<std::int64_t> report_usage(const ChatClient& client, UsageKind kind,
                                         const ChatReply& reply) {
  const auto& sink = client.usage_sink();
  // With no sink, or with a sink holding an empty function, nothing is recorded and none is
  // returned.
  if (!sink || !*sink) return std::nullopt;
  UsageRecord record;
  record.kind = kind;
  record.provider = client.provider();
  record.model = client.model();
  // A chat request carries no audio, so audio_ms is zero.
  record.audio_ms = 0;
  record.tokens = reply.tokens;
  return (*sink)(std::move(record));
}

}  // namespace mirvel::llm
