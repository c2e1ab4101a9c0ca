// The behaviour every credential store gives the secret calls, run against the in-memory
// store and against a real Secret Service alike.
#pragma once

#include "mirvel/platform/secret_store.h"

namespace mirvel::test {

// Saves, reads, replaces and deletes the entries Mirvel uses, through read_secret,
// save_secret and delete_secret, and checks each result. Leaves the entries deleted.
void check_secret_table(platform::SecretStore& store);

}  // namespace mirvel::test
