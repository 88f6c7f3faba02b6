/*
 * Wraps libsecret's blocking password calls so that callers deal only in Results and standard
 * strings. Lookup, store and clear take the same path: the bus check, null-terminated copies of
 * the views, the call itself, then any GError turned into text. They must keep passing the same
 * schema and attribute pair, since that is how a stored item is found again.
 */
#include "platform/secret_service/secret_service.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavix::platform::secret_service {

namespace {

constexpr const char* kApplication = "com.tavix.app";

// libsecret matches the schema's name as well as the attributes here, so changing either leaves
// items already stored unfound. The nullptr entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.tavix.app.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the error: the text is copied before the free, and the caller must not touch
// the pointer afterwards.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return "secret service: " + text;
}

tl::unexpected<std::string> no_bus() { return fail("secret service: no session bus"); }

}  // namespace

bool session_bus_configured() {
  // A non-empty address decides alone, without a look at the runtime folder: "unix:path=/tmp/b"
  // gives true, "disabled:" gives false.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // "disabled:" is the bus library's own way of saying there is none.
  if (address != nullptr && *address != '\0') return std::string_view(address).rfind("disabled:", 0) != 0;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // With `ec` a folder that can't be examined counts as no bus instead of throwing.
  return runtime != nullptr && *runtime != '\0' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

Result<std::optional<std::string>> lookup(std::string_view name) {
  if (!session_bus_configured()) return no_bus();
  const std::string n(name);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "application", kApplication, "name", n.c_str(),
                                              nullptr);
  // The error has to be tested first, because a null secret without an error means that no item
  // has this name.
  if (error != nullptr) return fail(take_error(error));
  if (secret == nullptr) return std::optional<std::string>{};
  std::string out(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

Result<void> store(std::string_view name, std::string_view label, std::string_view secret) {
  if (!session_bus_configured()) return no_bus();
  const std::string n(name), l(label), s(secret);
  GError* error = nullptr;
  // An item with the same attributes is updated, so storing a name twice keeps the later secret.
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), s.c_str(), nullptr,
                                                 &error, "application", kApplication, "name", n.c_str(), nullptr);
  if (error != nullptr) return fail(take_error(error));
  if (!ok) return fail("secret service: the secret was not stored");
  return {};
}

Result<void> clear(std::string_view name) {
  if (!session_bus_configured()) return no_bus();
  const std::string n(name);
  GError* error = nullptr;
  // The returned flag is left aside: it is also false when nothing matched, and clearing a missing
  // name counts as success.
  secret_password_clear_sync(schema(), nullptr, &error, "application", kApplication, "name", n.c_str(), nullptr);
  if (error != nullptr) return fail(take_error(error));
  return {};
}

}  // namespace tavix::platform::secret_service
