#include "script.h"

#include <nettle/md5.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace qov_sim {

const char* const REPLY_MODES_HELP =
    "  approve [DATA]   signed reply; DATA defaults to {\"result\":\"APPROVED\",\"code\":\"00\"}\n"
    "  decline [DATA]   signed reply; DATA defaults to {\"result\":\"DECLINED\",\"code\":\"05\"}\n"
    "  ok               the plain reply OK\n"
    "  xml [DOCUMENT]   a plain XML reply (default <?xml version=\"1.0\"?><status>OK</status>)\n"
    "  plain TEXT       TEXT exactly as given, unsigned\n"
    "  bad-hash [DATA]  a signed-looking reply whose checksum is wrong\n"
    "  silence          connect back (IP) and send nothing, keeping the line open\n"
    "  close            connect back (IP) and hang up at once\n"
    "  never            never answer\n"
    "  stall [DATA]     the signed reply cut half-way through DATA, then the line held open\n"
    "                   for hold=MS (default 5000; IP: less when the host closes first)\n"
    "  reset [DATA]     the signed reply cut half-way through DATA, then a reset (IP;\n"
    "                   serial: the line falls quiet)\n"
    "  trickle [DATA]   the signed reply bytes=N at a time (default 1), gap=MS apart\n"
    "                   (default 100)\n"
    "  late [DATA]      the signed reply after=MS (default 1000) after the host's time-out\n"
    "                   timeout=MS (default 30000, qov-pos send's)\n"
    "  modifiers before the mode: delay=MS (before answering), chunks=N (split the reply\n"
    "  into N pieces), gap=MS (between pieces), hold=MS, bytes=N, timeout=MS, after=MS\n";

namespace {

const char* const DEFAULT_APPROVE = "{\"result\":\"APPROVED\",\"code\":\"00\"}";
const char* const DEFAULT_DECLINE = "{\"result\":\"DECLINED\",\"code\":\"05\"}";
const char* const DEFAULT_XML = "<?xml version=\"1.0\"?><status>OK</status>";
const char* const MODES =
    "approve, decline, ok, xml, plain, bad-hash, silence, close, never, stall, reset, trickle, "
    "late";

// The NAME=VALUE words before the mode; -1: not given.
struct Modifiers {
  long delay = -1, chunks = -1, gap = -1, hold = -1, bytes = -1, timeout = -1, after = -1;

  // The field of name, or nullptr when there is none.
  long* field(const std::string& name) {
    if (name == "delay") return &delay;
    if (name == "chunks") return &chunks;
    if (name == "gap") return &gap;
    if (name == "hold") return &hold;
    if (name == "bytes") return &bytes;
    if (name == "timeout") return &timeout;
    if (name == "after") return &after;
    return nullptr;
  }
};

long given_or(long value, long fallback) {
  return value < 0 ? fallback : value;
}

bool parse_count(const std::string& text, long& out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  out = std::strtol(text.c_str(), &end, 10);
  // The two tests on end reject text without digits and text with a tail, such as "5ms". The upper
  // limit is one hour when the value is in milliseconds.
  return errno == 0 && end != text.c_str() && *end == '\0' && out >= 0 && out <= 3600000;
}

std::vector<std::string> split(const std::string& text, long pieces) {
  // An empty text stays one empty chunk here, where the loop below would produce none.
  if (pieces <= 1 || text.size() < 2) return {text};
  std::vector<std::string> chunks;
  // The size is rounded up, so there are never more than the requested pieces, but there may be
  // fewer. In 4 pieces, 10 bytes give size 3 and chunks of 3, 3, 3 and 1, while 5 bytes give size
  // 2 and only three chunks: 2, 2 and 1.
  const size_t size = (text.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
  for (size_t at = 0; at < text.size(); at += size) chunks.push_back(text.substr(at, size));
  return chunks;
}

// The signed reply of data cut half-way through the data: a start that never verifies.
Reply half_reply(const std::string& data, const std::string& key, Ending ending) {
  const std::string whole = sign(data, key);
  Reply reply = plain_reply(whole.substr(0, whole.size() - data.size() / 2 - data.size() % 2));
  reply.ending = ending;
  return reply;
}

// The modes whose replies misbehave on the way: cut, slow or late.
std::optional<Reply> hostile_reply(const std::string& mode, const std::string& data,
                                   const std::string& key, const Modifiers& given) {
  using std::chrono::milliseconds;
  if (mode == "stall") {
    Reply reply = half_reply(data, key, Ending::hold);
    reply.hold = milliseconds(given_or(given.hold, 5000));
    return reply;
  }
  if (mode == "reset") return half_reply(data, key, Ending::reset);
  if (mode == "trickle") {
    return pieces_reply(sign(data, key),
                        static_cast<size_t>(std::max(1L, given_or(given.bytes, 1))),
                        milliseconds(given_or(given.gap, 100)));
  }
  if (mode == "late") {
    Reply reply = signed_reply(data, key);
    reply.delay = milliseconds(given_or(given.timeout, 30000) + given_or(given.after, 1000));
    return reply;
  }
  return std::nullopt;
}

std::optional<Reply> reply_for(const std::string& mode, const std::string& text,
                               const std::string& key, const Modifiers& given, std::string& error) {
  auto or_default = [&](const char* fallback) { return text.empty() ? fallback : text; };
  if (mode == "approve") return signed_reply(or_default(DEFAULT_APPROVE), key);
  if (mode == "decline") return signed_reply(or_default(DEFAULT_DECLINE), key);
  if (mode == "ok") return plain_reply("OK");
  if (mode == "xml") return plain_reply(or_default(DEFAULT_XML));
  if (mode == "bad-hash") return bad_hash_reply(or_default(DEFAULT_APPROVE));
  if (mode == "silence") return silent_reply();
  if (mode == "close") return connect_and_close_reply();
  if (mode == "never") return no_reply();
  if (auto reply = hostile_reply(mode, or_default(DEFAULT_APPROVE), key, given)) return reply;
  if (mode == "plain") {
    if (text.empty()) {
      error = "expected the TEXT of a plain reply after 'plain'";
      return std::nullopt;
    }
    return plain_reply(text);
  }
  error = std::string("expected a mode (") + MODES + ")";
  error += mode.empty() ? ", found nothing" : ", found '" + mode + "'";
  return std::nullopt;
}

// Reads the NAME=VALUE words from words into given; word is left holding the mode.
bool read_modifiers(std::istringstream& words, std::string& word, Modifiers& given,
                    std::string& error) {
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) return true;
    long* field = given.field(word.substr(0, equals));
    if (field == nullptr) {
      error =
          "expected delay=MS, chunks=N, gap=MS, hold=MS, bytes=N, timeout=MS or after=MS, "
          "found '" +
          word + "'";
      return false;
    }
    if (!parse_count(word.substr(equals + 1), *field)) {
      error = "expected a number of milliseconds or pieces in '" + word + "'";
      return false;
    }
    word.clear();
  }
  return true;
}

}  // namespace

std::string checksum(const std::string& data, const std::string& key) {
  static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  // The terminal's MD5 is another's than the library's, so that a fault in either shows.
  md5_ctx state;
  md5_init(&state);
  md5_update(&state, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  md5_update(&state, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&state, sizeof digest, digest);
  std::string text;
  for (const uint8_t byte : digest) {
    text += HEX_DIGITS[byte >> 4];
    text += HEX_DIGITS[byte & 0x0F];
  }
  return text;
}

std::string sign(const std::string& data, const std::string& key) {
  return "@" + checksum(data, key) + data;
}

bool check_signature(const std::string& message, const std::string& key, std::string& data) {
  // A message rejected here leaves data untouched, while one that fails the comparison below has
  // already set it.
  if (message.size() < 33 || message[0] != '@') return false;
  data = message.substr(33);
  // Signing the data again and comparing whole strings is strict about case: a checksum in
  // lower-case letters does not match.
  return sign(data, key) == message;
}

Reply plain_reply(const std::string& text) {
  Reply reply;
  reply.chunks = {text};
  return reply;
}

Reply signed_reply(const std::string& data, const std::string& key) {
  return plain_reply(sign(data, key));
}

Reply bad_hash_reply(const std::string& data) {
  // Has the layout of a signed message, so a receiver gets past the format and has to compare the
  // checksum to reject it.
  return plain_reply("@" + std::string(32, '0') + data);
}

Reply chunked_reply(std::vector<std::string> chunks, std::chrono::milliseconds gap) {
  Reply reply;
  reply.chunks = std::move(chunks);
  reply.gap = gap;
  return reply;
}

Reply pieces_reply(const std::string& text, size_t piece, std::chrono::milliseconds gap) {
  // With a piece of 0 the loop below would never advance, and an empty text would give no chunk at
  // all.
  if (piece == 0 || text.empty()) return chunked_reply({text}, gap);
  std::vector<std::string> chunks;
  for (size_t at = 0; at < text.size(); at += piece) chunks.push_back(text.substr(at, piece));
  return chunked_reply(std::move(chunks), gap);
}

Reply silent_reply() {
  Reply reply;
  reply.ending = Ending::hold;
  return reply;
}

Reply connect_and_close_reply() {
  // The defaults of Reply already describe this: connect back, write no chunks, close.
  return Reply{};
}

Reply no_reply() {
  Reply reply;
  reply.connect_back = false;
  return reply;
}

std::optional<Reply> parse_reply(const std::string& line, const std::string& key,
                                 std::string& error) {
  std::istringstream words(line);
  std::string word;
  Modifiers given;
  if (!read_modifiers(words, word, given, error)) return std::nullopt;
  std::string text;
  std::getline(words, text);
  const size_t start = text.find_first_not_of(' ');
  text = start == std::string::npos ? "" : text.substr(start);

  std::optional<Reply> reply = reply_for(word, text, key, given, error);
  if (!reply) return std::nullopt;
  reply->delay += std::chrono::milliseconds(given_or(given.delay, 0));
  if (given.gap >= 0) reply->gap = std::chrono::milliseconds(given.gap);
  if (reply->chunks.size() == 1) reply->chunks = split(reply->chunks.front(), given.chunks);
  reply->description = line;
  return reply;
}

std::optional<std::vector<Reply>> read_script(const std::string& path, const std::string& key,
                                              std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot open the script";
    return std::nullopt;
  }
  std::vector<Reply> replies;
  std::string line;
  // Skipped lines are counted too, so the number in an error matches the line in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    // getline leaves the carriage return of a CRLF line ending in place, where it would become
    // part of the reply text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string what;
    std::optional<Reply> reply = parse_reply(line.substr(first), key, what);
    // The first bad line fails the whole script; replies read before it are discarded.
    if (!reply) {
      error = path + ":" + std::to_string(number) + ": " + what;
      return std::nullopt;
    }
    replies.push_back(std::move(*reply));
  }
  if (replies.empty()) {
    error = path + ": expected at least one reply line";
    return std::nullopt;
  }
  return replies;
}

}  // namespace qov_sim
