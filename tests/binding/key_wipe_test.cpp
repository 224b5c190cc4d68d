// No memory that the library lets go of still holds the key. This executable replaces the
// global operator new and delete, so every block freed while a key is watched is searched for
// the key's bytes, narrow and wide, just before it goes back to malloc.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "ip/qov_pos_ip.h"
#include "qov_pos_sdk.h"
#include "usb/qov_pos_usb.h"
#include "util/secret.h"

namespace {

// Long enough that every narrow copy lives on the heap, where this test can see it.
constexpr char KEY[] = "a-terminal-key-longer-than-any-inline-string";
constexpr wchar_t WIDE_KEY[] = L"a-terminal-key-longer-than-any-inline-string";
constexpr wchar_t OTHER_WIDE_KEY[] = L"the-second-key-that-replaces-the-first-one";
constexpr char OTHER_KEY[] = "the-second-key-that-replaces-the-first-one";

std::atomic<bool> g_watching{false};
std::atomic<int> g_blocks_with_key{0};

bool holds(const void* block, size_t size, const void* pattern, size_t pattern_size) {
  return memmem(block, size, pattern, pattern_size) != nullptr;
}

// A key counts as found when all but its first few characters are: emptying a string only
// overwrites the first byte.
constexpr size_t SKIPPED = 4;

void inspect(void* block) noexcept {
  if (block == nullptr || !g_watching.load()) return;
  const size_t size = malloc_usable_size(block);
  for (const char* key : {KEY, OTHER_KEY}) {
    if (holds(block, size, key + SKIPPED, strlen(key) - SKIPPED)) ++g_blocks_with_key;
  }
  for (const wchar_t* key : {WIDE_KEY, OTHER_WIDE_KEY}) {
    const size_t length = wcslen(key) - SKIPPED;
    if (holds(block, size, key + SKIPPED, length * sizeof(wchar_t))) ++g_blocks_with_key;
  }
}

// Counts the freed blocks that held a key while body runs.
template <typename Body>
int blocks_freed_with_key(Body body) {
  g_blocks_with_key = 0;
  g_watching = true;
  body();
  g_watching = false;
  return g_blocks_with_key.load();
}

}  // namespace

void* operator new(size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return ::operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  ::operator delete(block);
}
void operator delete(void* block, size_t) noexcept {
  ::operator delete(block);
}
void operator delete[](void* block, size_t) noexcept {
  ::operator delete(block);
}

namespace {

// A copy that the compiler cannot leave out.
template <typename Text>
void copy_and_free(const Text& text) {
  volatile auto copy = std::make_unique<Text>(text);
  (void)copy;
}

TEST(KeyWipe, TheWatchSeesAKeyThatIsFreedAsItWas) {
  EXPECT_GT(blocks_freed_with_key([] { copy_and_free(std::string(KEY)); }), 0);
  EXPECT_GT(blocks_freed_with_key([] { copy_and_free(std::wstring(WIDE_KEY)); }), 0);
}

TEST(KeyWipe, SecretStringWipesOnReplacementAndDestruction) {
  EXPECT_EQ(blocks_freed_with_key([] {
              qov_pos_sdk_util::SecretString secret{std::string(KEY)};
              secret.replace(std::string(OTHER_KEY));
            }),
            0);
}

TEST(KeyWipe, ConnectorsWipeTheirKeyWhenSigningReplacingAndDestroyed) {
  EXPECT_EQ(blocks_freed_with_key([] {
              qov::PosIpAddressConnector ip("127.0.0.1", std::string(KEY));
              ip.create_sign_message("{\"amount\":1}");
              ip.update_key(std::string(OTHER_KEY));
              ip.create_sign_message("{\"amount\":2}");
              qov::PosUsbConnector usb{std::string(KEY)};
              usb.update_key(std::string(OTHER_KEY));
            }),
            0);
}

TEST(KeyWipe, TheBindingWipesEveryCopyOfTheKeyItLetsGo) {
  EXPECT_EQ(blocks_freed_with_key([] {
              ASSERT_EQ(QOV_InitIpConnection(L"127.0.0.1", WIDE_KEY), 0);
              ASSERT_EQ(QOV_UpdateKey(OTHER_WIDE_KEY), 0);
              ASSERT_EQ(QOV_InitIpConnection(L"127.0.0.1", WIDE_KEY), 0);  // replaces the first
              QOV_ReleaseIpConnection();
              ASSERT_EQ(QOV_InitUsbConnection(WIDE_KEY), 0);
              ASSERT_EQ(QOV_UpdateKey(OTHER_WIDE_KEY), 0);
              QOV_ReleaseUsbConnection();
            }),
            0);
}

}  // namespace
