// Storage for the key: texts that are overwritten before their memory is let go.
#pragma once

#include <string>

namespace qov_pos_sdk_util {

// Zeros every byte text's storage holds (its whole capacity), then empties it; the storage
// itself stays allocated to text.
void secure_wipe(std::string& text);

// A byte string that wipes its storage whenever it lets go of it: on replacement and on
// destruction. It never grows in place, so no storage is freed behind its back.
class SecretString {
 public:
  // An empty text.
  SecretString() = default;

  // Takes over text's storage and wipes whatever text is left holding.
  explicit SecretString(std::string&& text);

  // Wipes the held text.
  ~SecretString();

  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  // Wipes the held text, then takes over text's storage as the constructor does.
  void replace(std::string&& text);

  // The held text; a copy taken from it is the caller's to wipe.
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

}  // namespace qov_pos_sdk_util
