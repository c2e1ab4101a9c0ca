#include "app/provider_chat.h"

#include <utility>

#include "core/i18n.h"
#include "core/log.h"
#include "core/store/usage.h"

namespace mirvel::app {

tl::expected<llm::ChatClient, std::string> chat_client_from_settings(
    const std::shared_ptr<AppState>& state) {
  auto [provider, key] = current_api_key(*state);
  if (!key) {
    return tl::unexpected(
        translate_with_args(current_language(), "err.no_api_key",
                            {{"provider", std::string(provider_label(provider))}}));
  }
  std::string model = state->read_settings([](const Settings& s) { return s.summary_model; });
  auto client = llm::make_chat_client(provider, std::move(*key), std::move(model), "request",
                                      llm::kRequestTimeout);
  if (!client) return tl::unexpected(localized_error_text(current_language(), client.error()));
  // The sink keeps the state alive for as long as any copy of the client lives.
  auto sink = std::make_shared<const llm::UsageCallback>(
      [state](UsageRecord record) { return record_reply_usage(*state, std::move(record)); });
  return llm::set_usage_sink(std::move(*client), std::move(sink));
}

std::optional<std::int64_t> record_reply_usage(AppState& state, UsageRecord record) {
  if (record.kind != UsageKind::Stt && !record.tokens) {
    std::string provider =
        record.provider ? std::string(provider_label(*record.provider)) : "local";
    write_log_line("usage: the " + std::string(usage_kind_text(record.kind)) + " reply of " +
                   provider + " " + record.model + " had no token usage, counted as $0");
  }
  PriceOverrides prices = state.read_settings([](const Settings& s) { return s.prices; });
  auto id = record_priced_usage(state.store, prices, record);
  if (!id) {
    write_log_line("could not record usage: " + id.error().chain_text());
    return std::nullopt;
  }
  return *id;
}

}  // namespace mirvel::app
