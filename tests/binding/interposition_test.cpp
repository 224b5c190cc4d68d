// A host that defines MD5 functions of its own under the library's exported names. They come
// first in the process's global scope, yet the library must keep signing and verifying with
// its own: requests reach the terminal byte for byte and signed replies verify.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "host.h"
#include "support/child_process.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> g_host_md5_calls{0};

// What the host's functions write: never a digest of anything.
void fill_with_pattern(void* area, size_t size) {
  ++g_host_md5_calls;
  std::memset(area, 0xA5, size);
}

}  // namespace

// The host's own functions: other layouts, other results.
extern "C" {
void md5Init(void* state) {
  fill_with_pattern(state, 8);
}
void md5Update(void* state, const void*, size_t) {
  fill_with_pattern(state, 8);
}
void md5Finalize(void* state) {
  fill_with_pattern(state, 8);
}
void md5String(const char*, uint8_t* result) {
  fill_with_pattern(result, 16);
}
}

namespace {

const std::string KEY = "0123456789ABCDEF";
const std::string REQUEST = "{\"amount\":100}";
// "@", MD5 of the request followed by the key in upper-case hexadecimal, and the request.
const std::string SIGNED_REQUEST = "@38FE99825AFDA8C6257D3B93A4D64378" + REQUEST;

TEST(HostWithItsOwnMd5, LibrarySignsAndVerifiesWithItsOwn) {
  uint8_t digest[16];
  md5String("abc", digest);
  ASSERT_EQ(g_host_md5_calls.load(), 1) << "the host's functions are not the ones it calls";
  g_host_md5_calls = 0;

  char pattern[] = "/tmp/qov-interpose-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string script = std::string(pattern) + "/script.txt";
  std::ofstream(script) << "approve {\"result\":\"APPROVED\"}\nbad-hash\n";
  auto terminal = std::make_unique<qov_test::ChildProcess>(
      std::vector<std::string>{QOV_TERMINAL_SIM, "ip", "--script", script}, KEY);
  ASSERT_TRUE(terminal->wait_for("listening", 5s)) << "the terminal did not start";

  ASSERT_EQ(QOV_InitIpConnection(L"127.0.0.1", qov_test::wide(KEY).c_str()), 0);
  ASSERT_EQ(QOV_SendDataByIp(qov_test::wide(REQUEST).c_str(), 5000), 0);
  EXPECT_EQ(qov_test::wait_reply(), "{\"result\":\"APPROVED\"}");
  EXPECT_EQ(qov_test::last_error(), (qov_test::Error{0, ""}));
  const auto line = terminal->wait_for("request", 2s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->substr(line->find(": ") + 2), SIGNED_REQUEST);
  EXPECT_TRUE(terminal->wait_for("signature: valid", 2s));

  // Verification is the library's own too: a wrong checksum is still refused.
  ASSERT_EQ(QOV_SendDataByIp(qov_test::wide(REQUEST).c_str(), 5000), 0);
  EXPECT_EQ(qov_test::wait_reply(), "");
  EXPECT_EQ(qov_test::last_error(), (qov_test::Error{8, "Invalid hash."}));

  QOV_ReleaseIpConnection();
  terminal.reset();
  std::remove(script.c_str());
  rmdir(pattern);
  EXPECT_EQ(g_host_md5_calls.load(), 0) << "the library called the host's MD5 functions";
}

}  // namespace
