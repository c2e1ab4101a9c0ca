// The feedback form's message to the maker's feedback service: the request body, the
// address and the one POST, whose only success is the status 200.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/i18n.h"

namespace mirvel::app {

inline constexpr std::chrono::milliseconds kFeedbackTimeout{10000};
// The variable that names another feedback service in place of the built-in one.
inline constexpr const char* kFeedbackBaseVariable = "MIRVEL_FEEDBACK_BASE";

// The reasons the form may tick, in the order the body lists them.
inline constexpr std::string_view kFeedbackReasons[] = {
    "price", "accuracy", "no_time", "missing_feature", "setup", "other_tool"};
inline constexpr std::size_t kFeedbackMessageLimit = 4000;  // characters

// The body: compact JSON, keys in alphabetical order; the message trimmed and cut to its
// first 4000 characters, the e-mail trimmed, only the known reasons, each once, in their
// fixed order. Fails with "feedback.err.empty" when neither a message nor a reason is left.
Result<std::string> feedback_body(std::string_view message, std::string_view email,
                                  const std::vector<std::string>& reasons, Language language);

// "$MIRVEL_FEEDBACK_BASE/v1/feedback", or the built-in service's; trailing "/" dropped.
std::string feedback_endpoint();

// POSTs the body within `timeout`. Errors: "feedback.err.failed" (no client, or any status
// but 200, with "status <code> <phrase>" as its cause) and "feedback.err.unreachable"
// (with the transport error as its cause).
Result<void> post_feedback(const std::string& endpoint, std::string body,
                           std::chrono::milliseconds timeout = kFeedbackTimeout);

}  // namespace mirvel::app
