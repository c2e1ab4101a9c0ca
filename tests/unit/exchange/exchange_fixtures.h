// Shared helpers of the exchange tests: a seeded history, a snapshot of everything a
// history holds (without row ids), and a reader of an archive's local headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store/store.h"

namespace mirvel::test {

Store open_test_store(const std::filesystem::path& path);
void run_sql(const Store& store, const std::string& sql);
std::int64_t query_int(const Store& store, const std::string& sql);

// Two projects (one with a prompt), four entries (one unassigned, texts with commas,
// quotes and line breaks), usage rows of entries and one without, two day summaries.
void seed_history(const Store& store);

// Every entry, project, summary and usage row as text, in a stable order, with project
// and entry ids replaced by what they point to.
std::string history_snapshot(const Store& store);

// The members of an archive as its local headers describe them, in file order.
struct LocalMember {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t extra_length = 0;
};
std::vector<LocalMember> local_members(const std::string& archive);

// The bytes of one member, unpacked.
std::string member_bytes(const std::filesystem::path& archive, const std::string& name);

// Everything in a folder, names sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace mirvel::test
