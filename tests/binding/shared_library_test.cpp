// Loads the shipped shared library as a host does and calls it through the public header.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "qov_pos_sdk.h"

namespace {

class SharedLibrary : public ::testing::Test {
 protected:
  // RTLD_NOW resolves undefined symbols while loading, so a missing dependency fails here and not
  // in a later call. A failed ASSERT here skips the test body, but TearDown still runs, hence its
  // null check.
  void SetUp() override {
    handle = dlopen(QOV_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle != nullptr) dlclose(handle);
  }
  // Fn is a function type taken from the header with decltype, so the call follows the declared
  // signature.
  template <typename Fn>
  Fn* symbol(const char* name) {
    void* address = dlsym(handle, name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<Fn*>(address);
  }
  void* handle = nullptr;
};

TEST_F(SharedLibrary, ReportsNoErrorBeforeAnyCall) {
  auto get_code = symbol<decltype(QOV_GetErrorCode)>("QOV_GetErrorCode");
  auto get_message = symbol<decltype(QOV_GetErrorMessage)>("QOV_GetErrorMessage");
  ASSERT_TRUE(get_code && get_message);
  EXPECT_EQ(get_code(), 0);
  ASSERT_NE(get_message(), nullptr);
  EXPECT_STREQ(get_message(), L"");
}

}  // namespace
