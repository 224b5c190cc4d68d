// history: one line per transaction that a log directory records, for the support desk that
// must tell which sales the terminal answered.
#include <getopt.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "key_reader.h"
#include "log_history.h"
#include "output.h"
#include "text.h"

namespace qov_cli {

// DIR is the one required argument; parse_history refuses none or several, whether they stand
// before or after the separator.
const char* const HISTORY_USAGE =
    "  qov-pos history [--since TIME] [--until TIME] [--key-file FILE] [--json] DIR\n";
const char* const HISTORY_HELP =
    "history   reads the hourly log files in DIR (never writing to them) and prints one line\n"
    "          per transaction, in the order they were written: its start, transport and\n"
    "          address, how long it took (by the log's seconds), its outcome and its request.\n"
    "          Outcomes: reply received, failure (code, message, cause), time-out, cancelled,\n"
    "          reply of neither form, not sent (a job was running), and OUTCOME UNKNOWN: the\n"
    "          request went out and nothing after it was logged, so the sale must be\n"
    "          confirmed or voided.\n"
    "  --since TIME     only transactions that started at TIME or later\n"
    "  --until TIME     only transactions that started at TIME or earlier; TIME is local\n"
    "                   time as the log writes it, YYYY-MM-DD[ HH[:MM[:SS]]]\n"
    "  --key-file FILE  check each signed reply's checksum with the key in FILE\n"
    "  --json           one JSON object per transaction and line; a text that is not UTF-8\n"
    "                   has each stray byte as U+FFFD and its exact bytes in NAME_base64\n";

namespace {

// What the command line asks for. parse_history fills every field except key, which run_history
// reads from key_file afterwards and wipes once the last transaction is printed.
struct HistoryOptions {
  std::string directory;
  std::string since = "0000-00-00 00:00:00";
  // No real time, but as text it sorts at or after every stamp of digits, so without --until
  // nothing is filtered out.
  std::string until = "9999-99-99 99:99:99";
  std::optional<std::string> key_file;
  std::optional<std::string> key;
  bool json = false;
};

// Listed in the order of the rows of HISTORY_OPTIONS, which carry no identifier of their own; a
// new option needs its place in both.
enum HistoryOption { SINCE, UNTIL, KEY_FILE, JSON, HELP };
const std::vector<qov_tool::OptionRule> HISTORY_OPTIONS = {
    {"since", required_argument, 0, "--since needs a TIME"},
    {"until", required_argument, 0, "--until needs a TIME"},
    {"key-file", required_argument, 0, "--key-file needs a FILE"},
    {"json", no_argument, 0, ""},
    {"help", no_argument, 'h', ""}};

// TIME as a full stamp, the fields it leaves out taken from fill; nothing when it is no time.
std::optional<std::string> full_stamp(std::string time, const std::string& fill) {
  // A T between date and time is taken too; the size test comes first because a bare date has no
  // character at index 10.
  if (time.size() > 10 && time[10] == 'T') time[10] = ' ';
  // The lengths of a stamp that ends after its day, hour, minute or second. With the fill of
  // --until, "2024-05-01 13" matches at 13 and gains ":59:59", giving "2024-05-01 13:59:59". The
  // date in fill is never used, since the shortest length already covers it.
  for (size_t length : {10, 13, 16, 19}) {
    if (time.size() == length && is_stamp(time, length)) return time + fill.substr(length);
  }
  return std::nullopt;
}

std::optional<std::string> parse_history(const qov_tool::CommandLine& line,
                                         HistoryOptions& options) {
  std::vector<std::string> positional = line.after_separator;
  for (const qov_tool::Argument& argument : line.arguments) {
    std::optional<std::string> stamp;
    switch (argument.option) {
      case qov_tool::INVALID:
        // For an invalid argument the value is the error text, handed on as it is.
        return argument.value;
      case qov_tool::POSITIONAL:
        positional.push_back(argument.value);
        break;
      case SINCE:
      case UNTIL:
        // A shortened TIME widens the range: --since fills down to the start of the day, hour or
        // minute and --until up to its last second, so the same date given to both selects that
        // whole day.
        stamp = full_stamp(argument.value, argument.option == SINCE ? "0000-00-00 00:00:00"
                                                                    : "9999-99-99 23:59:59");
        if (!stamp) return "--since and --until need a TIME as YYYY-MM-DD[ HH[:MM[:SS]]]";
        (argument.option == SINCE ? options.since : options.until) = *stamp;
        break;
      case KEY_FILE:
        options.key_file = argument.value;
        break;
      case JSON:
        options.json = true;
        break;
    }
  }
  if (positional.size() != 1) return std::string("give exactly one log directory DIR");
  options.directory = positional.front();
  return std::nullopt;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0 when none begins there.
size_t utf8_sequence(const std::string& text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  // The leading bits of the first byte give the length. A continuation byte (10xxxxxx) matches no
  // case and yields 0, so a sequence is never entered in its middle.
  const size_t length = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xE  ? 3
                        : (c >> 3) == 0x1E ? 4
                                           : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // The mask keeps the payload bits of the first byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  // For C3 A9 that leaves 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
  unsigned long point = length == 1 ? c : c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next >> 6) != 0x2) return 0;
    point = (point << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and points beyond Unicode are no UTF-8.
  static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
  // least is indexed by length. C0 80 decodes to 0, below the 0x80 that two bytes must reach, and
  // is refused as overlong.
  if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

bool is_utf8(const std::string& text) {
  for (size_t i = 0, length; i < text.size(); i += length) {
    length = utf8_sequence(text, i);
    if (length == 0) return false;
  }
  return true;
}

// Three bytes become four characters of six bits each, a short last group being padded with '='.
// The single byte 4D gives the group 0x4D0000 and the text "TQ==".
std::string base64(const std::string& bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned long group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(ALPHABET[(group >> 18) & 63]);
    out.push_back(ALPHABET[(group >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? ALPHABET[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? ALPHABET[group & 63] : '=');
  }
  return out;
}

// A text field of outside bytes: as text, and exactly in NAME_base64 when it is not UTF-8.
void put_text(Json& object, const std::string& name, const std::string& bytes) {
  object[name] = bytes;
  // The second field appears only when needed, so its presence tells a reader that the plain one
  // is not exact.
  if (!is_utf8(bytes)) object[name + "_base64"] = base64(bytes);
}

// Bytes for a line of text: printable UTF-8 as it is; a backslash, control characters and bytes
// that are not UTF-8 as \\, \n, \r, \t or \xNN, so that each transaction stays on one line.
std::string escaped(const std::string& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const size_t length = utf8_sequence(bytes, i);
    // Escaping the backslash itself keeps the output unambiguous: a logged line feed prints as \n,
    // a logged backslash followed by n as \\n.
    const char* named = c == '\\'   ? "\\\\"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t"
                                    : nullptr;
    if (named != nullptr) {
      out += named;
    } else if (length > 1 || (length == 1 && c >= 0x20 && c != 0x7F)) {
      out.append(bytes, i, length);
      // The loop's own increment adds the last step past the sequence.
      i += length - 1;
    } else {
      // Reached by control characters and by bytes that begin no sequence, one byte at a time:
      // 0x1B prints as \x1b.
      out.append("\\x").append(1, HEX[c >> 4]).append(1, HEX[c & 15]);
    }
  }
  return out;
}

// Each outcome's name in JSON and its words in the text form, in the order of Outcome.
struct OutcomeWords {
  const char* name;
  const char* text;
};
constexpr OutcomeWords OUTCOME_WORDS[] = {
    {"reply-received", "reply received"},
    {"neither-form", "reply of neither form"},
    {"failure", "failure"},
    {"timeout", "time-out"},
    {"cancelled", "cancelled"},
    {"outcome-unknown", "OUTCOME UNKNOWN"},
    {"not-sent", "not sent: a job was already running"},
    {"no-request", "no request logged"},
};

const OutcomeWords& words(Outcome outcome) {
  // The enumerator is the index, unchecked, so a new Outcome needs its row at the same position in
  // OUTCOME_WORDS.
  return OUTCOME_WORDS[static_cast<size_t>(outcome)];
}

// What a transaction's reply check says: nothing without a key or for a plain reply.
std::optional<bool> verified(const Transaction& t, const HistoryOptions& options) {
  // reply_verifies returns true for a plain reply, which carries no checksum; testing the form
  // first keeps such a reply from being reported as verified.
  if (!options.key || t.received.empty() || reply_form(t.received) != "signed") return std::nullopt;
  return reply_verifies(t.received, *options.key);
}

void print_json(const Transaction& t, const HistoryOptions& options) {
  Json object;
  object["start"] = t.start;
  object["end"] = t.end;
  const auto seconds = seconds_between(t.start, t.end);
  // Null when a stamp is malformed or the end lies before the start, as after the clock was set
  // back; 0 means within the same second.
  object["duration_s"] = seconds ? Json(*seconds) : Json(nullptr);
  object["file"] = t.file;
  object["transport"] = t.transport.empty() ? Json(nullptr) : Json(t.transport);
  put_text(object, "address", t.address);
  object["timeout_ms"] = t.timeout_ms ? Json(*t.timeout_ms) : Json(nullptr);
  put_text(object, "request", t.request);
  object["outcome"] = words(t.outcome).name;
  // Tests the received bytes, not the outcome: a time-out or failure logged after part of a reply
  // still shows that part.
  if (!t.received.empty()) {
    put_text(object, "reply", reply_data(t.received));
    object["form"] = reply_form(t.received);
    // Left out when nothing was checked, so false always means a checksum that did not match.
    if (const auto check = verified(t, options)) object["verified"] = *check;
  }
  if (t.code) {
    object["code"] = *t.code;
    put_text(object, "message", t.message);
    put_text(object, "cause", t.cause);
  }
  object["cut"] = t.cut;
  out() << json_line(object);
}

std::string outcome_text(const Transaction& t, const HistoryOptions& options) {
  const std::string text = words(t.outcome).text;
  switch (t.outcome) {
    case Outcome::REPLY_RECEIVED: {
      const auto check = verified(t, options);
      const char* verdict = !check ? "" : *check ? ", verifies" : ", DOES NOT VERIFY";
      return text + verdict + ": " + escaped(reply_data(t.received));
    }
    case Outcome::NEITHER_FORM:
      return text + ": " + escaped(t.received);
    case Outcome::FAILURE:
      // The code is present here because the log reader sets it together with the FAILURE outcome.
      return text + " " + std::to_string(*t.code) + ": " + escaped(t.message) +
             (t.cause.empty() ? "" : " (cause: " + escaped(t.cause) + ")");
    default:
      return text;
  }
}

void print_text(const Transaction& t, const HistoryOptions& options) {
  const auto seconds = seconds_between(t.start, t.end);
  std::string where = t.transport.empty() ? "-" : t.transport;
  // Address, reply, message, cause and request are bytes from outside and pass through escaped;
  // the other fields are printed directly.
  if (!t.address.empty()) where += " " + escaped(t.address);
  out() << t.start << "  " << where << "  "
        << (seconds ? std::to_string(*seconds) + " s" : std::string("? s")) << "  "
        << outcome_text(t, options) << "  request: " << escaped(t.request)
        << (t.cut ? "  (a line cut short)" : "") << "\n";
}

}  // namespace

int run_history(int argc, char** argv) {
  const qov_tool::CommandLine line = qov_tool::read_command_line(argc, argv, HISTORY_OPTIONS);
  // Comes before parsing, so that --help works without a DIR.
  if (line.has(HELP)) return print_help("history");
  HistoryOptions options;
  // Asks line rather than options for --json, since parsing may stop at an error before it reaches
  // that argument.
  if (const auto error = parse_history(line, options)) return usage_error(*error, line.has(JSON));
  if (options.key_file) {
    std::string problem;
    // The key is read before any log file, so an unusable one ends the command with nothing
    // printed.
    options.key = qov_tool::read_key(options.key_file, problem);
    if (!options.key) return usage_error(problem, options.json);
  }
  const std::string problem = read_history(
      options.directory,
      [&](const Transaction& t) {
        // Stamps have a fixed width with the largest unit first, so comparing them as text
        // compares times. Only the start counts: a transaction that begins within the range and
        // ends after it is shown.
        if (t.start < options.since || t.start > options.until) return;
        if (options.json) {
          print_json(t, options);
        } else {
          print_text(t, options);
        }
      },
      [](const std::string& note) { std::cerr << "qov-pos: " << note << "\n"; });
  if (options.key) qov_tool::wipe(*options.key);
  // Puts the transactions out before a problem is reported on standard error.
  out().flush();
  // An empty problem also covers a directory without log files, which only causes a note. After a
  // read error, the transactions already printed stand, but those the reader still held back are
  // not shown.
  if (problem.empty()) return EXIT_REPLY;
  std::cerr << "qov-pos: " << problem << "\n";
  return EXIT_IO;
}

}  // namespace qov_cli
