// libsecret client of the store key's keyring item.
//
// Items are searched and created without a libsecret schema so that they
// carry exactly the attributes service, username, target and application.
#include "secure_store/keyring.hpp"

#include <memory>

#include <libsecret/secret.h>

#include "util/app_paths.hpp"
#include "util/text.hpp"

namespace velk_lib::secure_store::keyring {

namespace {

constexpr const char* key_user = "master_key";
constexpr const char* key_target = "default";
constexpr const char* client_name = "velk";

// A unique_ptr calls its deleter only for a non-null pointer, so the null test here is an extra
// guard that the other deleters do without.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Drops the reference held on each element as well as freeing the list nodes, so an item borrowed
// from the list must not be used after its ItemList is gone.
struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListFree>;

// Takes ownership of `error`: the message is copied out before the GError is freed, so the caller
// must not touch it again. The fallback covers a call that failed without setting an error.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// The static string lives until the process exits, which the attribute table relies on because it
// keeps only the pointer from c_str().
const std::string& service_name() {
  static const std::string name(app_identifier);
  return name;
}

// The table is made without destroy functions, so it neither copies nor frees its keys and values.
// Whatever goes in must outlive it; here these are literals, constants and the static service
// name.
Attributes search_attributes() {
  Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(service_name().c_str()));
  g_hash_table_insert(attrs.get(), const_cast<char*>("username"), const_cast<char*>(key_user));
  g_hash_table_insert(attrs.get(), const_cast<char*>("target"), const_cast<char*>(key_target));
  return attrs;
}

// Opening the session up front prepares the service for transferring secrets, which both reading
// and storing need.
std::expected<GPtr<SecretService>, std::string> connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return std::unexpected(take_error(error, "no Secret Service"));
  return GPtr<SecretService>(service);
}

std::expected<ItemList, std::string> search(SecretService* service, bool load_secrets) {
  GError* error = nullptr;
  // SECRET_SEARCH_ALL matters for the duplicate check in `read_secret`: without it the service
  // returns just one match and a second item would go unnoticed.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  auto attrs = search_attributes();
  GList* items = secret_service_search_sync(service, nullptr, attrs.get(), flags, nullptr, &error);
  // A null list is also the normal answer when nothing matches, so `error` and not the pointer
  // decides whether the search failed.
  if (error) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(take_error(error, "keyring search failed"));
  }
  return ItemList(items);
}

} // namespace

std::expected<std::optional<std::string>, std::string> read_secret() {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto items = search(service->get(), true);
  if (!items) return std::unexpected(items.error());
  const guint count = g_list_length(items->get());
  if (count == 0) return std::optional<std::string>{};
  if (count > 1) return std::unexpected(std::string("more than one keyring item matches"));

  // Borrowed from `items`, which keeps the item alive until the function returns.
  auto* item = static_cast<SecretItem*>(items->get()->data);
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  // The search can return an item without its secret, for instance one that stayed locked. One
  // explicit load is tried, and a secret that is still missing becomes an error rather than
  // nullopt, which would tell the caller that no item exists.
  if (!value) {
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
      return std::unexpected(take_error(error, "keyring secret could not be loaded"));
    }
    value.reset(secret_item_get_secret(item));
    if (!value) return std::unexpected(std::string("keyring item is locked"));
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string text(data ? data : "", data ? length : 0);
  if (!text::is_utf8(text)) return std::unexpected(std::string("keyring secret is not UTF-8 text"));
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> store_secret(std::string_view secret) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());

  // The three calls below share this variable. Each failure returns at once, so it is still null
  // when the next call receives it, as GLib requires.
  GError* error = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (!collection) return std::unexpected(take_error(error, "the keyring has no default collection"));
  if (secret_collection_get_locked(collection.get())) {
    // A one-element list on the stack that borrows the collection, so it must not be freed. The
    // call returns how many objects were unlocked; 0 counts as failure too, even if no error was
    // set.
    GList one{collection.get(), nullptr, nullptr};
    if (secret_service_unlock_sync(service->get(), &one, nullptr, nullptr, &error) <= 0) {
      return std::unexpected(take_error(error, "the default keyring collection is locked"));
    }
  }

  auto attrs = search_attributes();
  // Added only on creation. Searches leave it out, so they match on the other three attributes
  // alone.
  g_hash_table_insert(attrs.get(), const_cast<char*>("application"), const_cast<char*>(client_name));
  const std::string label = "Velk store key (target " + std::string(key_target) + ", service " +
                            service_name() + ", user " + key_user + ")";
  // The explicit size is needed because a string_view need not end in a null byte.
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // Without the REPLACE flag a second call would add another item, and `read_secret` would then
  // refuse both as ambiguous.
  GPtr<SecretItem> item(secret_item_create_sync(collection.get(), nullptr, attrs.get(), label.c_str(),
                                                value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
  if (!item) return std::unexpected(take_error(error, "keyring item could not be created"));
  return {};
}

void delete_items() {
  auto service = connect();
  if (!service) return;
  auto items = search(service->get(), false);
  if (!items) return;
  for (GList* l = items->get(); l; l = l->next) {
    // Declared inside the loop so that each deletion starts with a null error; one failure does
    // not stop the remaining deletions.
    GError* error = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &error) && error) {
      g_error_free(error);
    }
  }
}

} // namespace velk_lib::secure_store::keyring
