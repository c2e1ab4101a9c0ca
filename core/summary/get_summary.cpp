/*
 * Answers the get_summary tool. It rejects the all-projects scope, looks at the stored summary to
 * decide whether a chat client is needed, and lets write_day_summary reuse or write the summary.
 * It then turns the result into the tool's JSON answer, with the project's name and the local time
 * of writing.
 */
#include "core/summary/get_summary.h"

#include <string>
#include <utility>
#include <vector>

#include "core/i18n.h"
#include "core/store/entry_list.h"
#include "core/store/summaries.h"
#include "core/summary/day_summary.h"

namespace mirvel {

namespace {

// Any scope that is not a project (here, the unassigned one) maps to no project id.
std::optional<std::int64_t> project_of(const Scope& scope) {
  if (scope.kind == Scope::Kind::Project) return scope.id;
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> get_summary(const Store& store, const ChatClientFactory& factory,
                                   const SummaryArguments& arguments) {
  // Every project at once has no day summary; the argument rules never let it through.
  if (arguments.scope.kind == Scope::Kind::All) {
    return fail_message(
        "`project` is required: a project id from list_projects, or \"unassigned\".");
  }
  const std::optional<std::int64_t> project = project_of(arguments.scope);
  const std::string& day = arguments.day;

  ASSIGN_OR_RETURN(const std::optional<DaySummary> stored, stored_summary(store, project, day));
  // A current summary needs no client, so it is answered even while no key is set.
  std::optional<llm::ChatClient> client;
  // The factory is called only when there is no stored summary or it is stale; otherwise
  // write_day_summary returns the stored one without needing a client.
  if (!stored || stored->stale) {
    if (factory) client = factory();
  }

  Result<DaySummary> written =
      write_day_summary(store, client ? &*client : nullptr, project, day, false);
  if (!written) {
    // The day's dictations are read again only to choose the error. A failed read or an empty day
    // keeps write_day_summary's own error, such as the localized "nothing to summarise" one.
    auto entries = day_entries(store, project, day);
    if (!entries || entries->empty()) return tl::unexpected(std::move(written).error());
    // The client reads English; the raw text stays reachable through the other tool.
    return fail_message("The summary could not be written: " +
                        localized_error_text(Language::English, written.error()) +
                        ". The raw text of that day is available from get_transcripts.");
  }

  // A project that is missing from the names map keeps name as JSON null, just as the dictations
  // without a project do.
  ASSIGN_OR_RETURN(const ProjectNames names, project_names(store));
  nlohmann::json name = nullptr;
  if (project) {
    if (auto found = names.find(*project); found != names.end()) name = found->second;
  }
  // created_at is formatted through the store into local time before the answer is built, and a
  // failure there fails the whole call.
  ASSIGN_OR_RETURN(std::string written_at, format_local_minute(store, written->created_at));

  // The keys are set in the documented order.
  nlohmann::json answer = nlohmann::json::object();
  answer["day"] = written->day;
  answer["model"] = written->model;
  answer["project"] = std::move(name);
  answer["prompt"] = written->prompt;
  answer["summary"] = written->text;
  answer["written_at"] = std::move(written_at);
  return answer;
}

Result<nlohmann::json> get_summary(const Store& store, const ChatClientFactory& factory,
                                   const json::Value& arguments) {
  ASSIGN_OR_RETURN(const SummaryArguments parsed, parse_summary_args(arguments, store));
  return get_summary(store, factory, parsed);
}

}  // namespace mirvel
