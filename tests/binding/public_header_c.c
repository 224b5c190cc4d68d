/* The public header as a C host includes it: every error code's name and value, in C. */
#include "qov_pos_sdk.h"

#define QOV_CODES(X)              \
  X(QOV_OK)                       \
  X(QOV_ERROR_INVALID_VALUE)      \
  X(QOV_ERROR_INVALID_DIRECTORY)  \
  X(QOV_ERROR_ALLOCATION)         \
  X(QOV_ERROR_NULL_CONNECTOR)     \
  X(QOV_ERROR_OPEN_SERIAL_PORT)   \
  X(QOV_ERROR_READ_SERIAL_PORT)   \
  X(QOV_ERROR_WRITE_SERIAL_PORT)  \
  X(QOV_ERROR_OPEN_SOCKET)        \
  X(QOV_ERROR_WRITE_SOCKET)       \
  X(QOV_ERROR_READ_SOCKET)        \
  X(QOV_ERROR_INVALID_IP_ADDRESS) \
  X(QOV_ERROR_INVALID_HASH)       \
  X(QOV_ERROR_NO_DEVICE_FOUND)

#define QOV_NAME(code) #code,
#define QOV_VALUE(code) code,
const char* const qov_c_code_names[] = {QOV_CODES(QOV_NAME)};
const int qov_c_code_values[] = {QOV_CODES(QOV_VALUE)};
const int qov_c_code_count = sizeof qov_c_code_values / sizeof qov_c_code_values[0];
