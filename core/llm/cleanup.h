// Transcript clean-up: a language model takes out filler words, fixes punctuation and
// applies spoken self-corrections, translating nothing and adding nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/llm/chat.h"

namespace mirvel::llm {

// The fixed instructions of the clean-up model (782 bytes, nine lines).
extern const std::string_view kCleanupInstructions;

// A chat client with the label "cleanup" and a 30-second time-out, with the instructions.
struct CleanupClient {
  ChatClient chat;
  std::string_view instructions = kCleanupInstructions;
};

// Fails with the HTTP client's error when the client cannot be built. `base_url` as for
// make_chat_client.
Result<CleanupClient> make_cleanup_client(Provider provider, std::string api_key, std::string model,
                                          std::optional<std::string> base_url = std::nullopt);

// The client with the sink in place of the one it had (a builder step).
CleanupClient set_usage_sink(CleanupClient client, UsageSink sink);

// "<transcript>\n" + transcript + "\n</transcript>": nothing inside is escaped.
std::string cleanup_input(std::string_view transcript);

// Asks the model for the cleaned transcript and reports the reply's usage with the kind
// cleanup. An empty text is a valid answer: the model found only filler. Errors are those
// of chat_complete, unchanged; a failed request reports no usage.
Result<std::string> cleanup_transcript(const CleanupClient& client, std::string_view transcript);

}  // namespace mirvel::llm
