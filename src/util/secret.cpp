#include "util/secret.h"

#include <utility>

#include "util/posix.h"

namespace qov_pos_sdk_util {

void secure_wipe(std::string& text) {
  // Growing to the capacity never reallocates, and makes every byte of the buffer, also those
  // past the old end (a longer text held before, or the inline buffer), ours to overwrite.
  text.resize(text.capacity());
  qov_sys::secure_wipe(text.data(), text.size());
  text.clear();
}

SecretString::SecretString(std::string&& text) {
  replace(std::move(text));
}

SecretString::~SecretString() {
  secure_wipe(text_);
}

// A short text lives inside the string object and is copied, not moved, so the source keeps
// its bytes: hence the wipe of text after the swap.
void SecretString::replace(std::string&& text) {
  secure_wipe(text_);
  text_.swap(text);
  secure_wipe(text);
}

}  // namespace qov_pos_sdk_util
