#include "core/qov_pos_base.h"

#include <utility>

#include "core/md5.h"

namespace qov {

namespace {

constexpr const char* TRIMMED = " \t\n\r";

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(TRIMMED);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(TRIMMED);
  return text.substr(first, last - first + 1);
}

bool is_plain_reply(const std::string& reply) {
  return reply == "OK" || reply.compare(0, 5, "<?xml") == 0 || reply == "TTM:DISCONNECT" ||
         reply == "TTM:CONNECTED";
}

// Same result as ==, but the time taken does not depend on where the texts differ.
bool equal_in_constant_time(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

BasePosConnector::BasePosConnector(std::string key) : key(std::move(key)), checksum_enabled(true) {}

BasePosConnector::~BasePosConnector() {
  remove_log_callback();
}

void BasePosConnector::set_checksum_enabled(bool enabled) {
  checksum_enabled.store(enabled);
}

void BasePosConnector::update_key(std::string new_key) {
  std::lock_guard<std::mutex> lock(slots_mutex);
  key.swap(new_key);
}

std::string BasePosConnector::get_key() const {
  std::lock_guard<std::mutex> lock(slots_mutex);
  return key;
}

void BasePosConnector::set_log_callback(LogCallback callback) {
  if (!callback) return;
  std::lock_guard<std::mutex> lock(slots_mutex);
  log_callback.swap(callback);
  // the old callback is destroyed with `callback` after the lock is released
}

void BasePosConnector::remove_log_callback() {
  LogCallback dropped;
  std::lock_guard<std::mutex> lock(slots_mutex);
  log_callback.swap(dropped);
}

void BasePosConnector::on_logging(const std::string& line) {
  LogCallback callback;
  {
    std::lock_guard<std::mutex> lock(slots_mutex);
    callback = log_callback;
  }
  if (callback) callback(line);
}

void BasePosConnector::deliver_failure(const ErrorCallback& callback,
                                       PosConnectorException failure) noexcept {
  // A line that cannot be logged must not keep the failure from the host.
  try {
    on_logging(failure.get_full_message());
  } catch (...) {
  }
  try {
    if (callback) callback(std::move(failure));
  } catch (...) {
  }
}

void BasePosConnector::deliver_timeout(const TimeoutCallback& callback) noexcept {
  try {
    on_logging("Operation timeout!");
  } catch (...) {
  }
  try {
    if (callback) callback();
  } catch (...) {
  }
}

std::string BasePosConnector::create_checksum(const std::string& data) const {
  // Two updates digest exactly the bytes of data followed by key, without copying data.
  const std::string current_key = get_key();
  Md5State state;
  md5Init(&state);
  md5Update(&state, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  md5Update(&state, reinterpret_cast<const uint8_t*>(current_key.data()), current_key.size());
  md5Finalize(&state);
  // Each byte as "%02X" would print it; a table, since sixteen snprintf calls cost as much
  // as digesting the request.
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string checksum(32, '0');
  for (int i = 0; i < 16; ++i) {
    checksum[2 * i] = HEX[state.digest[i] >> 4];
    checksum[2 * i + 1] = HEX[state.digest[i] & 0x0f];
  }
  return checksum;
}

std::string BasePosConnector::create_sign_message(const std::string& data) const {
  return "@" + create_checksum(data) + data;
}

bool BasePosConnector::is_valid_signature(const std::string& signature,
                                          const std::string& message) const {
  if (signature.empty() || message.empty()) return false;
  return equal_in_constant_time(signature, create_checksum(message));
}

void BasePosConnector::verify_response(const std::string& response) {
  const std::string reply = trim(response);
  if (is_plain_reply(reply)) {
    handle_verified_response(reply);
    return;
  }
  const size_t brace = reply.find('{');
  if (brace == std::string::npos) return;
  const std::string signature = brace == 0 ? reply.substr(1) : reply.substr(1, brace - 1);
  const std::string data = reply.substr(brace);
  handle_verified_response(is_valid_signature(signature, data) ? data : std::string());
}

}  // namespace qov
