/*
 * Keeps one secret per application id in the desktop's Secret Service through libsecret, under a
 * schema whose only attribute is "application". Each of get, set and erase makes a synchronous
 * call and turns any GError into a CommandError through unavailable.
 */
#include "keyring.h"

#include <libsecret/secret.h>

#include <memory>

#include "command_error.h"

namespace vorlen {

namespace {

const SecretSchema* schema() {
  static const SecretSchema value = {
      "com.kelvane.desktop.ApiKey",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

[[noreturn]] void unavailable(GError* raw) {
  // Takes ownership of the GError so it is freed while the exception unwinds; its message is
  // copied into the thrown text first.
  std::unique_ptr<GError, ErrorFree> error(raw);
  throw CommandError(std::string("system keyring unavailable: ") +
                     (error && error->message ? error->message : "unknown error"));
}

}  // namespace

Keyring::Keyring(std::string application_id) : application_id_(std::move(application_id)) {}

std::optional<std::string> Keyring::get() const {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "application",
                                              application_id_.c_str(), nullptr);
  if (error) unavailable(error);
  // No error and no secret means nothing is stored for this id, which gives an empty answer rather
  // than a failure.
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

void Keyring::set(const std::string& value) const {
  GError* error = nullptr;
  const std::string label = "Vorlen API key (" + application_id_ + ")";
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                  nullptr, &error, "application", application_id_.c_str(), nullptr))
    unavailable(error);
}

void Keyring::erase() const {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "application", application_id_.c_str(),
                             nullptr);
  // Only a set error throws; the call's boolean result is not read.
  if (error) unavailable(error);
}

}  // namespace vorlen
