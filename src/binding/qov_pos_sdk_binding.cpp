#include "binding/qov_pos_sdk_binding.h"

#include <cwchar>
#include <mutex>
#include <new>
#include <utility>

#include "qov_pos_sdk.h"
#include "util/util.h"

namespace qov_pos_sdk_binding {

// How the state is shared. Connector threads (reading, timer) write the outcome while host
// threads read it, so every text below, and the error code with it, is guarded by
// g_state_mutex; the status word is atomic. A text handed to the host is never one of these
// owned arrays: the export copies it, under the lock, into a buffer of the calling thread
// (handed_*), so a cancel or a late callback on another thread can replace or clear the state
// without touching what the host holds. That copy stays valid until the same thread calls the
// same export again.
namespace {
std::mutex g_state_mutex;
int32_t g_error_code = 0;
WideText g_error_msg;
WideText g_response;
WideText g_key;
WideText g_ip_address;
WideText g_log_file_dir;

thread_local std::wstring handed_error_message;

std::wstring as_wstring(const WideText& text) {
  return text ? std::wstring(text.get()) : L"";
}

bool is_empty(const wchar_t* text) {
  return text == nullptr || text[0] == L'\0';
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
  WideText wide = qov_pos_sdk_util::alloc_memory_wchar_from_string(std::move(reply));
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_response = std::move(wide);
}

void reset_response_states() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_error_msg.reset();
  g_response.reset();
  g_error_code = 0;
  g_send_data_status.store(0);
}

void reset_all_states() {
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_ip_address.reset();
    g_key.reset();
    g_log_file_dir.reset();
  }
  reset_response_states();
}

std::wstring key_text() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return as_wstring(g_key);
}

std::wstring ip_address_text() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return as_wstring(g_ip_address);
}

std::wstring log_directory_text() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return as_wstring(g_log_file_dir);
}

bool has_log_directory() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_log_file_dir != nullptr;
}

std::wstring response_text() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return as_wstring(g_response);
}

std::wstring error_message_text() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return as_wstring(g_error_msg);
}

int32_t error_code() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_error_code;
}

}  // namespace qov_pos_sdk_binding

namespace binding = qov_pos_sdk_binding;

extern "C" {

int32_t QOV_GetErrorCode(void) {
  return binding::error_code();
}

const wchar_t* QOV_GetErrorMessage(void) {
  try {
    binding::handed_error_message = binding::error_message_text();
  } catch (...) {
    binding::handed_error_message.clear();  // out of memory: an empty text, never null
  }
  return binding::handed_error_message.c_str();
}

}  // extern "C"
