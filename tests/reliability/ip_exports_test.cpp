// The exports only an IP host has (its address, the log directory, a second init or send), called
// with null, empty, 16 Mi-character and non-BMP wide texts and in every wrong order: each call
// gives its result, code and message, and nothing crashes. The cases both transports share are
// in transport_cases.cpp.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <thread>

#include "binding/host.h"
#include "rigs.h"

namespace {

using namespace qov_soak;
using qov_test::wide;
namespace fs = std::filesystem;

const std::wstring ADDRESS = L"127.0.0.1";

// The exports take no handle, so the connection is shared by the whole process. Each case starts
// with fresh() or connect() to drop what the one before it left.
class IpExports : public OneRig<IpRig> {
 protected:
  // No connection and a clear state.
  static void fresh() {
    // Both kinds are released because the key and log directory calls work on either one: a USB
    // connection left over would change what they give.
    QOV_ReleaseIpConnection();
    QOV_ReleaseUsbConnection();
  }

  // A fresh IP connection signed with key.
  static int connect(const wchar_t* key = nullptr) {
    fresh();
    // The string from wide() lives until the end of this statement, so its pointer stays valid
    // throughout the call. Only a null key is replaced by the default; an empty one is passed on.
    return QOV_InitIpConnection(ADDRESS.c_str(), key != nullptr ? key : wide(KEY).c_str());
  }
};

TEST_F(IpExports, WrongOrdersGiveTheirCodes) {
  const std::string no_ip = "The PosIpConnector object is NULL";
  const std::string no_connector = "The PosUsbConnector or PosIpConnector object is NULL";
  TempDir base;
  const std::wstring logs = wide(base.path() + "/logs");
  // Each row holds a name, a call, and the result, error code and message expected after it. In
  // the comma expressions the last call's value is the result; the calls before it only set the
  // state.
  check_cases(
      "ip",
      {
          {"remove the log directory with nothing",
           [] { return fresh(), QOV_RemoveLogDirectoryPath(); }, 0, 0, ""},
          {"update the key before init", [] { return fresh(), QOV_UpdateKey(L"k"); }, -1, -10004,
           no_connector},
          {"update the address before init",
           [] { return fresh(), QOV_UpdateIpAddress(ADDRESS.c_str()); }, -1, -10004, no_ip},
          {"log directory before init",
           [&] { return fresh(), QOV_SetLogDirectoryPath(logs.c_str()); }, -1, -10004,
           no_connector},
          {"wait after a release that dropped an awaited outcome",
           [] {
             // The outcome is still awaited when the release comes. The wait after it is expected
             // to return 0 with no error, not to report a time-out.
             connect();
             QOV_SendDataByIp(L"nobody answers", 20000);
             QOV_ReleaseIpConnection();
             return wait_for_reply("?");
           },
           0, 0, ""},
          {"cancel after release",
           [] { return connect(), QOV_ReleaseIpConnection(), QOV_CancelWaitingPosTerminal(); }, 0,
           0, ""},
          {"USB send on an IP connection",
           [] { return connect(), QOV_SendDataByUsb(L"data", 100); }, -1, -10004,
           "The PosUsbConnector object is NULL"},
          {"init twice, then a transaction",
           [&] {
             // Each connect() releases before it inits, so this checks that a connection made
             // after a release carries a transaction.
             return connect(), connect(),
                    round_trip(transport(), request_with("twice"), "twice", 5000);
           },
           1, 0, ""},
          {"wait twice after one reply",
           [&] {
             return connect(), round_trip(transport(), request_with("two"), "two", 5000),
                    wait_for_reply("?");
           },
           0, 0, ""},
          {"a send while an outcome is awaited is dropped",
           [&] {
             connect();
             qov_sim::Reply late = reply_to("first");
             // Holds the first reply back for 200 ms, so that its outcome is still awaited when
             // the second send comes.
             late.pauses = {std::chrono::milliseconds(200)};
             terminal().queue_reply(late);
             QOV_SendDataByIp(request_with("first").c_str(), 5000);
             // A dropped send returns 0 like an accepted one and is expected to leave no error, so
             // the terminal has to show that the request never arrived.
             const int dropped = QOV_SendDataByIp(request_with("second").c_str(), 5000);
             const int got = wait_for_reply(reply_data("first"));
             terminal().end_round();
             const bool second_sent =
                 terminal().wait_for_request(reply_tag("second"), std::chrono::milliseconds(300));
             // Folds three checks into the one number a row can compare.
             return dropped == 0 && got == 1 && !second_sent ? 1 : -1;
           },
           1, 0, ""},
      });
}

TEST_F(IpExports, TextsOfEveryKindGiveTheirCodes) {
  const std::wstring& huge = very_long_text();
  const std::string huge_narrow(huge.size(), '7');
  const std::string no_key = "Key must be a valid value";
  const std::string no_address = "IP address must be a valid value";
  const std::string bad_directory = "Invalid log directory path";
  TempDir base;
  const std::wstring logs = wide(base.path());
  check_cases(
      "ip",
      {
          {"init with a null address", [] { return fresh(), QOV_InitIpConnection(nullptr, L"k"); },
           -1, -10001, no_address},
          {"init with an empty address", [] { return fresh(), QOV_InitIpConnection(L"", L"k"); },
           -1, -10001, no_address},
          {"init with a 16 Mi address: the send refuses it",
           [&] {
             fresh();
             if (QOV_InitIpConnection(huge.c_str(), L"k") != 0) return -1;
             // Init takes this address; the refusal shows only after the send, which returns 0, as
             // error 7 once the wait is over. The expected length is the 20 characters of "Invalid
             // IP address: " plus the whole address.
             return QOV_SendDataByIp(L"data", 1000) == 0 ? wait_for_reply("?") : -1;
           },
           0, 7, "Invalid IP address: 777", 20 + huge.size()},
          {"init with a non-BMP address: the send refuses it",
           [] {
             fresh();
             // Narrowing keeps the low byte of a character: U+1F4B1 becomes 0xB1, the byte
             // expected at the end of the message.
             QOV_InitIpConnection(L"127.0.0.\U0001F4B1", L"k");
             return QOV_SendDataByIp(L"data", 1000) == 0 ? wait_for_reply("?") : -1;
           },
           0, 7, "Invalid IP address: 127.0.0.\xB1"},
          {"init with a non-BMP key, then a transaction",
           [&] {
             // U+1F511 narrows to 0x11, so the key given to round_trip() is k followed by that
             // byte.
             return connect(L"k\U0001F511"),
                    round_trip(transport(), request_with("k2"), "k2", 5000, "k\x11");
           },
           1, 0, ""},
          {"update with a null key", [] { return connect(), QOV_UpdateKey(nullptr); }, -1, -10001,
           no_key},
          {"update with an empty key", [] { return connect(), QOV_UpdateKey(L""); }, -1, -10001,
           no_key},
          {"update with a 16 Mi key, then a transaction",
           [&] {
             connect();
             QOV_UpdateKey(huge.c_str());
             // The transaction is given the same key in narrow form, one byte for each wide
             // character, in place of the key connect() set.
             return round_trip(transport(), request_with("k4"), "k4", 5000, huge_narrow);
           },
           1, 0, ""},
          {"update with a null address", [] { return connect(), QOV_UpdateIpAddress(nullptr); }, -1,
           -10001, no_address},
          {"update with an empty address", [] { return connect(), QOV_UpdateIpAddress(L""); }, -1,
           -10001, no_address},
          {"update with a 16 Mi address: the send refuses it",
           [&] {
             connect();
             QOV_UpdateIpAddress(huge.c_str());
             return QOV_SendDataByIp(L"data", 1000) == 0 ? wait_for_reply("?") : -1;
           },
           0, 7, "Invalid IP address: 777", 20 + huge.size()},
          {"a null log directory", [] { return connect(), QOV_SetLogDirectoryPath(nullptr); }, -1,
           -10002, bad_directory},
          {"an empty log directory", [] { return connect(), QOV_SetLogDirectoryPath(L""); }, -1,
           -10002, bad_directory},
          {"a 16 Mi log directory",
           [&] { return connect(), QOV_SetLogDirectoryPath(huge.c_str()); }, -1, -10002,
           bad_directory},
          {"a non-BMP log directory",
           [&] {
             connect();
             const int set = QOV_SetLogDirectoryPath((logs + L"/\U0001F4C1").c_str());
             // U+1F4C1 narrows to 0xC1, the name looked for. The set call itself has to make the
             // directory, since nothing else in this case does.
             return set == 0 && fs::is_directory(base.path() + "/\xC1") ? 0 : -1;
           },
           0, 0, ""},
          // Narrowed, the character is a NUL byte, which no path can hold.
          {"a log directory that narrows to a NUL byte",
           [&] { return connect(), QOV_SetLogDirectoryPath((logs + L"/a\U0001F600b").c_str()); },
           -1, -10002, bad_directory},
      });
  // U+1F600 narrows to 0x00, so the last part of the path is a, NUL, b. Code that took it as a C
  // string would stop after the a and make that directory.
  EXPECT_FALSE(fs::exists(base.path() + "/a")) << "no directory made from a cut path";
}

}  // namespace
