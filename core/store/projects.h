// Projects: the list with activity counts, creating, renaming, colours, own summary
// prompts and deleting; the rule that makes names unique whatever their letter case; and
// the pure functions that pick and label projects for the overlay and the tray.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/store/store.h"

namespace mirvel {

struct Project {
  std::int64_t id = 0;
  std::string name;
  std::string color;
  std::int64_t created_at = 0;            // milliseconds since the Unix epoch
  std::int64_t entries = 0;               // dictations that name the project
  std::optional<std::int64_t> last_used;  // created_at of its newest dictation
  std::string summary_prompt;             // '' = the built-in prompt
  bool operator==(const Project&) const = default;
};

struct ProjectList {
  std::vector<Project> projects;  // by name_key, then id
  std::int64_t all = 0;           // all dictations
  std::int64_t unassigned = 0;    // dictations without a project
};

struct ProjectRef {
  std::int64_t id = 0;
  std::string name;
  std::string color;
};

// The model of the tray's project submenu.
struct ProjectMenu {
  std::optional<std::int64_t> selected;  // the selected id, when it is among the items
  std::vector<std::pair<std::int64_t, std::string>> items;  // id and label
  bool more = false;  // more projects exist than the items list
  bool operator==(const ProjectMenu&) const = default;
};

// The name trimmed of White_Space at both ends, and its comparison key (the full Unicode
// lower case with Final_Sigma). Nothing left: the localized "err.project.name_empty".
struct ValidName {
  std::string name;
  std::string key;
};
Result<ValidName> validate_project_name(std::string_view name);

Result<ProjectList> list_projects(const Store& store);
// The new project's id; "err.project.name_empty", "err.project.name_taken" (argument
// `name`, the trimmed name).
Result<std::int64_t> create_project(const Store& store, std::string_view name,
                                    std::string_view color);
// The project's own row does not count as taken, so a change of letter case succeeds; an
// id without a project changes nothing and is no error.
Result<void> set_project_name(const Store& store, std::int64_t id, std::string_view name);
// Stores the colour trimmed; an id without a project changes nothing and is no error.
Result<void> set_project_color(const Store& store, std::int64_t id, std::string_view color);
// Stores the prompt trimmed ('' = the built-in one); "err.project_gone" when no project
// has the id.
Result<void> set_summary_prompt(const Store& store, std::int64_t id, std::string_view prompt);
// Unassigns the project's dictations, deletes its day summaries and the project, in one
// transaction. An id without a project is no error.
Result<void> remove_project(const Store& store, std::int64_t id);
Result<bool> project_exists(const Store& store, std::int64_t id);

// At most n projects: the current one first when listed, then the others newest
// dictation first (those without dictations last, ties in list order).
std::vector<Project> recent_projects(std::span<const Project> projects,
                                     std::optional<std::int64_t> current, std::size_t n);
// The tray's submenu over the listed projects; none when there are no projects.
std::optional<ProjectMenu> project_menu_items(std::span<const Project> projects,
                                              std::optional<std::int64_t> selected, std::size_t n);
// A tray label: at most 40 code points (longer names keep 39 and "…"), with every "&"
// doubled after the cut.
std::string shorten_40(std::string_view name);

json::ordered_json project_json(const Project& project);
json::ordered_json project_list_json(const ProjectList& list);
// {"id":..,"name":..,"color":..}, or null for none.
json::ordered_json project_ref_json(const std::optional<ProjectRef>& ref);

}  // namespace mirvel
