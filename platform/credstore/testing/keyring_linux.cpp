/*
 * Connects to the Secret Service, looks up the collection behind the default alias and locks it,
 * all with blocking calls that share one GError.
 */
#include <libsecret/secret.h>

#include <string>

#include "platform/credstore/testing/keyring.h"

namespace quilo::credstore::testing {

base::Error LockDefaultKeyring() {
  GError* err = nullptr;
  auto failure = [&](const char* what) {
    // err can still be null here, as when no collection has the default alias; the text is then
    // only the step's name.
    std::string text = std::string(what) + (err && err->message ? std::string(": ") + err->message : "");
    if (err) g_error_free(err);
    std::erase(text, '%');
    return base::Error::New(text);
  };
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return failure("secret service");
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  if (!collection) {
    g_object_unref(service);
    return failure("default keyring");
  }
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  // Frees only the list node; the collection's own reference is dropped next.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  // The call returns how many objects it locked, and one was passed.
  if (locked != 1) return failure("lock");
  return {};
}

}  // namespace quilo::credstore::testing
