// The credential store on Linux: the desktop keyring through the Secret Service D-Bus API
// (GNOME Keyring, KWallet and others), by way of libsecret.
#pragma once

#include <memory>

#include "mirvel/platform/secret_store.h"

namespace mirvel::platform {

// Entries are items of the keyring's default collection, found by the attributes
// "service" and "username" (the entry name) under Mirvel's own schema.
std::unique_ptr<SecretStore> make_secret_service_store();

}  // namespace mirvel::platform
