#include "src/platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace platform {

namespace {

const SecretSchema* schema() {
  // The schema name is checked by the service; DONT_MATCH_NAME lets items made by another build still match.
  static const SecretSchema value = {
      "app.ortivane.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &value;
}

// Runs one asynchronous libsecret call on a private main context of this thread and waits for its callback,
// cancelling it when the time limit passes (a locked keyring may wait for a prompt that never ends).
template <class Start, class Finish>
auto run_async(Start start, Finish finish) -> decltype(finish(nullptr, nullptr)) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  struct Wait {
    GAsyncResult* result = nullptr;
    bool timed_out = false;
  } wait;
  start(cancellable, +[](GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Wait*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  }, &wait);
  GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(secret_store_time_limit.count()));
  g_source_set_callback(
      timer,
      +[](gpointer data) -> gboolean {
        auto* pair = static_cast<std::pair<Wait*, GCancellable*>*>(data);
        pair->first->timed_out = true;
        g_cancellable_cancel(pair->second);
        return G_SOURCE_REMOVE;
      },
      new std::pair<Wait*, GCancellable*>(&wait, cancellable),
      +[](gpointer data) { delete static_cast<std::pair<Wait*, GCancellable*>*>(data); });
  g_source_attach(timer, context);
  while (!wait.result) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  GError* error = nullptr;
  auto value = finish(wait.result, &error);
  g_object_unref(wait.result);
  // Let libsecret's own follow-up sources on this context finish before the context goes away.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (error) {
    std::string text = wait.timed_out ? std::string("il servizio dei segreti non risponde")
                                      : std::string(error->message ? error->message : "errore del servizio dei segreti");
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return value;
}

// Without a session bus address GIO tries to start a bus through dbus-launch at every call, and the key ring is
// polled: a failure is remembered for a minute instead of starting a process at each poll. Once an address was
// found GIO keeps its connection, so the question is not asked again.
std::optional<std::string> missing_session_bus() {
  static std::mutex mutex;
  static bool found = false;
  static std::string why;
  static std::chrono::steady_clock::time_point retry_at;
  std::lock_guard lock(mutex);
  if (found) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (!why.empty() && now < retry_at) return why;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    g_free(address);
    found = true;
    why.clear();
    return std::nullopt;
  }
  why = error && error->message ? error->message : "bus di sessione non trovato";
  if (error) g_error_free(error);
  retry_at = now + std::chrono::minutes(1);
  return why;
}

// Runs a libsecret call only when a session bus can be reached.
template <class Start, class Finish>
auto run_on_bus(Start start, Finish finish) -> decltype(finish(nullptr, nullptr)) {
  if (auto why = missing_session_bus()) return std::unexpected(*why);
  return run_async(start, finish);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> secret_store_read(std::string_view target) {
  std::string name(target);
  return run_on_bus(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_lookup(schema(), cancellable, callback, data, "target", name.c_str(), nullptr);
      },
      [](GAsyncResult* result, GError** error) -> std::expected<std::optional<std::string>, std::string> {
        SecretValue* value = secret_password_lookup_binary_finish(result, error);
        if (!value) return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string blob(bytes, length);
        secret_value_unref(value);
        return blob;
      });
}

std::expected<void, std::string> secret_store_write(std::string_view target, std::string_view blob) {
  std::string name(target);
  SecretValue* value = secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream");
  auto done = run_on_bus(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, name.c_str(), value, cancellable, callback,
                                     data, "target", name.c_str(), nullptr);
      },
      [](GAsyncResult* result, GError** error) -> std::expected<bool, std::string> {
        return secret_password_store_finish(result, error) != FALSE;
      });
  secret_value_unref(value);
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(std::string("errore del servizio dei segreti"));
  return {};
}

std::expected<void, std::string> secret_store_delete(std::string_view target) {
  std::string name(target);
  auto done = run_on_bus(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_clear(schema(), cancellable, callback, data, "target", name.c_str(), nullptr);
      },
      [](GAsyncResult* result, GError** error) -> std::expected<bool, std::string> {
        secret_password_clear_finish(result, error);  // false without error: nothing was stored
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace platform
