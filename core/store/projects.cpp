/*
 * Stores and reads projects, and builds the labels and submenu the tray shows from a list already
 * read. Each store function holds the store lock for its whole body, so a name check and the write
 * after it run under one hold. Names are trimmed and given a lower-case key before the lock is
 * taken, and uniqueness goes by that key, not by the name as shown. recent_projects and
 * project_menu_items take the list from list_projects and order it with more_recent. shorten_40
 * turns each name into a menu label.
 */
#include "core/store/projects.h"

#include <algorithm>

#include <unicode/utf8.h>

#include "core/unicode.h"

namespace mirvel {

namespace {

// Newest dictation first; projects without dictations after all others. Used with a
// stable sort so that ties keep the list's order (name_key, then id).
bool more_recent(const Project& a, const Project& b) {
  // A project with a last use sorts before one without. Two projects without one compare equal, so
  // the stable sort keeps them in list order. For example, a=5 and b=none gives true, while none
  // against none gives false.
  if (!a.last_used || !b.last_used) return a.last_used.has_value() && !b.last_used.has_value();
  return *a.last_used > *b.last_used;
}

Error name_taken(const std::string& name) {
  return Error::localized("err.project.name_taken", {{"name", name}});
}

// Whether a project other than `except` already has the key.
Result<bool> key_taken(sqlite::Connection& c, const std::string& key,
                       std::optional<std::int64_t> except) {
  // With `except` set (a rename), the project's own row is left out, so renaming "Work" to "WORK"
  // does not collide with itself.
  if (except) {
    ASSIGN_OR_RETURN(auto st, c.prepare("SELECT 1 FROM projects WHERE name_key = ?1 AND id <> ?2"));
    RETURN_IF_ERROR(st.bind_text(1, key));
    RETURN_IF_ERROR(st.bind_int(2, *except));
    // step() is true exactly when some row has the key. Only existence matters, so no column is
    // read.
    return st.step();
  }
  ASSIGN_OR_RETURN(auto st, c.prepare("SELECT 1 FROM projects WHERE name_key = ?1"));
  RETURN_IF_ERROR(st.bind_text(1, key));
  return st.step();
}

}  // namespace

Result<ValidName> validate_project_name(std::string_view name) {
  // A name of only white space trims to empty and fails. The key is the lower case of the trimmed
  // name, so "Work" and "WORK" share one key.
  const std::string_view trimmed = unicode::trim_white_space(name);
  if (trimmed.empty()) return fail(Error::localized("err.project.name_empty"));
  return ValidName{std::string(trimmed), unicode::lower_case(trimmed)};
}

Result<ProjectList> list_projects(const Store& store) {
  auto lock = store.lock();
  auto& c = lock.connection();
  ProjectList list;
  {
    // The LEFT JOIN keeps projects without dictations: COUNT(e.id) is 0 for them and MAX is NULL,
    // which get_opt_int reads as no last use.
    ASSIGN_OR_RETURN(auto st, c.prepare("SELECT p.id, p.name, p.color, p.created_at, COUNT(e.id), "
                                        "MAX(e.created_at), p.summary_prompt FROM projects p LEFT "
                                        "JOIN entries e ON e.project_id = p.id GROUP BY p.id "
                                        "ORDER BY p.name_key, p.id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      Project p;
      ASSIGN_OR_RETURN(p.id, st.get_int(0));
      ASSIGN_OR_RETURN(p.name, st.get_text(1));
      ASSIGN_OR_RETURN(p.color, st.get_text(2));
      ASSIGN_OR_RETURN(p.created_at, st.get_int(3));
      ASSIGN_OR_RETURN(p.entries, st.get_int(4));
      ASSIGN_OR_RETURN(p.last_used, st.get_opt_int(5));
      ASSIGN_OR_RETURN(p.summary_prompt, st.get_text(6));
      list.projects.push_back(std::move(p));
    }
  }
  // COUNT(project_id) skips NULLs, so the difference counts unassigned dictations. For example, 10
  // entries with 7 assigned gives all=10 and unassigned=3.
  ASSIGN_OR_RETURN(auto st,
                   c.prepare("SELECT COUNT(*), COUNT(*) - COUNT(project_id) FROM entries"));
  ASSIGN_OR_RETURN(bool row, st.step());
  if (row) {
    ASSIGN_OR_RETURN(list.all, st.get_int(0));
    ASSIGN_OR_RETURN(list.unassigned, st.get_int(1));
  }
  return list;
}

Result<std::int64_t> create_project(const Store& store, std::string_view name,
                                    std::string_view color) {
  ASSIGN_OR_RETURN(ValidName valid, validate_project_name(name));
  // Validation needs no database, so it runs before the lock. The duplicate check and the INSERT
  // then run under one hold of the lock.
  auto lock = store.lock();
  auto& c = lock.connection();
  ASSIGN_OR_RETURN(bool taken, key_taken(c, valid.key, std::nullopt));
  if (taken) return fail(name_taken(valid.name));
  ASSIGN_OR_RETURN(std::int64_t now, store.now_ms());
  ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO projects (name, name_key, color, created_at) "
                                      "VALUES (?1, ?2, ?3, ?4)"));
  RETURN_IF_ERROR(st.bind_text(1, valid.name));
  RETURN_IF_ERROR(st.bind_text(2, valid.key));
  RETURN_IF_ERROR(st.bind_text(3, unicode::trim_white_space(color)));
  RETURN_IF_ERROR(st.bind_int(4, now));
  RETURN_IF_ERROR(st.run());
  // This is read on the same connection, still under the lock, so it is the id of the row just
  // inserted.
  return c.last_insert_rowid();
}

Result<void> set_project_name(const Store& store, std::int64_t id, std::string_view name) {
  ASSIGN_OR_RETURN(ValidName valid, validate_project_name(name));
  auto lock = store.lock();
  auto& c = lock.connection();
  // Passing `id` excludes the project's own row from the duplicate check.
  ASSIGN_OR_RETURN(bool taken, key_taken(c, valid.key, id));
  if (taken) return fail(name_taken(valid.name));
  ASSIGN_OR_RETURN(auto st,
                   c.prepare("UPDATE projects SET name = ?2, name_key = ?3 WHERE id = ?1"));
  RETURN_IF_ERROR(st.bind_int(1, id));
  RETURN_IF_ERROR(st.bind_text(2, valid.name));
  RETURN_IF_ERROR(st.bind_text(3, valid.key));
  // The number of changed rows is not checked, so an unknown id succeeds without changing
  // anything.
  return st.run();
}

Result<void> set_project_color(const Store& store, std::int64_t id, std::string_view color) {
  auto lock = store.lock();
  ASSIGN_OR_RETURN(auto st,
                   lock.connection().prepare("UPDATE projects SET color = ?2 WHERE id = ?1"));
  RETURN_IF_ERROR(st.bind_int(1, id));
  RETURN_IF_ERROR(st.bind_text(2, unicode::trim_white_space(color)));
  return st.run();
}

Result<void> set_summary_prompt(const Store& store, std::int64_t id, std::string_view prompt) {
  auto lock = store.lock();
  auto& c = lock.connection();
  ASSIGN_OR_RETURN(auto st, c.prepare("UPDATE projects SET summary_prompt = ?2 WHERE id = ?1"));
  RETURN_IF_ERROR(st.bind_int(1, id));
  RETURN_IF_ERROR(st.bind_text(2, unicode::trim_white_space(prompt)));
  RETURN_IF_ERROR(st.run());
  // changes() counts the rows the UPDATE matched, including one whose prompt already had this
  // value. So only an id with no project fails.
  if (c.changes() == 0) return fail(Error::localized("err.project_gone"));
  return {};
}

Result<void> remove_project(const Store& store, std::int64_t id) {
  auto lock = store.lock();
  auto& c = lock.connection();
  // All three statements run in one transaction. If any of them fails, the early return destroys
  // `tx` before commit, and the rollback undoes the earlier steps. Dictations are detached before
  // the project row is deleted, since an entry's project_id must name a project.
  ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(c));
  for (const char* sql :
       {"UPDATE entries SET project_id = NULL WHERE project_id = ?1",
        "DELETE FROM summaries WHERE project_key = ?1", "DELETE FROM projects WHERE id = ?1"}) {
    ASSIGN_OR_RETURN(auto st, c.prepare(sql));
    RETURN_IF_ERROR(st.bind_int(1, id));
    RETURN_IF_ERROR(st.run());
  }
  return tx.commit();
}

Result<bool> project_exists(const Store& store, std::int64_t id) {
  auto lock = store.lock();
  ASSIGN_OR_RETURN(auto st, lock.connection().prepare("SELECT 1 FROM projects WHERE id = ?1"));
  RETURN_IF_ERROR(st.bind_int(1, id));
  // True when a project has the id, false otherwise.
  return st.step();
}

std::vector<Project> recent_projects(std::span<const Project> projects,
                                     std::optional<std::int64_t> current, std::size_t n) {
  std::vector<Project> others;
  // Only the first project with the current id is kept. Later duplicates of that id go into
  // neither list.
  const Project* first = nullptr;
  for (const auto& p : projects) {
    if (current && p.id == *current) {
      if (first == nullptr) first = &p;
    } else {
      others.push_back(p);
    }
  }
  // The sort is stable, so projects with equal recency keep the list's order (name_key, then id).
  std::stable_sort(others.begin(), others.end(), more_recent);
  std::vector<Project> out;
  if (first != nullptr) out.push_back(*first);
  for (auto& p : others) out.push_back(std::move(p));
  // n of 0 yields an empty list.
  if (out.size() > n) out.resize(n);
  return out;
}

std::optional<ProjectMenu> project_menu_items(std::span<const Project> projects,
                                              std::optional<std::int64_t> selected, std::size_t n) {
  if (projects.empty()) return std::nullopt;
  // recent_projects only decides which projects appear. Walking `projects` again rebuilds them in
  // list order before the recency sort below.
  const std::vector<Project> recent = recent_projects(projects, selected, n);
  std::vector<Project> chosen;
  for (const auto& p : projects) {
    const bool in_recent =
        std::any_of(recent.begin(), recent.end(), [&](const Project& r) { return r.id == p.id; });
    if (in_recent) chosen.push_back(p);
  }
  // By recency, the selected project included: it takes its place, not the first one.
  std::stable_sort(chosen.begin(), chosen.end(), more_recent);

  ProjectMenu menu;
  for (const auto& p : chosen) {
    menu.items.emplace_back(p.id, shorten_40(p.name));
    if (selected && p.id == *selected) menu.selected = p.id;
  }
  // For example, 12 projects with n=8 gives 8 items and more=true.
  menu.more = menu.items.size() < projects.size();
  return menu;
}

std::string shorten_40(std::string_view name) {
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t length = static_cast<int32_t>(name.size());
  int32_t count = 0;
  // The byte offset just past the 39th code point. It is used only when the name has more than 40.
  int32_t end_of_39 = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT also steps past ill-formed bytes, so they count as code points too, and the loop
    // always advances.
    U8_NEXT(s, i, length, c);
    ++count;
    if (count == 39) end_of_39 = i;
  }
  std::string cut;
  // A name of 41 code points keeps 39 plus the ellipsis, which makes 40. A name of exactly 40 is
  // kept whole.
  if (count > 40) {
    cut.assign(name.substr(0, static_cast<std::size_t>(end_of_39)));
    cut += "\xE2\x80\xA6";  // U+2026
  } else {
    cut.assign(name);
  }
  // The tray menu reads a single "&" as an accelerator mark.
  std::string out;
  out.reserve(cut.size());
  // Doubling after the cut means the label may exceed 40 characters, and no "&&" pair is ever
  // split by the cut.
  for (char c : cut) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

json::ordered_json project_json(const Project& p) {
  json::ordered_json out = json::ordered_json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["color"] = p.color;
  out["created_at"] = p.created_at;
  out["entries"] = p.entries;
  // A project without dictations gets JSON null for last_used.
  out["last_used"] = p.last_used ? json::ordered_json(*p.last_used) : json::ordered_json();
  out["summary_prompt"] = p.summary_prompt;
  return out;
}

json::ordered_json project_list_json(const ProjectList& list) {
  json::ordered_json projects = json::ordered_json::array();
  for (const auto& p : list.projects) projects.push_back(project_json(p));
  json::ordered_json out = json::ordered_json::object();
  out["projects"] = std::move(projects);
  out["all"] = list.all;
  out["unassigned"] = list.unassigned;
  return out;
}

json::ordered_json project_ref_json(const std::optional<ProjectRef>& ref) {
  // nullptr becomes JSON null.
  if (!ref) return nullptr;
  json::ordered_json out = json::ordered_json::object();
  out["id"] = ref->id;
  out["name"] = ref->name;
  out["color"] = ref->color;
  return out;
}

}  // namespace mirvel
