// The language-model client of the selected provider, built from the settings and the key
// cache, and the recorder that prices and stores each provider use as a usage row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "app/app_state.h"
#include "core/llm/chat.h"
#include "core/providers.h"

namespace mirvel::app {

// A client for the provider of the settings with its cached key, the settings'
// `summary_model`, the label "request", a 120-second time-out and a usage sink that records
// every reply through `record_reply_usage`. The error is a finished text in the interface
// language: "err.no_api_key" with the provider's label when no key is cached, else the
// text of the client's build error with its causes.
tl::expected<llm::ChatClient, std::string> chat_client_from_settings(
    const std::shared_ptr<AppState>& state);

// Prices one provider use with the settings' price overrides and stores it as a usage row
// without an entry; the row's id, or none when it could not be stored (then logged). A
// language-model reply without token counts is stored at $0 and logged as such.
std::optional<std::int64_t> record_reply_usage(AppState& state, UsageRecord record);

}  // namespace mirvel::app
