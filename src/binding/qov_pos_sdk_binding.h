// The binding unit: the process-wide state behind the exported functions and the operations
// that set and clear it. Internal; hosts use qov_pos_sdk.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qov_pos_sdk_binding {

// Binding error codes.
constexpr int32_t INVALID_VALUE = -10001;
constexpr int32_t INVALID_DIRECTORY = -10002;
constexpr int32_t ALLOCATION_ERROR = -10003;
constexpr int32_t NULL_CONNECTOR = -10004;

// An owned wide text, or null.
using WideText = std::unique_ptr<wchar_t[]>;

// 0: no outcome awaited; -1: a request was handed to a connector and no outcome came yet.
extern std::atomic<int32_t> g_send_data_status;

// Records code and message as the last failure.
void save_error_code(int32_t code, std::string message);

// Returns a new copy of text, or null for null (or when memory runs out).
WideText copy_wchar(const wchar_t* text);

// Stores a copy of key; -1 with the error recorded when it is null, empty or cannot be copied.
int32_t set_key(const wchar_t* key);

// Stores a copy of address; -1 with the error recorded when null, empty or cannot be copied.
int32_t set_ip_address(const wchar_t* address);

// Records reply as the outcome of the transaction.
void set_response(std::string reply);

// Clears reply, error code, error message and status.
void reset_response_states();

// Clears address, key, log directory and, through reset_response_states, the outcome.
void reset_all_states();

// Returns the last recorded error code.
int32_t error_code();

// Copies of the stored texts (empty when null), for the other exports and for tests.
std::wstring key_text();
std::wstring ip_address_text();
std::wstring log_directory_text();
std::wstring response_text();
std::wstring error_message_text();
bool has_log_directory();

}  // namespace qov_pos_sdk_binding
