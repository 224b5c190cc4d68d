#include "core/qov_pos_base.h"

#include <algorithm>
#include <cwchar>
#include <optional>
#include <string_view>
#include <utility>

#include "core/md5.h"
#include "util/posix.h"

namespace qov {

namespace {

constexpr const char* TRIMMED = " \t\n\r";

// The text without leading and trailing blanks, tabs, line feeds and carriage returns.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(TRIMMED);
  if (first == std::string_view::npos) return std::string_view();
  const size_t last = text.find_last_not_of(TRIMMED);
  return text.substr(first, last - first + 1);
}

bool is_plain_reply(std::string_view reply) {
  return reply == "OK" || reply.substr(0, 5) == "<?xml" || reply == "TTM:DISCONNECT" ||
         reply == "TTM:CONNECTED";
}

// Same result as ==, but the time taken does not depend on where the texts differ.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// An empty signature or message never holds; the checksum is made only when both are there.
template <typename Checksum>
bool signature_holds(std::string_view signature, std::string_view message, Checksum checksum) {
  if (signature.empty() || message.empty()) return false;
  return equal_in_constant_time(signature, checksum(message));
}

}  // namespace

NarrowRequest::NarrowRequest() {
  md5Init(&digest);
}

NarrowRequest NarrowRequest::from_wide(const wchar_t* text) {
  NarrowRequest request;
  const size_t length = std::wcslen(text);
  request.wire.resize(SIGNATURE_ROOM + length);
  char* out = &request.wire[SIGNATURE_ROOM];
  // Narrowed a block at a time and digested while the block is still in the cache.
  constexpr size_t BLOCK = 4096;
  for (size_t done = 0; done < length;) {
    const size_t count = std::min(BLOCK, length - done);
    for (size_t i = 0; i < count; ++i) {
      out[done + i] = static_cast<char>(static_cast<uint32_t>(text[done + i]) & 0xFFu);
    }
    md5Update(&request.digest, reinterpret_cast<const uint8_t*>(out + done), count);
    done += count;
  }
  return request;
}

NarrowRequest NarrowRequest::from_narrow(std::string_view data) {
  NarrowRequest request;
  request.wire.reserve(SIGNATURE_ROOM + data.size());
  request.wire.assign(SIGNATURE_ROOM, '@');
  request.wire.append(data);
  md5Update(&request.digest, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return request;
}

std::string_view NarrowRequest::data() const {
  return std::string_view(wire).substr(front);
}

BasePosConnector::BasePosConnector(std::string key) : key(std::move(key)), checksum_enabled(true) {}

BasePosConnector::~BasePosConnector() {
  remove_log_callback();
}

void BasePosConnector::set_checksum_enabled(bool enabled) {
  checksum_enabled.store(enabled);
}

void BasePosConnector::update_key(std::string new_key) {
  std::lock_guard<std::mutex> lock(slots_mutex);
  key.replace(std::move(new_key));
}

std::string BasePosConnector::get_key() const {
  std::lock_guard<std::mutex> lock(slots_mutex);
  return key.get();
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

bool BasePosConnector::is_logging() const {
  std::lock_guard<std::mutex> lock(slots_mutex);
  return static_cast<bool>(log_callback);
}

void BasePosConnector::on_logging(const std::string& line) {
  const LogCallback callback = current_log_callback();
  if (callback) callback(line);
}

void BasePosConnector::on_logging(std::string_view head, std::string_view tail) {
  const LogCallback callback = current_log_callback();
  if (!callback) return;
  std::string line;
  line.reserve(head.size() + tail.size());
  line.append(head).append(tail);
  callback(std::move(line));
}

void BasePosConnector::log_cause(std::string_view cause) {
  on_logging("Cause: ", cause);
}

void BasePosConnector::log_cause(std::string_view call, std::string_view object, int error_number) {
  const std::string cause = cause_of(call, object, error_number);
  if (!cause.empty()) log_cause(cause);
}

std::string BasePosConnector::cause_of(std::string_view call, std::string_view object,
                                       int error_number) const {
  if (!is_logging()) return std::string();
  std::string cause;
  cause.append(call).append(" ").append(object).append(": ");
  cause += qov_sys::error_text(error_number);
  return cause;
}

LogCallback BasePosConnector::current_log_callback() const {
  std::lock_guard<std::mutex> lock(slots_mutex);
  return log_callback;
}

void BasePosConnector::install_callbacks(const WaitingCallback& waiting,
                                         const ReceivedCallback& received,
                                         const TimeoutCallback& timeout,
                                         const ErrorCallback& error) {
  if (waiting) waiting_callback = waiting;
  if (received) received_callback = received;
  if (timeout) timeout_callback = timeout;
  if (error) error_callback = error;
}

void BasePosConnector::clear_callbacks() {
  waiting_callback = nullptr;
  received_callback = nullptr;
  timeout_callback = nullptr;
  error_callback = nullptr;
  remove_log_callback();
}

void BasePosConnector::report_failure(PosConnectorException failure,
                                      std::string_view cause) noexcept {
  // A line that cannot be logged must not keep the failure from the host.
  try {
    on_logging(failure.get_full_message());
    if (!cause.empty()) log_cause(cause);
  } catch (...) {
  }
  try {
    if (error_callback) error_callback(std::move(failure));
  } catch (...) {
  }
}

void BasePosConnector::deliver_timeout() noexcept {
  try {
    on_logging("Operation timeout!");
  } catch (...) {
  }
  try {
    if (timeout_callback) timeout_callback();
  } catch (...) {
  }
}

void BasePosConnector::finish_checksum(Md5State& state, char* hex) const {
  // The key is read in place under the lock, and the state, whose block held key bytes, is
  // wiped after.
  {
    std::lock_guard<std::mutex> lock(slots_mutex);
    const std::string& current_key = key.get();
    md5Update(&state, reinterpret_cast<const uint8_t*>(current_key.data()), current_key.size());
  }
  md5Finalize(&state);
  // Each byte as "%02X" would print it; a table, since sixteen snprintf calls cost as much
  // as digesting the request.
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = HEX[state.digest[i] >> 4];
    hex[2 * i + 1] = HEX[state.digest[i] & 0x0f];
  }
  qov_sys::secure_wipe(&state, sizeof state);
}

std::string BasePosConnector::checksum_of(std::string_view data) const {
  // Two updates digest exactly the bytes of data followed by key, copying neither.
  Md5State state;
  md5Init(&state);
  md5Update(&state, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  std::string checksum(32, '0');
  finish_checksum(state, &checksum[0]);
  return checksum;
}

const std::string& BasePosConnector::wire_message(NarrowRequest& request) const {
  if (request.front == 0) return request.wire;  // made already
  if (is_checksum_enabled()) {
    request.wire[0] = '@';
    finish_checksum(request.digest, &request.wire[1]);
  } else {
    request.wire.erase(0, request.front);
  }
  request.front = 0;
  return request.wire;
}

void BasePosConnector::send_request(NarrowRequest&& request, int timeout) {
  send_transaction(std::string(request.data()), timeout);
}

std::string BasePosConnector::create_checksum(const std::string& data) const {
  return checksum_of(data);
}

std::string BasePosConnector::create_sign_message(const std::string& data) const {
  return "@" + create_checksum(data) + data;
}

bool BasePosConnector::is_valid_signature(const std::string& signature,
                                          const std::string& message) const {
  return signature_holds(signature, message,
                         [this](std::string_view text) { return checksum_of(text); });
}

std::optional<std::string_view> BasePosConnector::verified_part(std::string_view response) const {
  const std::string_view reply = trimmed(response);
  if (is_plain_reply(reply)) return reply;
  const size_t brace = reply.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  const std::string_view signature = brace == 0 ? reply.substr(1) : reply.substr(1, brace - 1);
  const std::string_view data = reply.substr(brace);
  const auto checksum = [this](std::string_view text) { return checksum_of(text); };
  if (!signature_holds(signature, data, checksum)) return std::string_view();
  return data;
}

bool BasePosConnector::is_whole_reply(std::string_view response) const {
  const std::optional<std::string_view> part = verified_part(response);
  return part && !part->empty() && part->substr(0, 5) != "<?xml";
}

void BasePosConnector::verify_response(const std::string& response) {
  const std::optional<std::string_view> part = verified_part(response);
  if (!part) return;
  if (part->size() == response.size()) {
    handle_verified_response(response);
  } else {
    handle_verified_response(std::string(*part));
  }
}

void BasePosConnector::verify_response(std::string&& response) {
  const std::optional<std::string_view> part = verified_part(response);
  if (!part) return;
  // Cut in place: the response's own buffer goes on, its part moved to the front; no second
  // buffer. A failed signature's part is empty and points nowhere.
  const size_t offset = part->empty() ? 0 : static_cast<size_t>(part->data() - response.data());
  response.erase(offset + part->size());
  response.erase(0, offset);
  hand_on_verified_response(std::move(response));
}

void BasePosConnector::hand_on_verified_response(std::string&& reply) {
  handle_verified_response(reply);
}

}  // namespace qov
