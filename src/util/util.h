// Text conversion between the host's wide texts and the library's byte strings, platform
// queries, a millisecond sleep, and the stamped hourly log files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qov_pos_sdk_util {

// Narrows a null-terminated wide text to bytes, keeping the low 8 bits of each character;
// throws std::logic_error for a null pointer.
std::string wchar_to_string(const wchar_t* text);

// Widens every byte of text (NULs included) by sign extension into a new terminated array.
std::unique_ptr<wchar_t[]> alloc_memory_wchar_from_string(std::string text);

// Reports whether the library was built for Windows; false here.
bool is_windows();

// Reports whether the library was built for a Unix platform; true here.
bool is_unix();

// Sleeps ms milliseconds, resuming after signals; returns at once for 0.
void sleep(uint32_t ms);

// Formats the current local time with the strftime format (at most 79 characters).
std::string timestamp(const char* format);

// Returns the hour stamp of the log file name, such as "2024-03-07-14H".
std::string get_file_name_timestamp();

// Returns the stamp of a log line, such as "2024-03-07 14:05:09".
std::string log_timestamp();

// Returns the name of the current hour's log file, such as "QOV-POS-LOG-2024-03-07-14H.txt".
std::string log_file_name();

// Returns the path separator of the platform.
std::string file_divider();

// Appends "<stamp>: <message>\n" to the regular file at path, created with mode 0660 less the
// umask; a link or anything but a regular file at path, like any failure, drops the line
// silently.
void log_file(std::string path, std::string message);

}  // namespace qov_pos_sdk_util
