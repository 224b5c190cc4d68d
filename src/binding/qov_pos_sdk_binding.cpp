#include "binding/qov_pos_sdk_binding.h"

#include <cerrno>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "ip/qov_pos_ip.h"
#include "qov_pos_sdk.h"
#include "usb/qov_pos_usb.h"
#include "util/posix.h"
#include "util/secret.h"
#include "util/util.h"

namespace qov_pos_sdk_binding {

// How the state is shared. Connector threads (reading, timer) write the outcome while host
// threads read it, so every text below, and the error code with it, is guarded by
// g_state_mutex; the status word is atomic. A text handed to the host is never one of these
// owned arrays: the export copies it, under the lock, into a buffer of the calling thread
// (handed_*), so a cancel or a late callback on another thread can replace or clear the state
// without touching what the host holds. That copy stays valid until the same thread calls the
// same export again. The reply, which may be large, is not copied: it is widened once, never
// changed after, and the calling thread takes a share of it.
//
// The two connectors are shared pointers behind g_connector_mutex: an export takes its own
// reference and calls the connector outside the lock, so a cancel on a second host thread, or
// a release that a host makes at the wrong moment, never destroys a connector that another
// call is still using.
namespace {
std::mutex g_state_mutex;
int32_t g_error_code = 0;
WideText g_error_msg;
std::shared_ptr<const wchar_t[]> g_response;
WideText g_key;
WideText g_ip_address;
WideText g_log_file_dir;

thread_local std::wstring handed_error_message;
thread_local std::shared_ptr<const wchar_t[]> handed_response;

std::mutex g_connector_mutex;
std::shared_ptr<qov::PosUsbConnector> g_usb_connector;
std::shared_ptr<qov::PosIpAddressConnector> g_ip_connector;

// A copy of the text in slot, taken under the state lock; empty for null.
std::wstring locked_copy(const WideText& slot) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return slot ? std::wstring(slot.get()) : L"";
}

bool is_empty(const wchar_t* text) {
  return text == nullptr || text[0] == L'\0';
}

// Overwrites the text in slot and releases it; the key is let go this way, so that no freed
// memory keeps it.
void wipe(WideText& slot) {
  if (slot) qov_sys::secure_wipe(slot.get(), std::wcslen(slot.get()) * sizeof(wchar_t));
  slot.reset();
}

// Shared by set_key and set_ip_address: validate, then replace slot with a copy.
int32_t set_text(WideText& slot, const wchar_t* text, const char* invalid_message,
                 const char* allocation_message) {
  if (is_empty(text)) {
    save_error_code(INVALID_VALUE, invalid_message);
    return -1;
  }
  WideText copy = copy_wchar(text);
  const bool copied = copy != nullptr;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    wipe(slot);
    slot = std::move(copy);
  }
  if (!copied) {
    save_error_code(ALLOCATION_ERROR, allocation_message);
    return -1;
  }
  return 0;
}
}  // namespace

std::atomic<int32_t> g_send_data_status{0};

void save_error_code(int32_t code, std::string message) {
  WideText wide = qov_pos_sdk_util::alloc_memory_wchar_from_string(std::move(message));
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_error_code = code;
  g_error_msg = std::move(wide);
}

WideText copy_wchar(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::wcslen(text);
  WideText copy(new (std::nothrow) wchar_t[length + 1]);
  if (copy) std::wmemcpy(copy.get(), text, length + 1);
  return copy;
}

int32_t set_key(const wchar_t* key) {
  return set_text(g_key, key, "Key must be a valid value", "Failed to allocate memory for 'key'");
}

int32_t set_ip_address(const wchar_t* address) {
  return set_text(g_ip_address, address, "IP address must be a valid value",
                  "Failed to allocate memory for IP address");
}

void set_response(std::string reply) {
  std::shared_ptr<const wchar_t[]> wide(
      qov_pos_sdk_util::alloc_memory_wchar_from_string(std::move(reply)));
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_response = std::move(wide);
}

namespace {
// Clears the reply, the error code and the message, leaving the status as it is.
void clear_outcome() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_error_msg.reset();
  g_response.reset();
  g_error_code = 0;
}
}  // namespace

void reset_response_states() {
  clear_outcome();
  g_send_data_status.store(0);
}

void reset_all_states() {
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_ip_address.reset();
    wipe(g_key);
    g_log_file_dir.reset();
  }
  reset_response_states();
}

std::wstring key_text() {
  return locked_copy(g_key);
}

std::wstring ip_address_text() {
  return locked_copy(g_ip_address);
}

std::wstring log_directory_text() {
  return locked_copy(g_log_file_dir);
}

bool has_log_directory() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_log_file_dir != nullptr;
}

std::wstring response_text() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_response ? std::wstring(g_response.get()) : L"";
}

std::wstring error_message_text() {
  return locked_copy(g_error_msg);
}

int32_t error_code() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_error_code;
}

namespace {

std::shared_ptr<qov::PosUsbConnector> usb_connector() {
  std::lock_guard<std::mutex> lock(g_connector_mutex);
  return g_usb_connector;
}

std::shared_ptr<qov::PosIpAddressConnector> ip_connector() {
  std::lock_guard<std::mutex> lock(g_connector_mutex);
  return g_ip_connector;
}

// The connector that operations naming no transport act on: USB when there is one, else IP.
std::shared_ptr<qov::BasePosConnector> current_connector() {
  std::lock_guard<std::mutex> lock(g_connector_mutex);
  if (g_usb_connector) return g_usb_connector;
  return g_ip_connector;
}

void install_callbacks(qov::PosUsbConnector& connector) {
  connector.init(qov::ip_callback::on_waiting_response, qov::ip_callback::on_received_response,
                 qov::ip_callback::on_operation_timeout, qov::ip_callback::on_operation_error,
                 std::string());
}

void install_callbacks(qov::PosIpAddressConnector& connector) {
  connector.init(qov::ip_callback::on_waiting_response, qov::ip_callback::on_received_response,
                 qov::ip_callback::on_operation_timeout, qov::ip_callback::on_operation_error);
}

// Creates the connector in slot on first use; null when creating it fails.
template <typename Connector, typename... Args>
std::shared_ptr<Connector> get_connector(std::shared_ptr<Connector>& slot, Args&&... args) {
  {
    std::lock_guard<std::mutex> lock(g_connector_mutex);
    if (slot) return slot;
  }
  std::shared_ptr<Connector> created;
  try {
    created = std::make_shared<Connector>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  install_callbacks(*created);
  std::lock_guard<std::mutex> lock(g_connector_mutex);
  slot = created;
  return created;
}

bool still_held(const std::shared_ptr<qov::PosUsbConnector>& connector) {
  std::lock_guard<std::mutex> lock(g_connector_mutex);
  return g_usb_connector == connector;
}

bool still_held(const std::shared_ptr<qov::PosIpAddressConnector>& connector) {
  std::lock_guard<std::mutex> lock(g_connector_mutex);
  return g_ip_connector == connector;
}

// Cancels the connector's wait and polls once a second until its job has ended.
template <typename Connector>
void cancel_and_wait(const std::shared_ptr<Connector>& connector) {
  connector->cancel_waiting_pos_terminal();
  while (still_held(connector) && connector->is_job_still_running()) {
    qov_pos_sdk_util::sleep(1000);
  }
}

template <typename Connector>
int32_t send_data(const wchar_t* data, int32_t timeout, std::shared_ptr<Connector> (*connector)(),
                  const char* no_connector_message) {
  if (is_empty(data) || timeout <= 0) {
    save_error_code(INVALID_VALUE, "The data or timeout has invalid value");
    return -1;
  }
  // Claimed in one step, so that of two threads sending at once only one goes on.
  int32_t idle = 0;
  if (!g_send_data_status.compare_exchange_strong(idle, -1)) return 0;  // awaited: dropped
  try {
    clear_outcome();
    const std::shared_ptr<Connector> target = connector();
    if (!target) {
      save_error_code(NULL_CONNECTOR, no_connector_message);
      g_send_data_status.store(0);
      return -1;
    }
    // Narrowed and digested in one pass into the buffer that goes on the wire.
    target->send_request(qov::NarrowRequest::from_wide(data), timeout);
  } catch (...) {
    g_send_data_status.store(0);  // nothing will report on this request
    throw;
  }
  return 0;
}

// Clears the error code and message, leaving the reply and the status as they are.
void clear_error() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_error_code = 0;
  g_error_msg.reset();
}

void save_quietly(const char* prefix, const char* what) noexcept {
  try {
    save_error_code(ALLOCATION_ERROR, std::string(prefix) + what);
  } catch (...) {
    // No memory even for the message: the code alone still tells the host.
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_error_code = ALLOCATION_ERROR;
    g_error_msg.reset();
  }
}

// Records the exception being handled, so that nothing crosses the C boundary.
void record_internal_failure() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    save_quietly("Failed to allocate memory", "");
  } catch (const std::exception& e) {
    save_quietly("Internal error: ", e.what());
  } catch (...) {
    save_quietly("Internal error", "");
  }
}

template <typename Fn>
int32_t guarded(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    record_internal_failure();
    return -1;
  }
}

// Copies a stored text into the calling thread's buffer, the form in which the error message
// reaches the host. Out of memory the text is empty, never null.
const wchar_t* hand_out(std::wstring& buffer, std::wstring (*text)()) noexcept {
  try {
    buffer = text();
  } catch (...) {
    buffer.clear();
  }
  return buffer.c_str();
}

// Hands the calling thread a share of the stored reply: nothing to copy, so nothing can fail.
const wchar_t* hand_out_response() noexcept {
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    handed_response = g_response;
  }
  return handed_response ? handed_response.get() : L"";
}

void log_sink(std::string line) {
  qov::on_logging(std::move(line));
}

void remove_log_directory() {
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_log_file_dir.reset();
  }
  if (const auto connector = current_connector()) connector->remove_log_callback();
}

template <typename Connector>
void release_connector(std::shared_ptr<Connector>& slot) {
  reset_all_states();
  remove_log_directory();
  std::shared_ptr<Connector> released;
  {
    std::lock_guard<std::mutex> lock(g_connector_mutex);
    released.swap(slot);
  }
  if (!released) return;
  released->release();
  // A send on another thread may have claimed the status after the reset above, on the
  // connector just released: nothing will report on it now, and a status still awaited would
  // drop every later send. The error state stays: a send that failed meanwhile keeps its code.
  g_send_data_status.store(0);
}

// The stored key narrowed straight from its slot, with no wide copy in between; empty for none.
std::string narrow_key() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_key ? qov_pos_sdk_util::wchar_to_string(g_key.get()) : std::string();
}

// Creates the connector with the narrow key, then wipes what the key's copy left behind (all
// of it when the connector could not be made).
template <typename Connector, typename... Args>
std::shared_ptr<Connector> get_keyed_connector(std::shared_ptr<Connector>& slot, Args&&... args) {
  std::string key = narrow_key();
  auto connector = get_connector(slot, std::forward<Args>(args)..., std::move(key));
  qov_pos_sdk_util::secure_wipe(key);
  return connector;
}

// Creates directory and each missing parent with mode 0770 narrowed by the umask: the log files
// hold every payment, so no other account may look into what the library makes, and the group
// gets what the host's umask gives it. Parts that exist already are left as they are.
void make_directories(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const auto& part : directory) {
    partial /= part;
    if (qov_sys::make_directory(partial.c_str(), 0770) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::shared_ptr<qov::PosUsbConnector> get_usb_connector() {
  return get_keyed_connector(g_usb_connector);
}

std::shared_ptr<qov::PosIpAddressConnector> get_ip_connector() {
  return get_keyed_connector(g_ip_connector,
                             qov_pos_sdk_util::wchar_to_string(ip_address_text().c_str()));
}

// The directory text becomes a path through the same byte conversion that names the log
// files, so the check and the file always mean the same place, and no text can make the
// conversion fail.
int32_t ensure_directory_exist(const wchar_t* path) {
  if (is_empty(path)) {
    save_error_code(INVALID_DIRECTORY, "Invalid directory path");
    return -1;
  }
  const std::string narrow = qov_pos_sdk_util::wchar_to_string(path);
  // A character whose low byte is 0 narrows to a NUL byte, which no path can hold: the system
  // would take the path as cut there and check, make and log into another directory.
  if (narrow.find('\0') != std::string::npos) {
    save_error_code(INVALID_DIRECTORY, "Invalid directory path");
    return -1;
  }
  const std::filesystem::path directory(narrow);
  std::error_code error;
  const auto status = std::filesystem::status(directory, error);
  if (error || !std::filesystem::exists(status)) {
    make_directories(directory);
    // Another thread may have created it in the meantime: what counts is that it is there.
    if (!std::filesystem::is_directory(directory, error)) {
      save_error_code(INVALID_DIRECTORY, "Unable to create a directory");
      return -1;
    }
    return 0;
  }
  if (std::filesystem::is_directory(status)) return 0;
  save_error_code(INVALID_DIRECTORY, "The path you provide is not a directory");
  return -1;
}

int32_t set_log_directory(const wchar_t* path) {
  if (ensure_directory_exist(path) != 0) {
    save_error_code(INVALID_DIRECTORY, "Invalid log directory path");
    return -1;
  }
  WideText copy = copy_wchar(path);
  if (!copy) {
    save_error_code(ALLOCATION_ERROR, "Failed to allocate memory for log file");
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_log_file_dir = std::move(copy);
  return 0;
}

}  // namespace qov_pos_sdk_binding

namespace binding = qov_pos_sdk_binding;

namespace qov {

namespace ip_callback {

void on_waiting_response() {}

// The callbacks run on connector threads, where an escaping exception would end the host's
// process: a reply that cannot be stored becomes an allocation error instead.
void on_received_response(std::string reply) {
  try {
    binding::set_response(std::move(reply));
  } catch (...) {
    binding::record_internal_failure();
  }
  binding::g_send_data_status.store(0);
}

// A time-out reads as code 0 with no message. The log line it was announced with may have met
// a log directory that has become a file, whose check stores its -10002 on the way: that is
// not this transaction's outcome.
void on_operation_timeout() {
  binding::clear_error();
  binding::g_send_data_status.store(0);
}

void on_operation_error(PosConnectorException e) {
  try {
    binding::save_error_code(e.get_error_code(), e.get_message());
  } catch (...) {
    binding::record_internal_failure();
  }
  binding::g_send_data_status.store(0);
}

}  // namespace ip_callback

void on_logging(std::string line) {
  try {
    const std::wstring directory = binding::log_directory_text();
    if (directory.empty()) return;
    if (binding::ensure_directory_exist(directory.c_str()) != 0) return;
    qov_pos_sdk_util::log_file(qov_pos_sdk_util::wchar_to_string(directory.c_str()) +
                                   qov_pos_sdk_util::file_divider() +
                                   qov_pos_sdk_util::log_file_name(),
                               std::move(line));
  } catch (...) {
    // A line that cannot be written is dropped; the connector that logs it goes on.
  }
}

}  // namespace qov

extern "C" {

int32_t QOV_GetErrorCode(void) {
  return binding::error_code();
}

const wchar_t* QOV_GetErrorMessage(void) {
  return binding::hand_out(binding::handed_error_message, binding::error_message_text);
}

int32_t QOV_InitUsbConnection(const wchar_t* key) {
  return binding::guarded([&] {
    QOV_ReleaseUsbConnection();
    if (binding::set_key(key) != 0) return -1;
    const auto connector = binding::get_usb_connector();
    if (!connector) {
      binding::save_error_code(binding::ALLOCATION_ERROR,
                               "Failed to create a PosUsbConnector object");
      return -1;
    }
    connector->set_auto_read_response_after_sending(false);
    return 0;
  });
}

int32_t QOV_InitIpConnection(const wchar_t* address, const wchar_t* key) {
  return binding::guarded([&] {
    QOV_ReleaseIpConnection();
    if (binding::set_ip_address(address) != 0) return -1;
    if (binding::set_key(key) != 0) return -1;
    const auto connector = binding::get_ip_connector();
    if (!connector) {
      binding::save_error_code(binding::ALLOCATION_ERROR,
                               "Failed to create a PosIpConnector object");
      return -1;
    }
    connector->set_auto_read_response_after_sending(false);
    return 0;
  });
}

void QOV_ReleaseUsbConnection(void) {
  binding::guarded([] {
    binding::release_connector(binding::g_usb_connector);
    return 0;
  });
}

void QOV_ReleaseIpConnection(void) {
  binding::guarded([] {
    binding::release_connector(binding::g_ip_connector);
    return 0;
  });
}

int32_t QOV_UpdateKey(const wchar_t* key) {
  return binding::guarded([&] {
    if (binding::set_key(key) != 0) return -1;
    const auto connector = binding::current_connector();
    if (!connector) {
      binding::save_error_code(binding::NULL_CONNECTOR,
                               "The PosUsbConnector or PosIpConnector object is NULL");
      return -1;
    }
    connector->update_key(qov_pos_sdk_util::wchar_to_string(key));
    return 0;
  });
}

int32_t QOV_UpdateIpAddress(const wchar_t* address) {
  return binding::guarded([&] {
    if (binding::set_ip_address(address) != 0) return -1;
    const auto connector = binding::ip_connector();
    if (!connector) {
      binding::save_error_code(binding::NULL_CONNECTOR, "The PosIpConnector object is NULL");
      return -1;
    }
    connector->update_ip_address(qov_pos_sdk_util::wchar_to_string(address));
    return 0;
  });
}

int32_t QOV_SendDataByUsb(const wchar_t* data, int32_t timeout) {
  return binding::guarded([&] {
    return binding::send_data(data, timeout, binding::usb_connector,
                              "The PosUsbConnector object is NULL");
  });
}

int32_t QOV_SendDataByIp(const wchar_t* data, int32_t timeout) {
  return binding::guarded([&] {
    return binding::send_data(data, timeout, binding::ip_connector,
                              "The PosIpConnector object is NULL");
  });
}

const wchar_t* QOV_WaitForResponse(void) {
  static const wchar_t empty[] = L"";
  if (binding::g_send_data_status.load() == 0) return empty;  // nothing awaited
  const int32_t waited = binding::guarded([] {
    if (const auto connector = binding::current_connector()) {
      connector->read_response_with_thread();
    }
    return 0;
  });
  // A wait that failed leaves nothing awaited: the next send must not be dropped.
  if (waited != 0) binding::g_send_data_status.store(0);
  return binding::hand_out_response();
}

int32_t QOV_CancelWaitingPosTerminal(void) {
  binding::guarded([] {
    if (const auto usb = binding::usb_connector()) {
      binding::cancel_and_wait(usb);
    } else if (const auto ip = binding::ip_connector()) {
      binding::cancel_and_wait(ip);
    }
    binding::reset_response_states();
    return 0;
  });
  return 0;
}

int32_t QOV_SetLogDirectoryPath(const wchar_t* directory) {
  return binding::guarded([&] {
    if (binding::set_log_directory(directory) != 0) return -1;
    const auto connector = binding::current_connector();
    if (!connector) {
      binding::save_error_code(binding::NULL_CONNECTOR,
                               "The PosUsbConnector or PosIpConnector object is NULL");
      return -1;
    }
    connector->set_log_callback(binding::log_sink);
    return 0;
  });
}

int32_t QOV_RemoveLogDirectoryPath(void) {
  binding::guarded([] {
    binding::remove_log_directory();
    return 0;
  });
  return 0;
}

}  // extern "C"
