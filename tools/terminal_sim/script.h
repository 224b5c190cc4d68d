// What a simulated terminal answers, the same words for the network and the serial line: the
// reply's chunks, the pauses around them, how the answer ends, and which request it is for.
// Also the signing both sides of the protocol share, and the script files of qov-terminal-sim.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qov_sim {

// How an answer ends once its last chunk is out.
enum class Ending {
  close,    // network: close the reply connection; serial: fall quiet
  reset,    // network: end the reply connection with a reset; serial: fall quiet
  hold,     // network: keep the reply connection open until the host closes it; serial: quiet
  hang_up,  // serial: hang the line up (the host's reads fail); network: close
};

// One scripted answer of a terminal.
struct Reply {
  std::string tag;           // when set, only a request containing it gets this answer
  bool connect_back = true;  // false: no answer at all (network: the terminal never calls back)
  std::string stray_source;  // network: first call from this address and wait to be turned away
  std::chrono::milliseconds delay{0};  // before answering (network: before calling back)
  std::vector<std::string> chunks;     // written in order, one write each
  std::chrono::milliseconds gap{0};    // pause between two chunks
  // When set, the pause before each chunk (the first included) in place of gap.
  std::vector<std::chrono::milliseconds> pauses;
  std::chrono::milliseconds pause_before_end{0};  // after the last chunk, before the ending
  Ending ending = Ending::close;
  // Ending::hold: how long at most the line is held (network: less when the host closes it
  // first); 0: the read budget (network) or not at all (serial).
  std::chrono::milliseconds hold{0};
  std::string description;  // the script line it was read from, when it was read from one
  // Called on the serving thread before chunk i is written, and with the chunk count after the
  // last.
  std::function<void(size_t i)> before_chunk;
};

// The upper-case hex MD5 of data followed by key: the checksum both sides of the protocol put
// after "@".
std::string checksum(const std::string& data, const std::string& key);

// Returns "@", checksum(data, key), and data.
std::string sign(const std::string& data, const std::string& key);

// Whether message is "@", the checksum of the rest under key, and the rest; data gets the rest.
bool check_signature(const std::string& message, const std::string& key, std::string& data);

// A reply sent as it is, such as "OK".
Reply plain_reply(const std::string& text);

// A reply signed with key.
Reply signed_reply(const std::string& data, const std::string& key);

// A signed-looking reply whose checksum is wrong for data under any key a test would use.
Reply bad_hash_reply(const std::string& data);

// The chunks in order, gap apart.
Reply chunked_reply(std::vector<std::string> chunks, std::chrono::milliseconds gap);

// text in pieces of piece bytes (the last may be shorter), gap apart; piece 0: in one piece.
Reply pieces_reply(const std::string& text, size_t piece, std::chrono::milliseconds gap);

// Calls back (network) and then says nothing, keeping the connection open.
Reply silent_reply();

// Calls back and hangs up at once (network); says nothing (serial).
Reply connect_and_close_reply();

// Never answers.
Reply no_reply();

// Parses one reply description, "[NAME=VALUE ...] MODE [TEXT]", where MODE is approve, decline,
// ok, xml, plain, bad-hash, silence, close, never, stall, reset, trickle or late and the names are
// delay, chunks, gap, hold, bytes, timeout and after (REPLY_MODES_HELP says what each does).
// Returns the reply, its description the line, or sets error to what was expected.
std::optional<Reply> parse_reply(const std::string& line, const std::string& key,
                                 std::string& error);

// Reads a script file: one reply per line, blank lines and lines starting with '#' skipped.
// A bad line sets error to "FILE:LINE: what was expected" and returns nothing.
std::optional<std::vector<Reply>> read_script(const std::string& path, const std::string& key,
                                              std::string& error);

// The modes, as documented in --help.
extern const char* const REPLY_MODES_HELP;

}  // namespace qov_sim
