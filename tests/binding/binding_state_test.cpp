#include "binding/qov_pos_sdk_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "qov_pos_sdk.h"

namespace binding = qov_pos_sdk_binding;

namespace {

class BindingState : public ::testing::Test {
 protected:
  void SetUp() override { binding::reset_all_states(); }
  void TearDown() override { binding::reset_all_states(); }
};

TEST_F(BindingState, StartsWithNoErrorAndAnEmptyMessage) {
  EXPECT_EQ(QOV_GetErrorCode(), 0);
  ASSERT_NE(QOV_GetErrorMessage(), nullptr);
  EXPECT_STREQ(QOV_GetErrorMessage(), L"");
}

TEST_F(BindingState, RejectedTextsKeepTheStoredOnes) {
  struct Case {
    int32_t (*setter)(const wchar_t*);
    std::wstring (*getter)();
    const wchar_t* message;
  } cases[] = {
      {binding::set_key, binding::key_text, L"Key must be a valid value"},
      {binding::set_ip_address, binding::ip_address_text, L"IP address must be a valid value"},
  };
  for (const auto& c : cases) {
    // A good text is stored first, so the getter can tell a value that was kept from one the
    // rejected call cleared.
    ASSERT_EQ(c.setter(L"first"), 0);
    for (const wchar_t* bad : {static_cast<const wchar_t*>(nullptr), L""}) {
      EXPECT_EQ(c.setter(bad), -1);
      EXPECT_EQ(QOV_GetErrorCode(), binding::INVALID_VALUE);
      EXPECT_STREQ(QOV_GetErrorMessage(), c.message);
      EXPECT_EQ(c.getter(), L"first");
    }
  }
}

TEST_F(BindingState, TheLaterFailureReplacesTheEarlier) {
  binding::save_error_code(4, "first");
  binding::save_error_code(-10002, "second");
  EXPECT_EQ(QOV_GetErrorCode(), -10002);
  EXPECT_STREQ(QOV_GetErrorMessage(), L"second");
}

TEST_F(BindingState, HighBytesComeBackSignExtended) {
  binding::save_error_code(1, "caf\xE9\xFF");
  // wchar_t is unsigned on ARM: the same bits, read there as large positive values.
  const wchar_t expected[] = {L'c', L'a', L'f', static_cast<wchar_t>(-23), static_cast<wchar_t>(-1),
                              0};
  EXPECT_STREQ(QOV_GetErrorMessage(), expected);
}

TEST_F(BindingState, CopyWcharCopiesOrGivesNull) {
  EXPECT_EQ(binding::copy_wchar(nullptr), nullptr);
  const wchar_t original[] = L"abc";
  auto copy = binding::copy_wchar(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), original);
  EXPECT_STREQ(copy.get(), L"abc");
}

TEST_F(BindingState, ResetAllClearsEverything) {
  binding::set_key(L"k");
  binding::set_ip_address(L"1.2.3.4");
  binding::set_response("reply");
  binding::save_error_code(5, "oops");
  // A value other than the 0 expected below, so that the reset has something to clear.
  binding::g_send_data_status = -1;
  binding::reset_all_states();
  EXPECT_EQ(binding::key_text(), L"");
  EXPECT_EQ(binding::ip_address_text(), L"");
  EXPECT_FALSE(binding::has_log_directory());
  EXPECT_EQ(binding::response_text(), L"");
  EXPECT_EQ(QOV_GetErrorCode(), 0);
  EXPECT_STREQ(QOV_GetErrorMessage(), L"");
  EXPECT_EQ(binding::g_send_data_status.load(), 0);
}

TEST_F(BindingState, ResetResponseKeepsKeyAndAddress) {
  binding::set_key(L"k");
  binding::set_ip_address(L"a");
  binding::set_response("reply");
  binding::reset_response_states();
  EXPECT_EQ(binding::key_text(), L"k");
  EXPECT_EQ(binding::ip_address_text(), L"a");
  EXPECT_EQ(binding::response_text(), L"");
}

// A host thread reads the message while a connector thread keeps replacing and clearing it:
// every text the host got stays readable and whole until its next call.
TEST_F(BindingState, MessageStaysValidWhileAnotherThreadStoresErrors) {
  std::atomic<bool> stop{false};
  std::thread connector([&] {
    for (int i = 0; !stop; ++i) {
      // Odd rounds store one text and even rounds the other, while every seventh round clears the
      // state, so the reader may meet either text or an empty one.
      binding::save_error_code(i, i % 2 ? "Unable to read data." : "Invalid hash.");
      if (i % 7 == 0) binding::reset_response_states();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const wchar_t* message = QOV_GetErrorMessage();
    // The copy reads up to the terminator, so a buffer changed during the read would show up as a
    // text outside the three accepted.
    const std::wstring seen(message);
    EXPECT_TRUE(seen.empty() || seen == L"Unable to read data." || seen == L"Invalid hash.");
    (void)QOV_GetErrorCode();
  }
  // Raised before the join, which would otherwise wait for ever on the connector's loop.
  stop = true;
  connector.join();
}

// The reply handed to the host is the stored one, not a copy, yet a cancel or a later reply on
// another thread leaves it whole until the same thread waits again.
TEST_F(BindingState, HandedReplyOutlivesItsReplacementUntilTheNextWait) {
  binding::set_response(std::string("first\xE9", 6));
  binding::g_send_data_status = -1;  // awaited, with no connector to read
  const wchar_t* handed = QOV_WaitForResponse();
  std::thread([] {
    binding::reset_response_states();
    binding::set_response("second");
  }).join();
  // The other thread has been joined, so the reset and the second reply are certain to have
  // happened before handed is read here.
  EXPECT_EQ(std::wstring(handed), std::wstring(L"first") + static_cast<wchar_t>(-23));
  // Marks a reply as awaited again; the wait that follows ends the guarantee for handed, which
  // must not be read after it.
  binding::g_send_data_status = -1;
  EXPECT_STREQ(QOV_WaitForResponse(), L"second");
}

}  // namespace
