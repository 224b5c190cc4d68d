// The value in which a connector reports a failure, and the transport error codes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace qov {

namespace err {
constexpr int32_t OPEN_SERIAL_PORT_ERROR = 1;   // USB: setting up or opening the port failed
constexpr int32_t READ_SERIAL_PORT_ERROR = 2;   // USB: reading failed or brought nothing
constexpr int32_t WRITE_SERIAL_PORT_ERROR = 3;  // USB: empty request, or writing failed
constexpr int32_t OPEN_SOCKET_ERROR = 4;        // IP: a socket call failed
constexpr int32_t WRITE_SOCKET_ERROR = 5;       // IP: empty request, or sending failed
constexpr int32_t READ_SOCKET_ERROR = 6;        // IP: the reply could not be read
constexpr int32_t INVALID_IP_ADDRESS = 7;       // IP: the address is neither IPv4 nor IPv6
constexpr int32_t INVALID_HASH = 8;             // both: the reply's signature did not verify
constexpr int32_t NO_DEVICE_FOUND = 9;          // USB: no supported serial port
constexpr int32_t INTERNAL_ERROR = -10003;      // both: a resource of the library failed
}  // namespace err

// A code and a message; a plain value, never thrown.
class PosConnectorException {
 public:
  // Stores the code and the message unchanged.
  PosConnectorException(int32_t code, std::string message);

  // Returns the code.
  int32_t get_error_code() const;

  // Returns the message as stored.
  std::string get_message() const;

  // Returns the message followed by " (Error Code: <code>)".
  std::string get_full_message() const;

 private:
  int32_t error_code;
  std::string message;
};

// The exception being handled as INTERNAL_ERROR with "Internal error: " and its cause; only
// inside a catch block. Never throws: without memory for the cause it says "Internal error".
PosConnectorException current_internal_error() noexcept;

// Runs step holding lock and returns its result; when it throws, hands the failure as an
// internal error to on_failure (which must not throw) and returns false.
template <typename Lockable, typename Step, typename OnFailure>
bool run_guarded(Lockable& lock, Step&& step, OnFailure&& on_failure) noexcept {
  const std::lock_guard<Lockable> held(lock);
  try {
    return step();
  } catch (...) {
    on_failure(current_internal_error());
    return false;
  }
}

}  // namespace qov
