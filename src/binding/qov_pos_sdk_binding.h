// The binding unit: the process-wide state behind the exported functions and the operations
// that set and clear it. Internal; hosts use qov_pos_sdk.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/qov_pos_exception.h"

namespace qov {
class PosUsbConnector;
class PosIpAddressConnector;

namespace ip_callback {
// The four connector callbacks the binding installs in both connectors.

// Fired once a request is on its way; does nothing.
void on_waiting_response();

// Stores reply as the outcome, then marks the outcome as arrived.
void on_received_response(std::string reply);

// Clears the error code and message (a time-out has neither), then marks the outcome as arrived.
void on_operation_timeout();

// Stores the exception's code and plain message, then marks the outcome as arrived.
void on_operation_error(PosConnectorException e);
}  // namespace ip_callback

// The log sink: appends line to the current hour's file in the log directory, if one is set.
void on_logging(std::string line);
}  // namespace qov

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

// Returns the USB connector, created (with the stored key and the four callbacks) on first use;
// null when it cannot be created.
std::shared_ptr<qov::PosUsbConnector> get_usb_connector();

// Returns the IP connector, created (with the stored address and key) on first use; null when
// it cannot be created.
std::shared_ptr<qov::PosIpAddressConnector> get_ip_connector();

// 0 when path names a directory that exists or was created (with its parents); -1 with the
// error recorded otherwise.
int32_t ensure_directory_exist(const wchar_t* path);

// Checks path and stores a copy of it as the log directory; -1 with the error recorded.
int32_t set_log_directory(const wchar_t* path);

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
