// The cases every transport has, written once: each test program instantiates them over its own
// transport. Soak cycles, a host that misuses its threads, a log directory that goes wrong
// mid-transaction, floods and trickles, and the exports' arguments and wrong orders.
#include <climits>
#include <string>

#include "binding/host.h"
#include "rigs.h"
#include "soak_limits.h"

namespace qov_soak {

namespace {

using qov_test::wide;

TEST_P(Soak, InitReleaseCyclesLeaveNothingBehind) {
  rig->unplug();  // where the transport can tell, most sends find no terminal
  // A copy, so the rig's own counts and expected code stay in force and only the two hooks are
  // replaced. ready() returns a problem as text, empty when the terminal can be reached.
  CycleOptions options = rig->cycles;
  options.plug = [this] { return rig->ready(); };
  options.unplug = [this] { rig->unplug(); };
  run_cycles(rig->transport(), options);
}

// The moment of the second thread's act is drawn in microseconds here, because it has to fall
// inside the send itself.
TEST_P(Soak, ReleaseReinitialiseOrCancelFromASecondThreadDuringASend) {
  run_second_thread_during_send(rig->transport(), rig->host_thread_rounds, rig->send_act_within_us,
                                soak_seed());
}

// Here the bound is in milliseconds, since the act should land in a wait that the terminal never
// answers.
TEST_P(Soak, ReleaseOrReinitialiseFromASecondThreadDuringAWait) {
  run_release_during_wait(rig->transport(), rig->host_thread_rounds, rig->wait_act_within_ms,
                          soak_seed());
}

// The terminal holds its reply for 150 ms, which leaves time for the fault to strike while the
// host is still waiting.
TEST_P(Soak, LogDirectoryGoesWrongMidTransaction) {
  run_log_directory_faults(rig->transport(), 150);
}

// FLOOD_BYTES is 64 MiB, or 16 MiB when QOV_SOAK_THREAD_SANITIZER is defined.
TEST_P(Soak, FloodOf64MiBReply) {
  run_flood(rig->transport(), FLOOD_BYTES);
}

// Ten bytes have nine gaps, so the reply takes about 2250 ms. Over USB each 250 ms gap stays below
// the 300 ms read window whose silence would end the reply.
TEST_P(Soak, TrickleOfOneByteEvery250ms) {
  run_trickle(rig->transport());
}

// Every kind of text and time-out, and the wrong orders, that both transports' exports take.
TEST_P(Soak, ExportsGiveTheirCodes) {
  const Transport& transport = rig->transport();
  const std::wstring& huge = very_long_text();
  const std::string no_key = "Key must be a valid value";
  const std::string bad_data = "The data or timeout has invalid value";
  const std::string& none = rig->no_connector;
  const std::wstring key = wide(KEY);
  // Drops both kinds of connection whichever transport is under test, so that no case inherits the
  // connection of the one before it.
  auto fresh = [] {
    QOV_ReleaseIpConnection();
    QOV_ReleaseUsbConnection();
  };
  // Returns init's result, which is what the two cases with an invalid key check.
  auto connect = [&](const wchar_t* with) {
    fresh();
    return transport.init(with);
  };
  // The comma operator discards init's result, so the case sees only what the send returned.
  auto send = [&](const wchar_t* data, int32_t timeout) {
    return connect(key.c_str()), transport.send(data, timeout);
  };
  // with is the key the host is given, signed_with the bytes the terminal signs with; both must
  // describe the same key for the trip to return 1.
  auto trip = [&](const wchar_t* with, const std::wstring& extra, const std::string& tag,
                  int32_t timeout, const std::string& signed_with) {
    return connect(with),
           round_trip(transport, request_with(tag, extra), tag, timeout, signed_with);
  };
  // Each row gives the call's result, then the error code and message expected after it. Calls
  // that return nothing end in ", 0" to supply a result. Judging by the keys the terminal signs
  // with, a wide key counts by the low byte of each character: U+1F600 becomes a single zero byte,
  // written with an explicit length because a plain literal would end at it.
  check_cases(
      transport.name,
      {
          {"wait before init", [&] { return fresh(), wait_for_reply("?"); }, 0, 0, ""},
          {"cancel with nothing", [&] { return fresh(), QOV_CancelWaitingPosTerminal(); }, 0, 0,
           ""},
          {"release during nothing, twice",
           [&] { return fresh(), transport.release(), transport.release(), 0; }, 0, 0, ""},
          {"send before init", [&] { return fresh(), transport.send(L"data", 100); }, -1, -10004,
           none},
          {"send after release",
           [&] { return connect(key.c_str()), transport.release(), transport.send(L"data", 100); },
           -1, -10004, none},
          {"update the key after release",
           [&] { return connect(key.c_str()), transport.release(), QOV_UpdateKey(L"k"); }, -1,
           -10004, "The PosUsbConnector or PosIpConnector object is NULL"},
          {"init with a null key", [&] { return connect(nullptr); }, -1, -10001, no_key},
          {"init with an empty key", [&] { return connect(L""); }, -1, -10001, no_key},
          {"init with a 16 Mi key, then a transaction signed with it",
           [&] { return trip(huge.c_str(), L"", "k1", 5000, std::string(huge.size(), '7')); }, 1, 0,
           ""},
          {"a non-BMP key whose low byte is 0, then a transaction",
           [&] { return trip(L"\U0001F600", L"", "k3", 5000, std::string(1, '\0')); }, 1, 0, ""},
          {"send null data", [&] { return send(nullptr, 100); }, -1, -10001, bad_data},
          {"send empty data", [&] { return send(L"", 100); }, -1, -10001, bad_data},
          {"send with a time-out of 0", [&] { return send(L"d", 0); }, -1, -10001, bad_data},
          {"send with a time-out of -1", [&] { return send(L"d", -1); }, -1, -10001, bad_data},
          {"send with a time-out of INT32_MIN", [&] { return send(L"d", INT32_MIN); }, -1, -10001,
           bad_data},
          {"send 16 Mi of data, then the reply",
           [&] { return trip(key.c_str(), huge, "d1", 5000, KEY); }, 1, 0, ""},
          {"send non-BMP data, then the reply",
           [&] { return trip(key.c_str(), L"\U0001F4B3\U0010FFFF", "d2", 5000, KEY); }, 1, 0, ""},
          {"send with a time-out of INT32_MAX, then the reply",
           [&] { return trip(key.c_str(), L"", "t1", INT32_MAX, KEY); }, 1, 0, ""},
          {"a time-out of INT32_MAX that nobody answers ends with a cancel",
           [&] {
             // INT32_MAX milliseconds is nearly 25 days, so only the cancel can end this wait in
             // practice. The expected 0 is wait_for_reply()'s result for an empty reply.
             return connect(key.c_str()), cancel_a_maximal_wait(transport, rig->cancel_after_ms);
           },
           0, 0, ""},
      });
}

}  // namespace

}  // namespace qov_soak
