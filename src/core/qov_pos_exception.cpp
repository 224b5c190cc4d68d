#include "core/qov_pos_exception.h"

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

}  // namespace qov
