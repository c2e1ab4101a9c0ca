// Day summaries written by the language model: the fixed instructions and the input built
// from a day's dictations, the writer that reuses a stored summary while it still matches
// its sources and otherwise asks the model and stores the reply, and the suggestion of a
// summary prompt for a project from a sample of its recent dictations.
//
// Every operation that asks the model blocks until the reply (or the client's time-out);
// callers run them as tasks on the runtime. The store lock is never held while the model
// is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/llm/chat.h"
#include "core/providers.h"
#include "core/store/entries.h"
#include "core/store/store.h"
#include "core/store/summaries.h"

namespace mirvel {

// The instructions of a summary request (592 bytes, eight lines); the project's summary
// prompt follows them after one line feed.
extern const std::string_view kSummaryInstructions;
// The instructions of a prompt suggestion (728 bytes, 724 characters, eight lines).
extern const std::string_view kSuggestionInstructions;

// The sample of a suggestion holds at most this many characters (code points) of
// dictation text; the page command offers this many of the project's newest dictations.
inline constexpr std::size_t kSuggestionBudget = 4000;
inline constexpr std::int64_t kSuggestionEntries = 40;

// "<transcripts>\n", "[HH:MM] text\n" per dictation in the order given, "</transcripts>".
std::string summary_input(std::span<const Entry> entries);
// The dictations' texts, in the order given, each cut to what is left of the budget
// (counted in code points, line feeds free) and followed by a line feed, until the budget
// is spent.
std::string suggestion_sample(std::span<const Entry> entries,
                              std::size_t budget = kSuggestionBudget);
// "Project: {name}\n<sample>\n{sample}</sample>".
std::string suggestion_input(std::string_view project_name, std::string_view sample);

// One request: the reply text. The use is reported to the client's sink (with `kind`)
// before the text is looked at, so an empty reply still counts; an empty reply fails with
// "the model returned nothing". Request failures are chat_complete's, unchanged.
Result<std::string> request_summary(const llm::ChatClient& client, std::string_view instructions,
                                    std::string_view input, UsageKind kind);

// The summary of the dictations (oldest first) under the given summary prompt.
Result<std::string> summarise_entries(const llm::ChatClient& client, std::string_view prompt,
                                      std::span<const Entry> entries);

// The summary to show for the project (none: the dictations without a project) and day.
// A day without dictations fails with the localized "err.summary.nothing" (argument
// `day`), whatever is stored. Without `force`, a stored summary that still matches its
// sources is returned as it is, with no client needed. Otherwise the model writes a new
// one ("err.no_provider_key" without a client), which replaces the stored one and is read
// back; a failed request leaves the stored summary untouched.
Result<DaySummary> write_day_summary(const Store& store, const llm::ChatClient* client,
                                     std::optional<std::int64_t> project, std::string_view day,
                                     bool force);

// A summary prompt suggested for the project from its dictations (newest first); nothing
// is stored.
Result<std::string> suggest_prompt(const llm::ChatClient& client, std::string_view project_name,
                                   std::span<const Entry> entries);

// The compact JSON object of a summary: project_id, day, text, model, created_at, prompt,
// stale.
std::string serialize_day_summary(const DaySummary& summary);

}  // namespace mirvel
