// Reply verification on any bytes under keys of any bytes. The input is a mode byte, a key length,
// the key and the reply; in the signing modes the target signs the reply itself, so that correct
// checksums are tried as often as wrong ones.
//
// Whatever verification hands on must follow its rules: at most one call; a non-empty text is
// either the whole trimmed reply, when that is a plain reply, or the data part from the first "{",
// whose checksum under the key is the signature part; an empty text means that signature did not
// hold; no call means the reply was of neither form. A reply handed over (to be cut in place)
// ends the same way as one passed by reference.
#include <cstdint>
#include <string>
#include <utility>

#include "core/fake_connector.h"
#include "fuzz_support.h"

using namespace qov_fuzz;

namespace {

// Trimmed characters the signing modes put around a signed reply.
const std::string PADDING[] = {"", " ", "\r\n", "\t \n"};

// The reply of a signing mode: padding, a first character, the checksum of data (in lower case
// when asked), data, padding.
std::string signed_reply(uint8_t mode, const std::string& body, const std::string& key) {
  const std::string first = body.substr(0, 1);
  const std::string data = body.substr(first.size());
  std::string checksum = qov_sim::checksum(data, key);
  if (mode & 0x08) {
    for (char& c : checksum) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return PADDING[(mode >> 4) & 3] + first + checksum + data + PADDING[(mode >> 6) & 3];
}

// The signature part: from position 1 up to the first brace, or everything after position 0 when
// the brace stands there.
std::string signature_part(const std::string& trimmed, size_t brace) {
  return trimmed.substr(1, brace == 0 ? std::string::npos : brace - 1);
}

// The rules, stated as what may reach handle_verified_response.
void check_rules(const std::string& reply, const std::string& key,
                 const std::vector<std::string>& calls) {
  check(calls.size() <= 1, "verification called back " + std::to_string(calls.size()) + " times");
  const std::string trimmed = reference_trim(reply);
  const size_t brace = trimmed.find('{');
  if (calls.empty()) {
    check(!is_plain_reply(trimmed) && brace == std::string::npos,
          "nothing handed on for " + shown(reply));
    return;
  }
  const std::string& text = calls[0];
  if (text.empty()) {
    check(!is_plain_reply(trimmed) && brace != std::string::npos,
          "an empty text handed on for " + shown(reply));
    const std::string signature = signature_part(trimmed, brace);
    check(signature.empty() || signature != qov_sim::checksum(trimmed.substr(brace), key),
          "a signature that holds was refused: " + shown(reply));
    return;
  }
  if (is_plain_reply(text)) {
    check(text == trimmed, "plain reply " + shown(text) + " is not the trimmed " + shown(reply));
    return;
  }
  check(text[0] == '{' && brace != std::string::npos && trimmed.substr(brace) == text,
        shown(text) + " is not the data part of " + shown(reply));
  const std::string signature = signature_part(trimmed, brace);
  check(!signature.empty() && signature == qov_sim::checksum(text, key),
        "data part " + shown(text) + " passed without its checksum in " + shown(reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  const uint8_t mode = input.byte();
  const std::string key = input.bytes(input.byte());
  const std::string body = input.rest();
  const bool signing = mode & 0x01;
  const std::string reply = signing ? signed_reply(mode, body, key) : body;

  qov_test::FakeConnector connector(key);
  connector.verify_response(reply);
  check_rules(reply, key, connector.verified);

  const std::optional<std::string> expected = expected_verification(reply, key);
  check(connector.verified ==
            (expected ? std::vector<std::string>{*expected} : std::vector<std::string>{}),
        "verification of " + shown(reply) + " differs from its rules");

  // Handing the reply over, to be cut in place, ends the same way.
  qov_test::FakeConnector handed_over(key);
  std::string own = reply;
  handed_over.verify_response(std::move(own));
  check(handed_over.verified == connector.verified,
        "verification of " + shown(reply) + " handed over differs from the one by reference");

  // A reply signed properly is passed on, unless its first character is trimmed away or is the
  // brace itself, or the data part does not start with the brace or ends in trimmed characters.
  const std::string data_part = body.size() > 1 ? body.substr(1) : std::string();
  if (signing && !(mode & 0x08) && !body.empty() && !is_trimmed(body[0]) && body[0] != '{' &&
      !data_part.empty() && data_part[0] == '{' && !is_trimmed(data_part.back())) {
    check(connector.verified == std::vector<std::string>{data_part},
          "a properly signed reply was not passed on: " + shown(reply));
  }
  // Signing agrees with the same checksum.
  check(connector.create_sign_message(body) == "@" + qov_sim::checksum(body, key) + body,
        "the signed request of " + shown(body) + " is not \"@\", checksum, data");
  return 0;
}
