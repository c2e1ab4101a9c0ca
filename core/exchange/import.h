// Import of an export archive or a bare SQLite database into the live store: the database
// is copied into a private work folder and checked there, the live database is backed up,
// and projects, dictations with their usage rows and day summaries are merged in one
// transaction. Any failure leaves the live database as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/store/store.h"

namespace mirvel {

// Largest database accepted from inside an archive (2 GiB).
inline constexpr std::uint64_t kImportDbLimit = 0x80000000ull;
// Backups kept in the data folder's "backups".
inline constexpr std::size_t kBackupsKept = 5;

struct MergeCounts {
  std::uint64_t entries_added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t projects_created = 0;
  std::uint64_t summaries_added = 0;
  bool operator==(const MergeCounts&) const = default;
};

struct ImportResult {
  std::uint64_t entries_added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t projects_created = 0;
  std::uint64_t summaries_added = 0;
  std::string backup;  // full path of the backup made before the merge
  bool operator==(const ImportResult&) const = default;
};

// The whole import of the file the user picked. Errors meant for the user carry the
// "err.import.*" keys; others are passed on unchanged. The work folder
// ("import-<pid>-<nanoseconds>" in the data folder) is removed on every way out. Everything
// that can be checked on the copy is checked before the backup, and a merge that does not
// reach the live store takes its backup away again, leaving the older ones as they were.
Result<ImportResult> import_database(const Store& store, const std::filesystem::path& source,
                                     const std::filesystem::path& data_folder);

// Writes "backups/voice-before-import-<local stamp>[-n].db" in the data folder (under a
// hidden temporary name until it is complete) and prunes the older backups so that five
// are left, the new one always among them.
Result<std::filesystem::path> backup_before_import(const Store& store,
                                                   const std::filesystem::path& data_folder);

// Removes what imports cut off by a crash left in the data folder: work folders
// ("import-<pid>-<nanoseconds>") and backups that were never completed. Only for the start,
// when no import of this process runs; a work folder that a running import holds (another
// process with the same data folder) is left alone. The number of entries removed.
std::size_t remove_import_leftovers(const std::filesystem::path& data_folder);

struct BackupItem {
  std::int64_t last_write = 0;  // file system time stamp
  std::filesystem::path path;
};
// The entries of the folder whose name begins with "voice-before-import-", in listing
// order; entries that cannot be read are skipped.
Result<std::vector<BackupItem>> list_import_backups(const std::filesystem::path& folder);

// The local date and time as YYYY-MM-DD-HHMMSS.
Result<std::string> local_stamp(const Store& store);

// Merges the (checked, current-schema) database at `source_db` into the live store in one
// transaction, with the source attached as "src" on a hardened connection.
Result<MergeCounts> import_merge(const Store& store, const std::filesystem::path& source_db);

json::ordered_json serialize_import_result(const ImportResult& result);

}  // namespace mirvel
