// Storing and removing a provider's API key: the credential store keeps it across starts,
// the state's key cache serves the rest of the program, and both change together. A key
// is never written to the log, an answer or an error text.
#include "app/commands/keys.h"

#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/commands/groups.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/net/http_client.h"
#include "core/secret.h"
#include "core/unicode.h"

namespace mirvel::app {

KeyCheck check_api_key(Provider provider, std::string_view key, std::string_view api_base,
                       std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  // The key goes to the provider's own address only: a redirect is an answer, not a hop.
  options.max_redirects = 0;
  auto client = net::HttpClient::create(options);
  if (!client) return KeyCheck::Unverified;

  net::Request request = net::Request::get(std::string(api_base) + "/models");
  request.bearer_auth(key);
  // Only the status counts: the transfer ends as soon as the head is in.
  auto status = net::request_status(**client, request);
  if (!status) return KeyCheck::Unverified;
  if (*status >= 200 && *status <= 299) return KeyCheck::Valid;
  if (*status == 403) return KeyCheck::Valid;  // a known key without access to the list
  if (*status == 401) return KeyCheck::Rejected;
  if (*status == 400 && provider == Provider::XAI) return KeyCheck::Rejected;
  return KeyCheck::Unverified;
}

namespace {

Refusal unknown_provider(const std::string& id) {
  return refuse(Error::localized("err.unknown_provider", {{"id", id}}));
}

CommandOutcome set_api_key(CommandContext& context, const Args& args) {
  const std::string& id = args.text("provider");
  const std::optional<Provider> provider = parse_provider(id);
  if (!provider) return tl::unexpected(unknown_provider(id));
  const std::string key(unicode::trim_white_space(args.text("key")));
  if (key.empty()) return tl::unexpected(refuse(Error::localized("err.key.empty")));

  const ProviderInfo& info = provider_info(*provider);
  const KeyCheck check = check_api_key(*provider, key, provider_api_base(*provider));
  if (check == KeyCheck::Rejected) {
    return tl::unexpected(
        refuse(Error::localized("err.key.rejected", {{"provider", std::string(info.label)}})));
  }
  // The credential store first: a key the cache holds must survive a restart.
  if (auto saved = save_secret(info.credential_entry, key); !saved) {
    return tl::unexpected(refuse(std::move(saved).error()));
  }
  context.state->api_keys.set(*provider, key);
  write_log_line(std::string(info.id) + " api key saved (" + std::string(key_check_text(check)) +
                 ")");
  if (check == KeyCheck::Unverified) {
    return translate_with_args(current_language(), "key.saved_unverified",
                               {{"provider", std::string(info.label)}});
  }
  return translate(current_language(), "common.saved");
}

CommandOutcome clear_api_key(CommandContext& context, const Args& args) {
  const std::string& id = args.text("provider");
  const std::optional<Provider> provider = parse_provider(id);
  if (!provider) return tl::unexpected(unknown_provider(id));
  const ProviderInfo& info = provider_info(*provider);
  if (auto deleted = delete_secret(info.credential_entry); !deleted) {
    return tl::unexpected(refuse(std::move(deleted).error()));
  }
  context.state->api_keys.erase(*provider);
  write_log_line(std::string(info.id) + " api key removed");
  return nullptr;
}

}  // namespace

void add_key_commands(CommandTable& table) {
  table.add("set_api_key", set_api_key);
  table.add("clear_api_key", clear_api_key);
}

}  // namespace mirvel::app
