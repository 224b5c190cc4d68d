// The exports as a host drives them: the input is a program of init, send, wait, cancel,
// release, key and address updates and log-directory calls, with wide texts and time-outs
// taken from the input, and a second host thread that waits, or sends and waits, while the first
// cancels, releases or re-initialises. Simulated terminals answer on both loopbacks (the process
// runs in a network namespace of its own), each IP send with the reply the program chose for it:
// plain, signed with the key of the last initialisation, a wrong checksum, longer than one
// receive, silence, a hang-up, no call back, or a stranger first. No serial device is plugged in.
// The library must end every call with a designed outcome and never crash, hang or leak.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "ip_terminal.h"
#include "qov_pos_sdk.h"

namespace {

// Reads the input one choice at a time; past its end every choice is 0.
class Program {
 public:
  Program(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }

  // A wide text of up to 24 characters, any 32-bit values, NUL included.
  std::wstring text() {
    const size_t length = byte() % 25;
    std::wstring text;
    for (size_t i = 0; i < length; ++i) {
      const uint32_t high = byte() & 0x80 ? 0x10000u * byte() : 0;
      text.push_back(static_cast<wchar_t>(high | byte()));
    }
    return text;
  }

  // A time-out short enough to keep an input fast, or an invalid one.
  int32_t timeout() {
    const uint8_t choice = byte();
    if (choice < 16) return -static_cast<int32_t>(choice);
    return 1 + choice % 60;
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};

// Loopback only: the address forms of both families, and texts that are no address.
const wchar_t* const ADDRESSES[] = {
    L"127.0.0.1",      L"0000:0000:0000:0000:0000:0000:0000:0001", L"::1", L"256.1.1.1", L"", L"x",
    L"0:0:0:0:0:0:0:1"};
constexpr size_t ADDRESS_COUNT = sizeof ADDRESSES / sizeof ADDRESSES[0];

const std::string& log_root() {
  static const std::string root = qov_fuzz::memory_directory("qov-fuzz-exports");
  return root;
}

// The terminals on 127.0.0.1 and ::1, serving for the whole run.
std::unique_ptr<qov_sim::IpTerminal> g_terminals[2];

// The key of the last initialisation as the library narrows it: the low 8 bits of each
// character, up to the first NUL.
std::string g_key;

std::string narrow(const std::wstring& text) {
  std::string bytes;
  for (const wchar_t c : text) {
    if (c == 0) break;
    bytes.push_back(static_cast<char>(c & 0xff));
  }
  return bytes;
}

// A reply longer than one 3072-byte receive, in three sends.
qov_sim::Reply long_reply() {
  const std::string body(1500, 'x');
  return qov_sim::chunked_reply({"<?xml " + body, body, body}, std::chrono::milliseconds(0));
}

// The reply both terminals give the next request, as choice says.
void choose_reply(uint8_t choice) {
  qov_sim::Reply reply;
  switch (choice % 8) {
    case 0:
      reply = qov_sim::plain_reply("OK");
      break;
    case 1:
      reply = qov_sim::signed_reply("{\"result\":\"approved\"}", g_key);
      break;
    case 2:
      reply = qov_sim::bad_hash_reply("{\"result\":\"approved\"}");
      break;
    case 3:
      reply = long_reply();
      break;
    case 4:
      reply = qov_sim::silent_reply();
      break;
    case 5:
      reply = qov_sim::connect_and_close_reply();
      break;
    case 6:
      reply = qov_sim::no_reply();
      break;
    default:
      reply = qov_sim::plain_reply("OK");
      reply.stray_source = "127.0.0.2";
      break;
  }
  for (const auto& terminal : g_terminals) terminal->set_default_reply(reply);
}

// A reply a wait hands back is empty or one that a terminal sent, whole.
void check_reply(const wchar_t* reply) {
  if (reply == nullptr) qov_fuzz::fail("the wait returned null");
  const std::wstring text(reply);
  const std::wstring body(1500, L'x');
  const bool known = text.empty() || text == L"OK" || text == L"{\"result\":\"approved\"}" ||
                     text == L"<?xml " + body + body + body;
  if (!known) qov_fuzz::fail("the wait returned a reply no terminal sent: " + narrow(text));
}

// After a release or a cancel on this thread alone: no code, no message, and a wait returns the
// empty text.
void check_nothing_awaited(const char* after) {
  const wchar_t* message = QOV_GetErrorMessage();
  if (QOV_GetErrorCode() != 0 || message == nullptr || message[0] != L'\0') {
    qov_fuzz::fail(std::string("an error is left after ") + after);
  }
  const wchar_t* reply = QOV_WaitForResponse();
  if (reply == nullptr || reply[0] != L'\0') qov_fuzz::fail(std::string("a reply after ") + after);
}

void start_terminals() {
  const char* addresses[] = {"127.0.0.1", "::1"};
  for (size_t i = 0; i < 2; ++i) {
    qov_sim::Options options;
    options.address = addresses[i];
    options.inspect_requests = false;
    // Short budgets: a reply the host no longer waits for must not linger into the next input.
    options.retry_budget = std::chrono::milliseconds(100);
    options.read_budget = std::chrono::milliseconds(200);
    g_terminals[i] = std::make_unique<qov_sim::IpTerminal>(options);
    const std::string failed = g_terminals[i]->start();
    if (!failed.empty()) qov_fuzz::fail("terminal on " + options.address + ": " + failed);
  }
}

std::wstring wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// A wait on a second host thread, after a send of its own when act says so, while this one
// cancels, releases or re-initialises.
void race_a_wait(uint8_t act, const std::wstring& key) {
  std::thread waiter([act] {
    if (act & 4) QOV_SendDataByIp(L"{}", 1 + act % 60);
    QOV_WaitForResponse();
  });
  switch (act % 4) {
    case 0:
      QOV_CancelWaitingPosTerminal();
      break;
    case 1:
      QOV_ReleaseIpConnection();
      break;
    case 2:
      QOV_ReleaseUsbConnection();
      break;
    default:
      QOV_InitIpConnection(ADDRESSES[0], key.c_str());
      break;
  }
  waiter.join();
}

void step(Program& program) {
  const uint8_t op = program.byte();
  switch (op % 14) {
    case 0: {
      const std::wstring key = program.text();
      if (QOV_InitUsbConnection(key.c_str()) == 0) g_key = narrow(key);
      break;
    }
    case 1: {
      const wchar_t* address = ADDRESSES[program.byte() % ADDRESS_COUNT];
      const std::wstring key = program.text();
      if (QOV_InitIpConnection(address, key.c_str()) == 0) g_key = narrow(key);
      break;
    }
    case 2:
      QOV_ReleaseUsbConnection();
      check_nothing_awaited("a release");
      break;
    case 3:
      QOV_ReleaseIpConnection();
      check_nothing_awaited("a release");
      break;
    case 4: {
      const std::wstring key = program.text();
      if (QOV_UpdateKey(program.byte() & 1 ? key.c_str() : nullptr) == 0) g_key = narrow(key);
      break;
    }
    case 5:
      QOV_UpdateIpAddress(ADDRESSES[program.byte() % ADDRESS_COUNT]);
      break;
    case 6:
    case 7: {
      const std::wstring data = program.text();
      const int32_t timeout = program.timeout();
      const wchar_t* text = program.byte() & 1 ? data.c_str() : nullptr;
      if (op % 14 == 6) {
        QOV_SendDataByUsb(text, timeout);
      } else {
        choose_reply(program.byte());
        QOV_SendDataByIp(text, timeout);
      }
      break;
    }
    case 8:
      check_reply(QOV_WaitForResponse());
      break;
    case 9: {
      const uint8_t act = program.byte();  // before the key, whatever the compiler's order
      race_a_wait(act, program.text());
      break;
    }
    case 10: {
      // Below a directory of this run only: the name's bytes are kept to letters.
      std::string name;
      for (const wchar_t c : program.text()) name.push_back(static_cast<char>('a' + (c & 15)));
      QOV_SetLogDirectoryPath(wide(log_root() + "/" + name).c_str());
      break;
    }
    case 11:
      QOV_RemoveLogDirectoryPath();
      break;
    case 12:
      QOV_CancelWaitingPosTerminal();
      check_nothing_awaited("a cancel");
      break;
    default: {
      const wchar_t* message = QOV_GetErrorMessage();
      if (message == nullptr) std::abort();
      QOV_GetErrorCode();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_terminals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program program(data, size);
  for (int steps = 0; steps < 24 && !program.done(); ++steps) step(program);
  QOV_ReleaseUsbConnection();
  QOV_ReleaseIpConnection();
  return 0;
}
