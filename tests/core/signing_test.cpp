/*
 * Pins both directions of message signing, using qov_sim::checksum as the second opinion on the
 * digest. Outgoing data gets a checksum over the data followed by the key, placed after a leading
 * '@'. An incoming reply is trimmed and then either recognised as plain text, verified as signed
 * data that starts at a brace, or ignored; FakeConnector records what is handed on. The key held
 * by the connector at the moment of the call decides the outcome in both directions.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "core/fake_connector.h"
#include "script.h"

using namespace std::string_literals;
using qov_test::FakeConnector;

namespace {

std::string lower(std::string text) {
  // The cast matters because tolower is undefined for a negative char other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(CreateChecksum, EmptyKeyGivesTheUpperCaseDigest) {
  FakeConnector connector("");
  EXPECT_EQ(connector.create_checksum(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(connector.create_checksum("message digest"), "F96B697D7CB7938D525A2F31AAF161D0");
}

TEST(CreateChecksum, DigestsEveryByteOfDataThenKey) {
  struct Case {
    std::string data, key;
  };
  const Case cases[] = {
      {"", "key"},
      {"{\"amount\":100}", "secret"},
      {"a\0b"s, "key"},   // bytes after a NUL in the data count
      {"data", "k\0y"s},  // and in the key
      {"\0\0"s, "\0"s},   // NULs only
      {"da", "takey"},    // nothing between the two: the same text as "data" + "key"
      {std::string(1000, 'x'), std::string(70, 'k')},
  };
  for (const Case& c : cases) {
    FakeConnector connector(c.key);
    EXPECT_EQ(connector.create_checksum(c.data), qov_sim::checksum(c.data, c.key))
        << c.data.size() << " + " << c.key.size();
  }
  // Both sides digest the same bytes, "datakey", since no separator or length marks where the data
  // ends.
  EXPECT_EQ(FakeConnector("takey").create_checksum("da"),
            FakeConnector("key").create_checksum("data"));
  // These two inequalities hold without the simulator's help: if either text were cut at its NUL,
  // the two sides would be equal.
  EXPECT_NE(FakeConnector("k\0y"s).create_checksum("data"),
            FakeConnector("k").create_checksum("data"));
  EXPECT_NE(FakeConnector("key").create_checksum("a\0b"s),
            FakeConnector("key").create_checksum("a"));
}

TEST(CreateChecksum, AlwaysThirtyTwoUpperCaseHexDigitsWithLeadingZerosKept) {
  std::mt19937 random(33);
  std::uniform_int_distribution<int> byte_of(0, 255);
  int with_leading_zero = 0;
  for (int round = 0; round < 300; ++round) {
    std::string data(static_cast<size_t>(round), '\0');
    for (char& c : data) c = static_cast<char>(byte_of(random));
    // The key is a prefix of the data, 0 to 39 bytes long: round 45 signs 45 bytes with the first
    // 5 as key, and round 0 has both empty.
    FakeConnector connector(data.substr(0, static_cast<size_t>(round % 40)));
    const std::string checksum = connector.create_checksum(data);
    ASSERT_EQ(checksum, qov_sim::checksum(data, connector.get_key()));
    ASSERT_EQ(checksum.find_first_not_of("0123456789ABCDEF"), std::string::npos) << checksum;
    // Even positions hold the high digit of a digest byte, so a '0' there means a byte below 0x10
    // whose leading zero was kept. The final check makes sure that the 4800 bytes produced
    // included such a case.
    for (size_t i = 0; i < 32; i += 2) with_leading_zero += checksum[i] == '0';
  }
  EXPECT_GT(with_leading_zero, 0);
}

TEST(CreateSignMessage, IsAtChecksumThenTheDataUnchanged) {
  FakeConnector connector("key");
  for (const std::string& data : {""s, "x"s, "{\"a\":1}\r\n"s, "a\0b"s, std::string(5000, 'z')}) {
    const std::string signed_request = connector.create_sign_message(data);
    // The 33 extra characters are the '@' and the 32 checksum digits, so the data starts at index
    // 33.
    ASSERT_EQ(signed_request.size(), data.size() + 33);
    EXPECT_EQ(signed_request[0], '@');
    EXPECT_EQ(signed_request.substr(1, 32), qov_sim::checksum(data, "key"));
    EXPECT_EQ(signed_request.substr(33), data);
  }
}

TEST(IsValidSignature, OnlyTheExactUpperCaseChecksumOfANonEmptyMessage) {
  const std::string key = "secret";
  const std::string message = "{\"result\":\"approved\"}";
  const std::string good = qov_sim::checksum(message, key);
  std::string last_changed = good;
  // Choosing '1' when the digit is '0', and '0' otherwise, guarantees a change while the text
  // stays a well-formed upper-case checksum.
  last_changed[31] = last_changed[31] == '0' ? '1' : '0';
  std::string first_changed = good;
  first_changed[0] = first_changed[0] == '0' ? '1' : '0';
  struct Case {
    std::string signature, message;
    bool valid;
  };
  // Apart from the first, each row must be refused. The empty message is refused even with its
  // correct checksum, so that result comes from a rule of its own and not from a mismatch.
  const Case cases[] = {
      {good, message, true},
      {lower(good), message, false},
      {good + " ", message, false},
      {" " + good, message, false},
      {good.substr(0, 31), message, false},
      {last_changed, message, false},
      {first_changed, message, false},
      {qov_sim::checksum(message, "other"), message, false},
      {good, message + " ", false},
      {"", message, false},
      {qov_sim::checksum("", key), "", false},  // an empty message never verifies
      {"", "", false},
  };
  FakeConnector connector(key);
  for (const Case& c : cases) {
    EXPECT_EQ(connector.is_valid_signature(c.signature, c.message), c.valid)
        << "'" << c.signature << "' over '" << c.message << "'";
  }
}

// The s suffix keeps all 12 bytes; without it the key would end at the NUL as "K3y".
const std::string KEY = "K3y\0with NUL"s;
// The inner braces check that the data is taken from the first brace in the reply and not from a
// later one.
const std::string DATA = "{\"id\":7,\"text\":\"a{b}\"}";

// A signed reply as the terminal lays it out, with first as its first character.
std::string signed_reply(const std::string& data, char first = '@',
                         const std::string& covered = std::string()) {
  // An empty covered stands for data itself, so a checksum over empty text cannot be asked for
  // through this helper.
  return first + qov_sim::checksum(covered.empty() ? data : covered, KEY) + data;
}

struct ReplyCase {
  const char* name;
  std::string reply;
  // An empty list means the handler was not called at all, which differs from a list holding one
  // empty string.
  std::vector<std::string> handed_on;  // what handle_verified_response receives, in order
};

// White space is trimmed before the checksum is compared. That is why a line feed sent after the
// data does no harm, while one included in the checksum makes it fail: the trimmed text no longer
// matches what was signed.
std::vector<ReplyCase> reply_cases() {
  const std::vector<std::string> nothing;
  // A reply that contains a brace but does not verify is still handed on, as one empty text.
  // Without a brace, an unrecognised reply leads to no call: "<?xm" gives nothing, "<?xm{}" gives
  // the empty text.
  const std::vector<std::string> failed{""};
  // The braces inside must not turn this into signed data; the "<?xml" prefix decides first and
  // the text goes on whole.
  const std::string xml = "<?xml version=\"1.0\"?><r a=\"{\">{}</r>";
  const std::string nul_data = "{\"a\":\"\0\"}"s;
  return {
      {"ok", "OK", {"OK"}},
      {"ok with blanks", "  OK  ", {"OK"}},
      {"ok with tabs", "\tOK\t", {"OK"}},
      {"ok with line ends", "\r\n\nOK\n\r", {"OK"}},
      {"ok with all four", " \t\r\nOK\n\r\t ", {"OK"}},
      {"lower-case ok", "ok", nothing},
      {"ok twice", "OK OK", nothing},
      {"ok then NUL", "OK\0"s, nothing},
      {"NUL then ok", "\0OK"s, nothing},
      {"ok then vertical tab", "OK\v", nothing},
      {"ok then brace", "OK{", failed},
      {"connected", "TTM:CONNECTED", {"TTM:CONNECTED"}},
      {"connected crlf", "TTM:CONNECTED\r\n", {"TTM:CONNECTED"}},
      {"connected blanks", " \tTTM:CONNECTED \n", {"TTM:CONNECTED"}},
      {"disconnect", "TTM:DISCONNECT", {"TTM:DISCONNECT"}},
      {"disconnect blanks", "\n TTM:DISCONNECT\r\n", {"TTM:DISCONNECT"}},
      {"lower-case connected", "ttm:connected", nothing},
      {"connected with tail", "TTM:CONNECTED!", nothing},
      {"xml", xml, {xml}},
      {"xml with blanks", "\r\n " + xml + " \r\n", {xml}},
      {"xml prefix alone", "<?xml", {"<?xml"}},
      {"xml prefix cut short", "<?xm", nothing},
      {"xml prefix cut short with brace", "<?xm{}", failed},
      {"upper-case xml", "<?XML{}", failed},
      {"signed", signed_reply(DATA), {DATA}},
      {"signed with blanks", " \r\n" + signed_reply(DATA) + "\r\n\t ", {DATA}},
      {"signed, first char #", signed_reply(DATA, '#'), {DATA}},
      {"signed, first char Z", signed_reply(DATA, 'Z'), {DATA}},
      {"signed, first char NUL", signed_reply(DATA, '\0'), {DATA}},
      {"signed, NUL in data", signed_reply(nul_data), {nul_data}},
      {"signed, line feed sent after the data", signed_reply(DATA) + "\n", {DATA}},
      {"signed, line feed inside the coverage", signed_reply(DATA + "\n", '@', DATA + "\n"),
       failed},
      {"signed, lower-case checksum", "@" + lower(qov_sim::checksum(DATA, KEY)) + DATA, failed},
      {"signed, character before the brace", "@" + qov_sim::checksum(DATA, KEY) + "x" + DATA,
       failed},
      {"signed, other key", "@" + qov_sim::checksum(DATA, "other") + DATA, failed},
      {"signed, data altered", "@" + qov_sim::checksum(DATA, KEY) + DATA + "}", failed},
      {"signed, checksum without first char", qov_sim::checksum(DATA, KEY) + DATA, failed},
      {"brace alone", "{", failed},
      {"at and brace", "@{", failed},
      {"data without signature", DATA, failed},
      {"blank then brace", " {", failed},
      {"no brace", "@" + qov_sim::checksum(DATA, KEY), nothing},
      {"empty", "", nothing},
      {"white space only", " \n\n  \r\t", nothing},
  };
}

TEST(VerifyResponse, PlainSignedAndNeitherAsATable) {
  for (const ReplyCase& c : reply_cases()) {
    // Each call gets a fresh connector, so the records hold one reply only, and passing it by
    // reference or as an rvalue must give the same result.
    FakeConnector by_reference(KEY);
    by_reference.verify_response(c.reply);
    EXPECT_EQ(by_reference.verified, c.handed_on) << c.name;
    FakeConnector by_value(KEY);
    std::string reply = c.reply;
    by_value.verify_response(std::move(reply));
    EXPECT_EQ(by_value.verified, c.handed_on) << c.name << ", handed over";
  }
}

TEST(VerifyResponse, HandsOnTheRepliesOwnBytesWherePossible) {
  FakeConnector connector(KEY);
  const std::string plain = "OK";
  connector.verify_response(plain);  // nothing to trim: the text itself goes on
  EXPECT_EQ(connector.verified_at.back(), &plain);

  // The text is far too long to be stored inside the string object, so its heap address identifies
  // the buffer. The blank and the 33 signature characters in front have to be removed within that
  // buffer for the address to match.
  std::string reply = " " + signed_reply(std::string(100000, '{')) + "\r\n";
  const char* const bytes = reply.data();
  connector.verify_response(std::move(reply));  // cut in place, not copied
  EXPECT_EQ(connector.verified.back(), std::string(100000, '{'));
  EXPECT_EQ(connector.verified_bytes_at.back(), bytes);
}

TEST(VerifyResponse, IgnoresTheSigningSwitch) {
  FakeConnector connector(KEY);
  connector.set_checksum_enabled(false);
  connector.verify_response(signed_reply(DATA));
  // With signing switched off a bad checksum still fails, which is seen as the empty text after
  // DATA.
  connector.verify_response("@" + lower(qov_sim::checksum(DATA, KEY)) + DATA);
  EXPECT_EQ(connector.verified, (std::vector<std::string>{DATA, ""}));
}

TEST(VerifyResponse, UsesTheKeyHeldAtTheTimeOfTheCall) {
  FakeConnector connector("old");
  // The same reply fails under "old" and passes once KEY is set, so no earlier verdict or key may
  // be kept between calls.
  const std::string reply = signed_reply(DATA);  // signed with KEY
  connector.verify_response(reply);
  connector.update_key(KEY);
  connector.verify_response(reply);
  EXPECT_EQ(connector.verified, (std::vector<std::string>{"", DATA}));
}

}  // namespace
