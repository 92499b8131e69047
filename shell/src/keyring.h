#pragma once
#include <optional>
#include <string>

namespace vorlen {

// The user's API key in the desktop's Secret Service (libsecret): one item, found by the
// application attribute. Failures throw CommandError; the key itself never appears in a text.
class Keyring {
 public:
  explicit Keyring(std::string application_id);

  std::optional<std::string> get() const;
  void set(const std::string& value) const;  // replaces the stored key
  void erase() const;                        // no error when nothing is stored

 private:
  std::string application_id_;
};

}  // namespace vorlen
