/*
 * Pairs a numeric code with its text and turns whatever exception is in flight into such a pair.
 */
#include "core/qov_pos_exception.h"

#include <exception>
#include <utility>

namespace qov {

PosConnectorException::PosConnectorException(int32_t code, std::string message)
    : error_code(code), message(std::move(message)) {}

int32_t PosConnectorException::get_error_code() const {
  return error_code;
}

std::string PosConnectorException::get_message() const {
  return message;
}

std::string PosConnectorException::get_full_message() const {
  return message + " (Error Code: " + std::to_string(error_code) + ")";
}

PosConnectorException current_internal_error() noexcept {
  try {
    // Rethrows the exception being handled to learn its type; with none active this calls
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    // Joining the text may itself throw; that falls through to the fixed text.
    try {
      return PosConnectorException(err::INTERNAL_ERROR, std::string("Internal error: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // Short enough for the string's own buffer: nothing to allocate.
  return PosConnectorException(err::INTERNAL_ERROR, "Internal error");
}

}  // namespace qov
