/*
 * Reads, stores and removes one secret per service and entry name in the desktop's Secret Service,
 * using libsecret's blocking calls. Each operation builds an EntryCall that connects to the
 * service and builds the attribute table for the schema's service and username fields, then
 * releases both when the operation returns. Failures come back as SecretReply values: Unavailable
 * when the service or attributes cannot be had, Failed when the keyring call reports an error,
 * NotFound when no item matches. make_secret_service_store hands out the store behind the
 * SecretStore interface.
 */
#include "platform/linux/secret/secret_service_store.h"

#include <string>

#include <libsecret/secret.h>

namespace mirvel::platform {

namespace {

// Items are told apart from other programs' items by this schema name, which libsecret
// stores as the attribute "xdg:schema" and matches on every search.
const SecretSchema* credential_schema() {
  // Built once, on first use, by the static's initialisation; the zero-initialised rest of
  // attributes ends the list with a null name, as libsecret expects.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.tallowmere.app.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "username";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Takes ownership of error and frees it; the fallback text is used when libsecret gave no GError
// or one without a message.
SecretReply failure(SecretStatus status, GError* error, const char* fallback) {
  SecretReply reply;
  reply.status = status;
  reply.detail = (error != nullptr && error->message != nullptr) ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return reply;
}

// The connection to the Secret Service and the attributes of one entry, released when
// the call ends.
class EntryCall {
 public:
  EntryCall(std::string_view service, std::string_view entry)
      : service_name_(service), entry_name_(entry) {}
  // Each pointer is released only if open got far enough to set it.
  ~EntryCall() {
    if (attributes_ != nullptr) g_hash_table_unref(attributes_);
    if (service_ != nullptr) g_object_unref(service_);
  }
  EntryCall(const EntryCall&) = delete;
  EntryCall& operator=(const EntryCall&) = delete;

  // Connects to the service; a failure here means the store cannot be opened at all.
  bool open(SecretReply& reply) {
    GError* error = nullptr;
    // OPEN_SESSION sets up the session through which secret values are transferred, which lookups
    // and stores need.
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service_ == nullptr) {
      reply = failure(SecretStatus::Unavailable, error, "the Secret Service is not available");
      return false;
    }
    // A service that came back together with an error still counts as success; the error is only
    // freed.
    if (error != nullptr) g_error_free(error);
    // The strings are checked against the schema; non-UTF-8 input gives null, reported below as
    // Unavailable.
    attributes_ = secret_attributes_build(credential_schema(), "service", service_name_.c_str(),
                                          "username", entry_name_.c_str(), nullptr);
    if (attributes_ == nullptr) {
      reply.status = SecretStatus::Unavailable;
      reply.detail = "the entry name is not valid UTF-8";
      return false;
    }
    return true;
  }

  SecretService* service() const { return service_; }
  GHashTable* attributes() const { return attributes_; }
  const std::string& entry_name() const { return entry_name_; }

 private:
  std::string service_name_;
  std::string entry_name_;
  SecretService* service_ = nullptr;
  GHashTable* attributes_ = nullptr;
};

class SecretServiceStore final : public SecretStore {
 public:
  // An error from the lookup wins even if a value also came back; no error and no value means no
  // item matched, giving NotFound with an empty value.
  SecretReply read(std::string_view service, std::string_view entry) override {
    SecretReply reply;
    EntryCall call(service, entry);
    if (!call.open(reply)) return reply;
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(call.service(), credential_schema(),
                                                    call.attributes(), nullptr, &error);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return failure(SecretStatus::Failed, error, "the keyring did not answer");
    }
    if (value == nullptr) {
      reply.status = SecretStatus::NotFound;
      return reply;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied with its length, so embedded zero bytes survive; the SecretValue is released right
    // after.
    reply.value.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    return reply;
  }

  SecretReply write(std::string_view service, std::string_view entry,
                    std::string_view value) override {
    SecretReply reply;
    EntryCall call(service, entry);
    if (!call.open(reply)) return reply;
    // An empty view may carry a null data pointer, hence the empty literal.
    SecretValue* secret = secret_value_new(value.empty() ? "" : value.data(),
                                           static_cast<gssize>(value.size()), "text/plain");
    // Entry "mail" gives the label "Mirvel: mail"; an item with the same attributes in the default
    // collection is updated rather than duplicated.
    const std::string label = "Mirvel: " + call.entry_name();
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(call.service(), credential_schema(),
                                                      call.attributes(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), secret, nullptr, &error);
    secret_value_unref(secret);
    if (!stored || error != nullptr) {
      return failure(SecretStatus::Failed, error, "the keyring did not store the secret");
    }
    return reply;
  }

  SecretReply remove(std::string_view service, std::string_view entry) override {
    SecretReply reply;
    EntryCall call(service, entry);
    if (!call.open(reply)) return reply;
    GError* error = nullptr;
    // Removes the unlocked items carrying both attributes.
    const gboolean removed = secret_service_clear_sync(call.service(), credential_schema(),
                                                       call.attributes(), nullptr, &error);
    if (error != nullptr) {
      return failure(SecretStatus::Failed, error, "the keyring did not remove the secret");
    }
    // Clearing succeeds without removing anything when no item has the attributes.
    if (!removed) reply.status = SecretStatus::NotFound;
    return reply;
  }
};

}  // namespace

// Keeps no state between operations; each one connects afresh.
std::unique_ptr<SecretStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace mirvel::platform
