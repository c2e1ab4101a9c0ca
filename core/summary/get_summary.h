// The body of the AI-client tool get_summary: the summary of one day of one project (or of
// the dictations without a project), reused while it still matches its sources and
// otherwise written by the language model and stored, answered with where it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/llm/chat.h"
#include "core/mcp/tools.h"
#include "core/store/store.h"

namespace mirvel {

// Builds the language-model client from the current settings, with the application's
// usage recorder as sink; none when no client can be built (no key, for instance).
using ChatClientFactory = std::function<std::optional<llm::ChatClient>()>;

// The answer for arguments that passed the tool's rules (parse_summary_args):
// {"day","model","project","prompt","summary","written_at"}, keys in that order; `project`
// is the project's name, null for no project or a name no longer found; `written_at` is
// the local "YYYY-MM-DD HH:MM" of the summary's writing. The factory is called only when
// no current summary is stored. A failure to write while the day has dictations becomes
// "The summary could not be written: {error and causes, in English}. The raw text of that
// day is available from get_transcripts."; a day without dictations keeps the localized
// "err.summary.nothing". Blocks while the model is asked.
Result<nlohmann::json> get_summary(const Store& store, const ChatClientFactory& factory,
                                   const SummaryArguments& arguments);

// The same from the tool call's arguments object: `project` and `day` are read first, and
// their failures are the tool's argument errors.
Result<nlohmann::json> get_summary(const Store& store, const ChatClientFactory& factory,
                                   const json::Value& arguments);

}  // namespace mirvel
