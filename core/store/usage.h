// Usage rows: one row per request sent to a provider, with what was used and what it
// cost, written when the use happens and linked to its dictation once that is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/providers.h"
#include "core/store/store.h"

namespace mirvel {

struct UsageRow {
  UsageKind kind = UsageKind::Stt;
  std::string provider;  // provider id, '' for none
  std::string model;
  std::int64_t audio_ms = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cost_micros = 0;
  std::optional<std::int64_t> entry_id;
};

// Prices the use (the user's overrides, else the built-in price), stamps it with the
// current time and stores it without an entry; the new row's id.
Result<std::int64_t> record_priced_usage(const Store& store, const PriceOverrides& overrides,
                                         const UsageRecord& record);
// Stores one row; its day is the local date of created_at as the database computes it.
Result<std::int64_t> record_usage(const Store& store, const UsageRow& row, std::int64_t created_at);
// Sets the entry of each listed row, in order, stopping at the first failure (rows updated
// before it keep their link). Ids without a row are no error.
Result<void> link_usage_to_entry(const Store& store, std::span<const std::int64_t> ids,
                                 std::int64_t entry_id);

}  // namespace mirvel
