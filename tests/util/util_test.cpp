#include "util/util.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

using namespace qov_pos_sdk_util;
using namespace std::string_literals;

namespace {

struct NarrowCase {
  std::wstring wide;
  std::string narrow;
};

TEST(WcharToString, KeepsLowEightBitsOfEveryCharacter) {
  const NarrowCase cases[] = {
      {L"", ""},
      {L"OK", "OK"},
      {L"\u00E9", "\xE9"},
      {L"\u20AC", "\xAC"},
      {L"\u0141", "\x41"},
      {std::wstring(1, static_cast<wchar_t>(-23)), "\xE9"},  // a sign-extended byte
      {L"a\U0001F600b", "a\x00"s + "b"},                     // U+1F600 keeps 0x00
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wchar_to_string(c.wide.c_str()), c.narrow);
  }
}

TEST(WcharToString, RefusesNull) {
  EXPECT_THROW(wchar_to_string(nullptr), std::logic_error);
}

TEST(AllocMemoryWcharFromString, SignExtendsEveryByteAndTerminates) {
  const std::string narrow = "A\x00\xE9\x7F\x80\xFF"s;
  auto wide = alloc_memory_wchar_from_string(narrow);
  const wchar_t expected[] = {L'A', 0, -23, 0x7F, -128, -1, 0};
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    EXPECT_EQ(wide[i], expected[i]) << "at " << i;
  }
}

TEST(AllocMemoryWcharFromString, EmptyGivesTerminatorOnly) {
  EXPECT_EQ(alloc_memory_wchar_from_string("")[0], L'\0');
}

TEST(Conversions, EveryByteSurvivesNarrowWideNarrow) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(wchar_to_string(alloc_memory_wchar_from_string(all).get()), all);
}

TEST(Platform, IsUnixNotWindows) {
  EXPECT_FALSE(is_windows());
  EXPECT_TRUE(is_unix());
  EXPECT_EQ(file_divider(), "/");
}

void ignore_signal(int) {}

TEST(Sleep, ZeroReturnsAtOnceAndSignalsDoNotShortenIt) {
  const auto start = std::chrono::steady_clock::now();
  qov_pos_sdk_util::sleep(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: nanosleep returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    for (int i = 0; i < 5 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  qov_pos_sdk_util::sleep(1500);
  const auto slept = std::chrono::steady_clock::now() - begin;
  done = true;
  interrupter.join();
  EXPECT_GE(slept, std::chrono::milliseconds(1500));
}

TEST(Timestamps, HaveTheirFixedShapes) {
  EXPECT_EQ(get_file_name_timestamp().size(), 14u);
  EXPECT_EQ(get_file_name_timestamp().back(), 'H');
  EXPECT_EQ(log_timestamp().size(), 19u);
  const std::string name = log_file_name();
  EXPECT_EQ(name.rfind("QOV-POS-LOG-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
  EXPECT_EQ(name.size(), 12u + 14u + 4u);
}

}  // namespace
