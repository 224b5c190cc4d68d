// The transactions that a log directory's hourly files record, read back in the order they were
// written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qov_cli {

// How a transaction ended, as far as its log lines tell.
enum class Outcome {
  REPLY_RECEIVED,   // the last line is "Received data"; the reply has one of the known forms
  NEITHER_FORM,     // data came that is neither a plain nor a signed reply: the host got nothing
  FAILURE,          // a failure line with its code (and the cause logged after it)
  TIMEOUT,          // "Operation timeout!"
  CANCELLED,        // a cancel before any outcome or data
  OUTCOME_UNKNOWN,  // the request went out and no outcome line followed
  NOT_SENT,         // the connector refused the send: a job was still running
  NO_REQUEST,       // a send began and nothing more was logged, no request included
};

struct Transaction {
  std::string start;      // the stamp of its first line, "YYYY-MM-DD HH:MM:SS"
  std::string end;        // the stamp of its outcome line, or of its last line
  std::string file;       // the name of the file its first line is in
  std::string transport;  // "ip", "usb", or empty when no line tells
  std::string address;    // the terminal's address, or the serial port
  std::optional<long long> timeout_ms;
  std::string wire;      // the request as written, signature included
  std::string request;   // its data part: the wire without "@" and the checksum
  std::string received;  // every chunk of data that came, joined
  Outcome outcome = Outcome::NO_REQUEST;
  std::optional<long long> code;
  std::string message;
  std::string cause;
  bool cut = false;  // one of its lines ends where its file was cut off
};

// Reads the files named QOV-POS-LOG-*.txt in directory, in name order and each line in file
// order, and hands each transaction to sink as soon as the next one begins (the last at the end);
// skip hears of a name that is no regular file, and of a directory without a log file. Returns
// an empty text, or why the directory or a file could not be read.
std::string read_history(const std::string& directory,
                         const std::function<void(const Transaction&)>& sink,
                         const std::function<void(const std::string&)>& skip);

// The reply's form: "plain", "signed", or "neither" (the rules the library verifies by).
std::string reply_form(const std::string& received);

// The part of a received reply that a host is handed: the trimmed plain text, or the data part
// from the first "{".
std::string reply_data(const std::string& received);

// Whether a signed reply's checksum holds under key, computed with the library's MD5 functions.
bool reply_verifies(const std::string& received, const std::string& key);

// Seconds from start to end of two stamps, or nothing when end is earlier (a repeated hour).
std::optional<long long> seconds_between(const std::string& start, const std::string& end);

// Whether text is a line stamp "YYYY-MM-DD HH:MM:SS" (of at least its first length characters).
bool is_stamp(const std::string& text, size_t length = 19);

}  // namespace qov_cli
