// The exports as a host drives them: the input is a program of init, send, wait, cancel,
// release, key and address updates and log-directory calls, with wide texts and time-outs
// taken from the input, and a second host thread that waits while the first cancels, releases
// or re-initialises. No terminal answers (the process runs in a network namespace of its own and
// no serial device is plugged in): the library must end every call with a designed outcome and
// never crash, hang or leak.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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
    L"127.0.0.1", L"0000:0000:0000:0000:0000:0000:0000:0001", L"::1", L"256.1.1.1", L"", L"x"};

const std::string& log_root() {
  static const std::string root = [] {
    char pattern[] = "/tmp/qov-fuzz-exports-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return root;
}

std::wstring wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// A wait on a second host thread while this one cancels, releases or re-initialises.
void race_a_wait(uint8_t act, const std::wstring& key) {
  std::thread waiter([] { QOV_WaitForResponse(); });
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
      QOV_InitUsbConnection(key.c_str());
      break;
    }
    case 1: {
      const wchar_t* address = ADDRESSES[program.byte() % 6];
      const std::wstring key = program.text();
      QOV_InitIpConnection(address, key.c_str());
      break;
    }
    case 2:
      QOV_ReleaseUsbConnection();
      break;
    case 3:
      QOV_ReleaseIpConnection();
      break;
    case 4: {
      const std::wstring key = program.text();
      QOV_UpdateKey(program.byte() & 1 ? key.c_str() : nullptr);
      break;
    }
    case 5:
      QOV_UpdateIpAddress(ADDRESSES[program.byte() % 6]);
      break;
    case 6:
    case 7: {
      const std::wstring data = program.text();
      const int32_t timeout = program.timeout();
      const wchar_t* text = program.byte() & 1 ? data.c_str() : nullptr;
      if (op % 14 == 6) {
        QOV_SendDataByUsb(text, timeout);
      } else {
        QOV_SendDataByIp(text, timeout);
      }
      break;
    }
    case 8:
      QOV_WaitForResponse();
      break;
    case 9:
      race_a_wait(program.byte(), program.text());
      break;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program program(data, size);
  for (int steps = 0; steps < 24 && !program.done(); ++steps) step(program);
  QOV_ReleaseUsbConnection();
  QOV_ReleaseIpConnection();
  return 0;
}
