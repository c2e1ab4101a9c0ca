/*
 * Writes usage rows to the store. record_priced_usage prices a provider use, stamps it with the
 * store's clock and hands the row to record_usage, which inserts it under the store lock.
 * link_usage_to_entry later points rows that are already written at their entry.
 */
#include "core/store/usage.h"

namespace mirvel {

Result<std::int64_t> record_priced_usage(const Store& store, const PriceOverrides& overrides,
                                         const UsageRecord& record) {
  // The cost is worked out from the overrides and the record before any lock is taken.
  const std::int64_t cost = usage_cost(overrides, record);
  ASSIGN_OR_RETURN(std::int64_t now, store.now_ms());
  UsageRow row;
  row.kind = record.kind;
  // A record without a provider stores an empty string in the provider column, not NULL.
  row.provider = record.provider ? std::string(provider_id(*record.provider)) : std::string();
  row.model = record.model;
  row.audio_ms = record.audio_ms;  // stored as reported, even when it priced as 0
  if (record.tokens) {
    row.input_tokens = record.tokens->input;
    row.output_tokens = record.tokens->output;
  }
  row.cost_micros = cost;
  return record_usage(store, row, now);
}

Result<std::int64_t> record_usage(const Store& store, const UsageRow& row,
                                  std::int64_t created_at) {
  // The lock is held until return, so last_insert_rowid is read before another locked caller can
  // insert on this connection.
  auto lock = store.lock();
  auto& c = lock.connection();
  // ?1 is used twice: as created_at, and divided by 1000 (integer division, milliseconds to
  // seconds) as the 'unixepoch' input of SQLite's date with 'localtime', which gives the local
  // calendar day; e.g. 1700000000123 becomes 1700000000 seconds.
  ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO usage (created_at, day, kind, provider, model, "
                                      "audio_ms, input_tokens, output_tokens, cost_micros, "
                                      "entry_id) VALUES (?1, date(?1 / 1000, 'unixepoch', "
                                      "'localtime'), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  RETURN_IF_ERROR(st.bind_int(1, created_at));
  RETURN_IF_ERROR(st.bind_text(2, usage_kind_text(row.kind)));
  RETURN_IF_ERROR(st.bind_text(3, row.provider));
  RETURN_IF_ERROR(st.bind_text(4, row.model));
  RETURN_IF_ERROR(st.bind_int(5, row.audio_ms));
  RETURN_IF_ERROR(st.bind_int(6, row.input_tokens));
  RETURN_IF_ERROR(st.bind_int(7, row.output_tokens));
  RETURN_IF_ERROR(st.bind_int(8, row.cost_micros));
  // record_priced_usage leaves entry_id unset, so its rows start unlinked.
  RETURN_IF_ERROR(st.bind_opt_int(9, row.entry_id));
  RETURN_IF_ERROR(st.run());
  return c.last_insert_rowid();
}

Result<void> link_usage_to_entry(const Store& store, std::span<const std::int64_t> ids,
                                 std::int64_t entry_id) {
  auto lock = store.lock();
  for (std::int64_t id : ids) {
    // The statement is prepared again for each id.
    ASSIGN_OR_RETURN(auto st,
                     lock.connection().prepare("UPDATE usage SET entry_id = ?2 WHERE id = ?1"));
    RETURN_IF_ERROR(st.bind_int(1, id));
    RETURN_IF_ERROR(st.bind_int(2, entry_id));
    RETURN_IF_ERROR(st.run());
  }
  // An empty span runs no statement and succeeds.
  return {};
}

}  // namespace mirvel
