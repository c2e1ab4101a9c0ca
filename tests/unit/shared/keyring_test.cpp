// The credential store on a real Secret Service. Started by run_keyring_test.sh inside a
// private D-Bus session with its own unlocked GNOME Keyring.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/secret.h"
#include "platform/linux/secret/secret_service_store.h"
#include "unit/shared/secret_table.h"

namespace mirvel {
namespace {

TEST(SecretServiceStore, PassesTheTable) {
  auto store = platform::make_secret_service_store();
  test::check_secret_table(*store);
}

TEST(SecretServiceStore, KeepsEntriesApartFromOtherPrograms) {
  auto store = platform::make_secret_service_store();
  ASSERT_TRUE(save_secret(*store, "openai-api-key", "sk-mirvel"));
  // The same attributes under another service name are another entry.
  EXPECT_EQ(store->read("other-service", "openai-api-key").status,
            platform::SecretStatus::NotFound);
  EXPECT_EQ(store->remove("other-service", "openai-api-key").status,
            platform::SecretStatus::NotFound);
  EXPECT_EQ(*read_secret(*store, "openai-api-key"), "sk-mirvel");
  ASSERT_TRUE(delete_secret(*store, "openai-api-key"));
}

// Without any session bus the store cannot be opened: the failure that is not "not found".
TEST(SecretServiceStore, NoSessionBusIsAStoreThatCannotBeOpened) {
  if (std::getenv("MIRVEL_KEYRING_NO_BUS") == nullptr) {
    GTEST_FAIL() << "runs in run_keyring_test.sh's second pass, without a session bus";
  }
  auto store = platform::make_secret_service_store();
  auto read = read_secret(*store, "openai-api-key");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "could not open the system keyring");
  auto deleted = delete_secret(*store, "openai-api-key");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().text(), "could not open the system keyring");
}

}  // namespace
}  // namespace mirvel
