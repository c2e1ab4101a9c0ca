// Secrets through the in-memory credential store, the key hint, tokens and hex text.
#include "core/secret.h"

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "platform/fake/secret/fake_secret_store.h"
#include "unit/shared/secret_table.h"

namespace mirvel {
namespace {

using platform::FakeSecretStore;
using platform::SecretStatus;
using Call = FakeSecretStore::Call;

TEST(Secrets, InMemoryStorePassesTheTable) {
  FakeSecretStore store;
  test::check_secret_table(store);
}

TEST(Secrets, SavesUnderTheServiceNameUnchanged) {
  FakeSecretStore store;
  ASSERT_TRUE(save_secret(store, "openai-api-key", " sk-1 \n"));
  EXPECT_EQ(store.stored("tallowmere", "openai-api-key"), " sk-1 \n");
}

TEST(Secrets, StoreFailuresBecomeTheirMessagesWithTheReasonAsCause) {
  struct Case {
    const char* name;
    Call call;
    SecretStatus status;
    const char* message;
  };
  const Case cases[] = {
      {"read_unavailable", Call::Read, SecretStatus::Unavailable,
       "could not open the system keyring"},
      {"read_failed", Call::Read, SecretStatus::Failed,
       "could not read the API key from the system keyring"},
      {"write_unavailable", Call::Write, SecretStatus::Unavailable,
       "could not open the system keyring"},
      {"write_failed", Call::Write, SecretStatus::Failed,
       "could not save the API key to the system keyring"},
      {"write_not_found", Call::Write, SecretStatus::NotFound,
       "could not save the API key to the system keyring"},
      {"remove_unavailable", Call::Remove, SecretStatus::Unavailable,
       "could not open the system keyring"},
      {"remove_failed", Call::Remove, SecretStatus::Failed,
       "could not remove the API key from the system keyring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecretStore store;
    ASSERT_TRUE(save_secret(store, "ngrok-authtoken", "secret-token-value"));
    store.fail(c.call, c.status, "Cannot autolaunch D-Bus without X11 $DISPLAY");
    Error error;
    switch (c.call) {
      case Call::Read:
        error = read_secret(store, "ngrok-authtoken").error();
        break;
      case Call::Write:
        error = save_secret(store, "ngrok-authtoken", "new-secret-value").error();
        break;
      case Call::Remove:
        error = delete_secret(store, "ngrok-authtoken").error();
        break;
    }
    EXPECT_EQ(error.text(), c.message);
    EXPECT_EQ(error.localized_key(), nullptr);  // not a localized error
    const std::string expected =
        std::string(c.message) + ": Cannot autolaunch D-Bus without X11 $DISPLAY";
    EXPECT_EQ(error.chain_text(), expected);
    EXPECT_EQ(localized_error_text(Language::Greek, error), expected);
    // A failed call changes nothing and never shows the secret.
    EXPECT_EQ(store.stored("tallowmere", "ngrok-authtoken"), "secret-token-value");
    EXPECT_EQ(error.chain_text().find("secret"), std::string::npos);
  }
}

TEST(Secrets, ReasonlessFailureStillSaysWhy) {
  FakeSecretStore store;
  store.fail(Call::Read, SecretStatus::Failed, "");
  EXPECT_EQ(read_secret(store, "openai-api-key").error().chain_text(),
            "could not read the API key from the system keyring: the credential store gave no "
            "reason");
}

TEST(Secrets, ProcessWideStoreIsTheOneSetAndNoneFailsAsUnopened) {
  set_secret_store(nullptr);
  for (const Error& error :
       {read_secret("openai-api-key").error(), save_secret("openai-api-key", "k").error(),
        delete_secret("openai-api-key").error()}) {
    EXPECT_EQ(error.chain_text(),
              "could not open the system keyring: no credential store is set up");
  }

  auto store = std::make_shared<FakeSecretStore>();
  set_secret_store(store);
  EXPECT_EQ(secret_store(), store);
  ASSERT_TRUE(save_secret("mistral-api-key", "m-1"));
  EXPECT_EQ(*read_secret("mistral-api-key"), "m-1");
  ASSERT_TRUE(delete_secret("mistral-api-key"));
  EXPECT_EQ(*read_secret("mistral-api-key"), std::nullopt);
  EXPECT_EQ(store->calls(Call::Write), 1);
  EXPECT_EQ(store->calls(Call::Read), 2);
  EXPECT_EQ(store->calls(Call::Remove), 1);
  set_secret_store(nullptr);
}

TEST(ApiKeyHint, EllipsisAndTheLastFourCharacters) {
  struct Case {
    const char* key;
    const char* hint;
  };
  const Case cases[] = {
      {"sk-abcdef", "\u2026cdef"},    {"abcdef", "\u2026cdef"},
      {"abcde", "\u2026bcde"},        {"abcd", "\u2026abcd"},
      {"abc", "\u2026abc"},           {"", "\u2026"},
      {"κλειδί12", "\u2026δί12"},     {"x🙂🙂🙂🙂", "\u2026🙂🙂🙂🙂"},
      {"ü🙂é", "\u2026ü🙂é"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_key_hint(c.key), c.hint) << c.key;
}

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
  const std::uint8_t two[] = {0x00, 0xAB};
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(two)), "00ab");
  EXPECT_EQ(hex_lower(std::string_view("")), "");
  EXPECT_EQ(hex_lower(std::string_view("\x01\x10\xff\x7f", 4)), "0110ff7f");
}

TEST(RandomTokenHex, SixtyFourHexDigitsDifferentEachTime) {
  std::set<std::string> tokens;
  for (int i = 0; i < 16; ++i) {
    auto token = random_token_hex();
    ASSERT_TRUE(token.has_value()) << token.error().chain_text();
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    tokens.insert(*token);
  }
  EXPECT_EQ(tokens.size(), 16u);
}

}  // namespace
}  // namespace mirvel
