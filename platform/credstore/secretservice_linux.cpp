// The Secret Service backend: one item per target in the user's default keyring, found by an
// attribute of our own schema. It never shows a prompt: a locked keyring or item is ErrLocked,
// and anything the service would ask the user about (making a first keyring, unlocking) fails
// with ErrInteractionRequired, because the client refuses every prompt the service hands it.
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/secret.h"
#include "platform/credstore/backends.h"
#include "platform/credstore/credstore.h"

namespace quilo::credstore {
namespace {

constexpr const char* kContentType = "application/octet-stream";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "com.quilovpn.vpn.Credential";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// ---- A service client that refuses prompts ----------------------------------------------------

GQuark promptRefused() { return g_quark_from_static_string("quilo-credstore-prompt-refused"); }

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  g_set_error_literal(error, promptRefused(), 1, "the operation needs a prompt");
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                       GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data, nullptr, promptRefused(), 1,
                          "the operation needs a prompt");
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void promptlessClassInit(gpointer klass, gpointer) {
  auto* c = static_cast<SecretServiceClass*>(klass);
  c->prompt_sync = refusePromptSync;
  c->prompt_async = refusePromptAsync;
  c->prompt_finish = refusePromptFinish;
}

GType promptlessServiceType() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(SECRET_TYPE_SERVICE, &parent);
    return g_type_register_static_simple(SECRET_TYPE_SERVICE,
                                         g_intern_static_string("QuiloPromptlessSecretService"),
                                         parent.class_size, promptlessClassInit,
                                         parent.instance_size, nullptr, static_cast<GTypeFlags>(0));
  }();
  return type;
}

// ---- Small owners -----------------------------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, GListFree>;

struct HashFree {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using Attributes = std::unique_ptr<GHashTable, HashFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A GCancellable that is cancelled when the context ends, for the length of one call.
class Cancellation {
 public:
  explicit Cancellation(const base::Context& ctx) : cancellable_(g_cancellable_new()) {
    GCancellable* c = cancellable_;
    hook_ = base::AfterFunc(ctx, [c] { g_cancellable_cancel(c); });
  }
  ~Cancellation() {
    hook_.StopAndWait();
    g_object_unref(cancellable_);
  }
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  base::AfterHook hook_;
};

// The store's error for a failed call: the context's own when it ended, else the kind the
// service reported.
base::Error failed(const base::Context& ctx, GError* raw, std::string_view op) {
  GErrorPtr err(raw);
  if (base::Error ended = ctx.Err()) return ended;
  if (!err) return base::Wrap(ErrUnavailable, "%w: secret service " + std::string(op));
  if (err->domain == promptRefused()) return ErrInteractionRequired;
  if (g_error_matches(err.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return ErrLocked;
  std::string message = err->message ? err->message : "";
  std::erase(message, '%');
  return base::Wrap(ErrUnavailable, "%w: secret service " + std::string(op) + ": " + message);
}

Attributes attributesOf(const std::string& target) {
  Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
  // The table borrows the text: target outlives every call that uses the table.
  g_hash_table_insert(attrs.get(), const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  return attrs;
}

// A connected client of the session's Secret Service.
class Connection {
 public:
  static base::Result<std::unique_ptr<Connection>> Open(const base::Context& ctx) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    Cancellation cancel(ctx);
    GError* err = nullptr;
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancel.get(), &err));
    if (!bus) return base::Fail(failed(ctx, err, "session bus"));
    // The session bus going away must end our calls, not the process.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    GPtr<SecretService> service(secret_service_open_sync(
        promptlessServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancel.get(), &err));
    if (!service) return base::Fail(failed(ctx, err, "open"));
    return std::unique_ptr<Connection>(new Connection(std::move(bus), std::move(service)));
  }

  SecretService* service() const { return service_.get(); }

 private:
  Connection(GPtr<GDBusConnection> bus, GPtr<SecretService> service)
      : bus_(std::move(bus)), service_(std::move(service)) {}
  GPtr<GDBusConnection> bus_;  // held so that the shared connection keeps its settings
  GPtr<SecretService> service_;
};

class SecretServiceStore : public Store {
 public:
  SecretServiceStore() = default;
  explicit SecretServiceStore(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  base::Result<std::string> Read(const base::Context& ctx, std::string_view target) override {
    auto conn = connect(ctx);
    if (!conn) return base::Fail(conn.error());
    if (base::Error err = internal::CheckTarget(target)) return base::Fail(err);
    const std::string name(target);
    Cancellation cancel(ctx);
    auto items = search(ctx, *conn, name, cancel);
    if (!items) return base::Fail(items.error());
    SecretItem* unlocked = nullptr;
    for (GList* l = items->get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (!secret_item_get_locked(item)) {
        unlocked = item;
        break;
      }
    }
    if (!items->get()) return base::Fail(ErrNotFound);
    if (!unlocked) return base::Fail(ErrLocked);
    GError* err = nullptr;
    if (!secret_item_load_secret_sync(unlocked, cancel.get(), &err)) {
      return base::Fail(failed(ctx, err, "load"));
    }
    ValuePtr value(secret_item_get_secret(unlocked));
    if (!value) return base::Fail(ErrLocked);
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    if (data == nullptr || size == 0 || size > kMaxBytes) {
      return base::Fail(base::Wrap(ErrUnavailable, "%w: the stored secret has no allowed size"));
    }
    return std::string(data, size);
  }

  base::Error Write(const base::Context& ctx, std::string_view target,
                    std::string_view bytes) override {
    auto conn = connect(ctx);
    if (!conn) return conn.error();
    if (base::Error err = internal::CheckTarget(target)) return err;
    if (base::Error err = internal::CheckBytes(bytes)) return err;
    const std::string name(target);
    Cancellation cancel(ctx);
    GError* err = nullptr;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        (*conn)->service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel.get(), &err));
    if (!collection) {
      // No default keyring yet: making one asks the user for its password.
      if (!err && !ctx.Err()) return ErrInteractionRequired;
      return failed(ctx, err, "default collection");
    }
    if (secret_collection_get_locked(collection.get())) return ErrLocked;
    ValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), kContentType));
    Attributes attrs = attributesOf(name);
    const std::string label = "Quilo VPN credential " + name;
    GPtr<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attrs.get(),
                                                  label.c_str(), value.get(),
                                                  SECRET_ITEM_CREATE_REPLACE, cancel.get(), &err));
    if (!item) return failed(ctx, err, "create");
    // A copy left in another keyring (the default was another one then) would be read instead of
    // this one: take such copies away where they can be reached.
    auto items = search(ctx, *conn, name, cancel);
    if (!items) return {};
    const std::string kept = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
    for (GList* l = items->get(); l != nullptr; l = l->next) {
      auto* other = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(other) ||
          kept == g_dbus_proxy_get_object_path(G_DBUS_PROXY(other))) {
        continue;
      }
      GError* ignored = nullptr;
      if (!secret_item_delete_sync(other, cancel.get(), &ignored)) g_error_free(ignored);
    }
    return {};
  }

  base::Error Remove(const base::Context& ctx, std::string_view target) override {
    auto conn = connect(ctx);
    if (!conn) return conn.error();
    if (base::Error err = internal::CheckTarget(target)) return err;
    const std::string name(target);
    Cancellation cancel(ctx);
    auto items = search(ctx, *conn, name, cancel);
    if (!items) return items.error();
    if (!items->get()) return ErrNotFound;
    bool locked = false;
    for (GList* l = items->get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      GError* err = nullptr;
      if (!secret_item_delete_sync(item, cancel.get(), &err)) return failed(ctx, err, "delete");
    }
    // What a locked keyring holds stays until it is unlocked.
    return locked ? ErrLocked : base::Error();
  }

  // Found by its attributes alone: a locked item counts, and nothing is unlocked or loaded.
  base::Result<Holder> Locate(const base::Context& ctx, std::string_view target) override {
    auto conn = connect(ctx);
    if (!conn) return base::Fail(conn.error());
    if (base::Error err = internal::CheckTarget(target)) return base::Fail(err);
    const std::string name(target);
    Cancellation cancel(ctx);
    auto items = search(ctx, *conn, name, cancel);
    if (!items) return base::Fail(items.error());
    return items->get() ? Holder::kSecretService : Holder::kNone;
  }

 private:
  // The connection, made on first use and again after a failed attempt.
  base::Result<Connection*> connect(const base::Context& ctx) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    std::lock_guard lock(mu_);
    if (!connection_) {
      auto conn = Connection::Open(ctx);
      if (!conn) return base::Fail(conn.error());
      connection_ = std::move(*conn);
    }
    return connection_.get();
  }

  // Every item of ours for target, locked ones included; nothing is unlocked or loaded.
  base::Result<ItemList> search(const base::Context& ctx, Connection* conn,
                                const std::string& target, const Cancellation& cancel) {
    Attributes attrs = attributesOf(target);
    GError* err = nullptr;
    GList* found = secret_service_search_sync(conn->service(), schema(), attrs.get(),
                                              SECRET_SEARCH_ALL, cancel.get(), &err);
    if (err) {
      g_list_free_full(found, g_object_unref);
      return base::Fail(failed(ctx, err, "search"));
    }
    return ItemList(found);
  }

  std::mutex mu_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace

namespace internal {

base::Result<std::unique_ptr<Store>> ConnectSecretService(const base::Context& ctx) {
  auto conn = Connection::Open(ctx);
  if (!conn) return base::Fail(conn.error());
  return std::unique_ptr<Store>(new SecretServiceStore(std::move(*conn)));
}

}  // namespace internal

std::unique_ptr<Store> NewSecretServiceStore() { return std::make_unique<SecretServiceStore>(); }

}  // namespace quilo::credstore
