// The command send_feedback: the form's message to the maker's feedback service. Nothing of
// the history, the settings or the keys is sent; only the app version and the language go
// with it.
#include "app/commands/feedback.h"

#include <algorithm>
#include <cstdlib>

#include "app/commands/groups.h"
#include "app/update.h"
#include "core/json.h"
#include "core/log.h"
#include "core/net/http_client.h"
#include "core/net/status.h"
#include "core/unicode.h"
#include "core/version.h"

#ifndef MIRVEL_FEEDBACK_BASE
#error "MIRVEL_FEEDBACK_BASE is set by the build"
#endif

namespace mirvel::app {

namespace {

// The first `limit` Unicode scalar values of valid UTF-8.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

CommandOutcome send_feedback(CommandContext&, const Args& args) {
  auto sent = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(std::string body, feedback_body(args.text("message"), args.text("email"),
                                                     args.texts("reasons"), current_language()));
    return post_feedback(feedback_endpoint(), std::move(body));
  }();
  if (!sent) {
    write_log_line("feedback: not sent: " + sent.error().chain_text());
    return tl::unexpected(refuse_key(std::move(sent).error()));
  }
  // The request's source is always the settings page, whatever the form named.
  write_log_line("feedback: sent (settings)");
  return nullptr;
}

}  // namespace

Result<std::string> feedback_body(std::string_view message, std::string_view email,
                                  const std::vector<std::string>& reasons, Language language) {
  const std::string_view cut =
      first_characters(unicode::trim_white_space(message), kFeedbackMessageLimit);
  json::ordered_json chosen = json::ordered_json::array();
  for (std::string_view id : kFeedbackReasons) {
    if (std::find(reasons.begin(), reasons.end(), id) != reasons.end()) {
      chosen.push_back(std::string(id));
    }
  }
  if (cut.empty() && chosen.empty()) return fail(Error::localized("feedback.err.empty"));
  json::ordered_json body = json::ordered_json::object();
  body["app_version"] = std::string(first_characters(program_version(), 32));
  body["email"] = std::string(unicode::trim_white_space(email));
  body["lang"] = language == Language::Greek ? "el" : "en";
  body["message"] = std::string(cut);
  body["reasons"] = std::move(chosen);
  body["source"] = "settings";
  return json::write_compact(body);
}

std::string feedback_endpoint() {
  std::string base = MIRVEL_FEEDBACK_BASE;
  if (const char* named = std::getenv(kFeedbackBaseVariable); named != nullptr && *named != 0) {
    base = named;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/feedback";
}

Result<void> post_feedback(const std::string& endpoint, std::string body,
                           std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  auto client = net::HttpClient::create(options);
  if (!client) return fail(Error::localized("feedback.err.failed"));
  // Only the status counts; the reply's body is not read.
  auto status = net::request_status(**client, net::Request::post_json(endpoint, std::move(body)));
  if (!status) {
    return fail(
        Error::localized("feedback.err.unreachable").with_source(std::move(status).error()));
  }
  if (*status != 200) {
    return fail(Error::localized("feedback.err.failed")
                    .with_source(Error::message("status " + net::status_text(*status))));
  }
  return {};
}

void add_feedback_commands(CommandTable& table) {
  table.add("send_feedback", send_feedback);
}

}  // namespace mirvel::app
