#include "log_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/md5.h"
#include "util/posix.h"

namespace qov_cli {

namespace {

const std::string SEPARATOR(40, '=');
const std::string CANCEL = "Cancel waiting POS terminal...";
const std::string ERROR_CODE = " (Error Code: ";
// A line stamp and the ": " after it; '0' stands for a digit.
const std::string STAMP_PATTERN = "0000-00-00 00:00:00: ";
constexpr size_t STAMP = 19;
constexpr size_t STAMP_AND_COLON = 21;

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// Whether length characters of text from from follow pattern, in which '0' stands for a digit.
bool follows(const std::string& text, size_t from, const std::string& pattern, size_t length) {
  if (text.size() < from + length || pattern.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[from + i];
    if (pattern[i] == '0' ? !(c >= '0' && c <= '9') : c != pattern[i]) return false;
  }
  return true;
}

// Whether length characters of text from from follow the stamp pattern (": " included).
bool follows_stamp(const std::string& text, size_t from, size_t length) {
  return follows(text, from, STAMP_PATTERN, length);
}

bool is_log_file_name(const std::string& name) {
  static const std::string pattern = "QOV-POS-LOG-0000-00-00-00H.txt";
  return name.size() == pattern.size() && follows(name, 0, pattern, pattern.size());
}

std::string list_log_files(const std::string& directory, std::vector<std::string>& names) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return "cannot read the log directory " + directory + ": " + qov_sys::error_text(errno);
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_log_file_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    return "cannot read the log directory " + directory + ": " + qov_sys::error_text(error);
  }
  // Name order is the order of the hours, across days too.
  std::sort(names.begin(), names.end());
  return "";
}

// One logged message: its stamp, its text (lines after the first joined with a line feed, as
// written), and whether the file was cut inside it.
struct Record {
  std::string stamp;
  std::string message;
  bool cut = false;
};

// Where a line holds the stamp of a message written after a cut, when the host came back and
// appended to the cut line: npos when it holds none.
struct Restart {
  size_t at = std::string::npos;
  bool garbage = false;  // what comes before is a cut stamp or a power loss's NUL bytes
};

Restart restart_in(const std::string& line) {
  // The line that opens every send and cancel, at the end of another.
  const std::string opening = ": " + SEPARATOR;
  if (line.size() > STAMP + opening.size() &&
      line.compare(line.size() - opening.size(), opening.size(), opening) == 0) {
    const size_t p = line.size() - opening.size() - STAMP;
    if (follows_stamp(line, p, STAMP)) return {p, false};
  }
  if (follows_stamp(line, 0, STAMP_AND_COLON)) return {};
  const size_t nonzero = line.find_first_not_of('\0');
  if (nonzero != 0 && nonzero != std::string::npos && follows_stamp(line, nonzero, STAMP_AND_COLON))
    return {nonzero, true};
  for (size_t p = 1; p < STAMP_AND_COLON && p < line.size(); ++p) {
    if (follows_stamp(line, 0, p) && follows_stamp(line, p, STAMP_AND_COLON)) return {p, true};
  }
  return {};
}

// Turns one file's lines into records, handing each to sink when the next begins.
class RecordReader {
 public:
  explicit RecordReader(const std::function<void(Record&)>& sink) : sink_(sink) {}

  void line(const std::string& text, bool cut) {
    // The zeros a power loss can leave where a file's last block was never written.
    if (!text.empty() && text.find_first_not_of('\0') == std::string::npos) {
      if (current_) current_->cut = true;
      return;
    }
    const Restart restart = restart_in(text);
    if (restart.at == std::string::npos) return piece(text, cut);
    if (restart.garbage) {
      if (current_) current_->cut = true;
    } else {
      piece(text.substr(0, restart.at), true);
    }
    piece(text.substr(restart.at), cut);
  }

  void flush() {
    if (current_) sink_(*current_);
    current_.reset();
  }

 private:
  // A line that begins a message, or one that continues the message before it.
  void piece(const std::string& text, bool cut) {
    if (!follows_stamp(text, 0, STAMP_AND_COLON)) {
      if (current_) current_->message.append("\n").append(text);
      if (current_ && cut) current_->cut = true;
      return;
    }
    flush();
    current_ = Record{text.substr(0, STAMP), text.substr(STAMP_AND_COLON), cut};
  }

  const std::function<void(Record&)>& sink_;
  std::optional<Record> current_;
};

// Opens path for reading when it is a regular file; sets skipped instead for a link, a FIFO
// (whose open or read would wait for a writer), a directory or a device of a log file's name.
qov_sys::UniqueFd open_log_file(const std::string& path, std::string& problem,
                                std::string& skipped) {
  qov_sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!fd && errno == ELOOP) {
    skipped = "skipped " + path + ": a symbolic link, which the library never writes through";
  } else if (!fd) {
    problem = "cannot read " + path + ": " + qov_sys::error_text(errno);
  } else if (::fstat(fd.get(), &status) != 0) {
    problem = "cannot read " + path + ": " + qov_sys::error_text(errno);
  } else if (!S_ISREG(status.st_mode)) {
    skipped = "skipped " + path + ": not a regular file";
  } else {
    return fd;
  }
  return qov_sys::UniqueFd();
}

// Reads path line by line through reader; a last line without its line feed is a cut one.
std::string read_file(const std::string& path, RecordReader& reader,
                      const std::function<void(const std::string&)>& skip) {
  std::string problem, skipped;
  const qov_sys::UniqueFd fd = open_log_file(path, problem, skipped);
  if (!skipped.empty()) skip(skipped);
  if (!fd) return problem;
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n =
        qov_sys::retry_eintr("read", [&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return "cannot read " + path + ": " + qov_sys::error_text(errno);
    if (n == 0) break;
    const char* start = buffer;
    const char* end = buffer + n;
    while (const char* lf = static_cast<const char*>(std::memchr(start, '\n', end - start))) {
      pending.append(start, lf);
      reader.line(pending, false);
      pending.clear();
      start = lf + 1;
    }
    pending.append(start, end);
  }
  if (!pending.empty()) reader.line(pending, true);
  reader.flush();
  return "";
}

bool is_upper_hex(const std::string& text, size_t from, size_t length) {
  if (text.size() < from + length) return false;
  return std::all_of(text.begin() + from, text.begin() + from + length,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::string data_part(const std::string& wire) {
  if (wire.size() >= 33 && wire[0] == '@' && is_upper_hex(wire, 1, 32)) return wire.substr(33);
  return wire;  // sent unsigned
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_plain(const std::string& reply) {
  return reply == "OK" || reply.compare(0, 5, "<?xml") == 0 || reply == "TTM:DISCONNECT" ||
         reply == "TTM:CONNECTED";
}

std::string transport_of_code(long long code) {
  if (code == 1 || code == 2 || code == 3 || code == 9) return "usb";
  if (code >= 4 && code <= 7) return "ip";
  return "";
}

// Gathers the records of a log into transactions: each begins at the separator line of a send
// (the same line followed by the cancel line is a cancel of the transaction before). A send that
// the connector refused because the one before was still running interrupts that one's lines:
// the lines after it are still the earlier transaction's.
class TransactionBuilder {
 public:
  TransactionBuilder(const std::function<void(const Transaction&)>& sink) : sink_(sink) {}

  void record(const Record& r, const std::string& file) {
    if (separator_) {
      const Record opening = *separator_;
      separator_.reset();
      if (r.message == CANCEL) return cancel(r);
      begin(opening, opening_file_);
    }
    if (r.message == SEPARATOR) {
      separator_ = r;
      opening_file_ = file;
      return;
    }
    if (r.message == CANCEL) return cancel(r);
    if (!current_) begin(r, file);  // lines of a transaction whose start is in no file
    if (current_->fresh && resumes_previous(r)) return;
    apply(r);
  }

  void finish() {
    if (separator_) begin(*separator_, opening_file_);
    separator_.reset();
    emit(previous_);
    emit(current_);
  }

 private:
  struct Open {
    Transaction t;
    bool decided = false;
    bool fresh = true;  // no line after its separator yet
  };

  void begin(const Record& r, const std::string& file) {
    emit(previous_);
    // Held back while the next one may yet turn out to be a refused send.
    if (current_ && !current_->decided && !current_->t.wire.empty()) {
      previous_ = std::move(current_);
    } else {
      emit(current_);
    }
    current_ = Open{};
    current_->t.start = current_->t.end = r.stamp;
    current_->t.file = file;
    current_->t.cut = r.cut;
  }

  // A first line that refuses the send goes back to the transaction before; true when it did.
  bool resumes_previous(const Record& r) {
    current_->fresh = false;
    if (!previous_) return false;
    if (r.message != "Job is already running.") {
      emit(previous_);
      return false;
    }
    current_->t.outcome = Outcome::NOT_SENT;
    current_->t.end = r.stamp;
    refused_.push_back(std::move(current_->t));
    current_ = std::move(previous_);
    previous_.reset();
    return true;
  }

  // Hands on open and then the refused sends that came during it.
  void emit(std::optional<Open>& open) {
    if (!open) return;
    Transaction& t = open->t;
    if (!open->decided) {
      if (!t.received.empty()) {
        t.outcome =
            reply_form(t.received) == "neither" ? Outcome::NEITHER_FORM : Outcome::REPLY_RECEIVED;
      } else {
        t.outcome = t.wire.empty() ? Outcome::NO_REQUEST : Outcome::OUTCOME_UNKNOWN;
      }
    }
    sink_(t);
    open.reset();
    for (const Transaction& refused : refused_) sink_(refused);
    refused_.clear();
  }

  void decide(Outcome outcome, const Record& r) {
    current_->t.outcome = outcome;
    current_->t.end = r.stamp;
    current_->decided = true;
  }

  void cancel(const Record& r) {
    if (!current_) return;
    current_->t.cut = current_->t.cut || r.cut;
    if (!current_->decided && current_->t.received.empty()) decide(Outcome::CANCELLED, r);
  }

  void apply(const Record& r);

  const std::function<void(const Transaction&)>& sink_;
  std::optional<Open> current_;
  std::optional<Open> previous_;
  std::vector<Transaction> refused_;
  std::optional<Record> separator_;
  std::string opening_file_;
};

// "ADDRESS (timeout: N ms)." into the transaction.
void read_waiting(const std::string& rest, const std::string& transport, Transaction& t) {
  t.transport = transport;
  const size_t open = rest.rfind(" (timeout: ");
  t.address = rest.substr(0, open);
  if (open == std::string::npos) return;
  const std::string number = rest.substr(open + 11);
  char* end = nullptr;
  const long long value = std::strtoll(number.c_str(), &end, 10);
  if (end != number.c_str() && std::strcmp(end, " ms).") == 0) t.timeout_ms = value;
}

// The code of a failure line "MESSAGE (Error Code: N)", splitting off the message.
std::optional<long long> failure_code(const std::string& line, std::string& message) {
  const size_t at = line.rfind(ERROR_CODE);
  if (at == std::string::npos || line.back() != ')') return std::nullopt;
  const std::string number = line.substr(at + ERROR_CODE.size());
  char* end = nullptr;
  const long long code = std::strtoll(number.c_str(), &end, 10);
  if (end == number.c_str() || std::strcmp(end, ")") != 0) return std::nullopt;
  message = line.substr(0, at);
  return code;
}

void TransactionBuilder::apply(const Record& r) {
  Transaction& t = current_->t;
  const bool& decided = current_->decided;
  const std::string& m = r.message;
  t.cut = t.cut || r.cut;
  if (!decided) t.end = r.stamp;
  std::string message;
  if (starts_with(m, "Connecting to ")) {
    t.transport = "ip";
    t.address = m.substr(14);
  } else if (starts_with(m, "Write data: ")) {
    t.wire = m.substr(12);
    t.request = data_part(t.wire);
  } else if (starts_with(m, "Waiting data from IP: ")) {
    read_waiting(m.substr(22), "ip", t);
  } else if (starts_with(m, "Waiting data from USB: ")) {
    read_waiting(m.substr(23), "usb", t);
  } else if (starts_with(m, "Received data: ")) {
    if (!decided) t.received += m.substr(15);
  } else if (m == "Operation timeout!") {
    if (!decided) decide(Outcome::TIMEOUT, r);
  } else if (m == "Job is already running.") {
    if (!decided) decide(Outcome::NOT_SENT, r);
  } else if (starts_with(m, "Cause: ")) {
    if (t.outcome == Outcome::FAILURE && t.cause.empty()) t.cause = m.substr(7);
  } else if (const auto code = failure_code(m, message)) {
    if (decided) return;
    decide(Outcome::FAILURE, r);
    t.code = code;
    t.message = message;
    if (t.transport.empty()) t.transport = transport_of_code(*code);
  }
}

long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long stamp_seconds(const std::string& s) {
  const auto field = [&](size_t at, size_t length) { return std::stoll(s.substr(at, length)); };
  const long long days = days_from_civil(field(0, 4), static_cast<unsigned>(field(5, 2)),
                                         static_cast<unsigned>(field(8, 2)));
  return days * 86400 + field(11, 2) * 3600 + field(14, 2) * 60 + field(17, 2);
}

}  // namespace

bool is_stamp(const std::string& text, size_t length) {
  return length <= STAMP && follows_stamp(text, 0, length);
}

std::optional<long long> seconds_between(const std::string& start, const std::string& end) {
  if (!is_stamp(start) || !is_stamp(end)) return std::nullopt;
  const long long seconds = stamp_seconds(end) - stamp_seconds(start);
  if (seconds < 0) return std::nullopt;
  return seconds;
}

std::string reply_form(const std::string& received) {
  const std::string reply = trimmed(received);
  if (is_plain(reply)) return "plain";
  return reply.find('{') == std::string::npos ? "neither" : "signed";
}

std::string reply_data(const std::string& received) {
  const std::string reply = trimmed(received);
  if (is_plain(reply)) return reply;
  const size_t brace = reply.find('{');
  return brace == std::string::npos ? reply : reply.substr(brace);
}

bool reply_verifies(const std::string& received, const std::string& key) {
  const std::string reply = trimmed(received);
  if (is_plain(reply)) return true;
  const size_t brace = reply.find('{');
  if (brace == std::string::npos) return false;
  const std::string signature = brace == 0 ? reply.substr(1) : reply.substr(1, brace - 1);
  Md5State state;
  md5Init(&state);
  md5Update(&state, reinterpret_cast<const uint8_t*>(reply.data() + brace), reply.size() - brace);
  md5Update(&state, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  md5Finalize(&state);
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string checksum;
  for (uint8_t byte : state.digest) {
    checksum.push_back(HEX[byte >> 4]);
    checksum.push_back(HEX[byte & 0x0f]);
  }
  std::memset(&state, 0, sizeof state);  // its block held key bytes
  return signature == checksum;
}

std::string read_history(const std::string& directory,
                         const std::function<void(const Transaction&)>& sink,
                         const std::function<void(const std::string&)>& skip) {
  std::vector<std::string> names;
  if (std::string problem = list_log_files(directory, names); !problem.empty()) return problem;
  if (names.empty()) skip("no log files (QOV-POS-LOG-YYYY-MM-DD-HHH.txt) in " + directory);
  TransactionBuilder builder(sink);
  std::string file;
  const std::function<void(Record&)> to_builder = [&](Record& r) { builder.record(r, file); };
  RecordReader reader(to_builder);
  for (const std::string& name : names) {
    file = name;
    if (std::string problem = read_file(directory + "/" + name, reader, skip); !problem.empty())
      return problem;
  }
  builder.finish();
  return "";
}

}  // namespace qov_cli
