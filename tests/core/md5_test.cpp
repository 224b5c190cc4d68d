/*
 * Compares the MD5 functions with three independent sources: the published digests, OpenSSL, and a
 * padding routine written here that drives md5Step directly. A digest takes md5Init, then
 * md5Update as often as needed, then md5Finalize, after which the result stands in the state's
 * digest field; md5String and md5File give the same result in one call. The state carries
 * everything between updates, so the way the input is split must not change the digest.
 */
#include "core/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The layout hosts see through the exported functions.
static_assert(offsetof(Md5State, byte_count) == 0, "byte_count first");
static_assert(offsetof(Md5State, abcd) == 8, "abcd after byte_count");
static_assert(offsetof(Md5State, block) == 24, "block after abcd");
static_assert(offsetof(Md5State, digest) == 88, "digest last");
// The fields add up without padding: 8 bytes of count, 16 of chaining words, 64 of block and 16 of
// digest make 104.
static_assert(sizeof(Md5State) == 104, "no hidden fields");

using Bytes = std::vector<uint8_t>;

// Reads exactly 16 bytes from digest. The two-digit format keeps leading zeros, so 0x0a gives "0a"
// and the text is 32 characters long.
std::string hex(const uint8_t* digest) {
  std::string text;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Digests input fed in pieces of the given sizes (the rest, if any, in one last piece).
std::string digest_in_pieces(const Bytes& input, const std::vector<size_t>& pieces) {
  Md5State state;
  md5Init(&state);
  size_t done = 0;
  for (size_t piece : pieces) {
    md5Update(&state, input.data() + done, piece);
    done += piece;
  }
  // With no pieces this feeds the whole input, and with pieces that cover it, zero bytes. The
  // sizes must not add up to more than the input, or the unsigned subtraction wraps.
  md5Update(&state, input.data() + done, input.size() - done);
  md5Finalize(&state);
  return hex(state.digest);
}

std::string digest(const Bytes& input) {
  return digest_in_pieces(input, {});
}

// The pieces add up to exactly total. A piece may be 0, which mixes empty updates in, or up to
// 150, which is enough to span two whole 64-byte blocks in one update.
std::vector<size_t> random_pieces(size_t total, std::mt19937& random) {
  std::vector<size_t> pieces;
  size_t left = total;
  while (left > 0) {
    const size_t piece =
        std::uniform_int_distribution<size_t>(0, std::min<size_t>(left, 150))(random);
    pieces.push_back(piece);
    left -= piece;
  }
  return pieces;
}

std::string openssl_digest(const Bytes& input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), out, &length, EVP_md5(), nullptr), 1);
  EXPECT_EQ(length, 16u);
  return hex(out);
}

struct KnownDigest {
  const char* text;
  const char* digest;
};

// RFC 1321, appendix A.5.
const KnownDigest RFC_SUITE[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcSuiteInOneCallByteByByteAndInRandomSplits) {
  // The fixed seed repeats the same splits on every run, so a failure can be reproduced.
  std::mt19937 random(1321);
  for (const KnownDigest& known : RFC_SUITE) {
    SCOPED_TRACE(known.text);
    const Bytes input = bytes_of(known.text);
    EXPECT_EQ(digest(input), known.digest);
    EXPECT_EQ(digest_in_pieces(input, std::vector<size_t>(input.size(), 1)), known.digest);
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(digest_in_pieces(input, random_pieces(input.size(), random)), known.digest);
    }
    uint8_t result[16];
    md5String(known.text, result);
    EXPECT_EQ(hex(result), known.digest);
  }
}

// The padded message built by hand: message, 0x80, zeros up to 56 mod 64, bit length.
std::string digest_by_hand(const Bytes& message) {
  Bytes padded = message;
  // A 55-byte message grows to 56 here, needs no zeros and fills one block once the 8 length bytes
  // follow. A 56-byte one grows to 57, is filled up to 120 and takes two blocks.
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
  // The length goes in low byte first: 56 bytes are 448 bits, stored as 0xC0, 0x01 and six zeros.
  for (int i = 0; i < 8; ++i) padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  uint32_t abcd[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t block = 0; block < padded.size(); block += 64) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
      const uint8_t* p = &padded[block + 4 * i];
      // The top byte is widened to unsigned before the shift, because as a promoted int a value of
      // 0x80 or more would be shifted into the sign bit.
      words[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    md5Step(abcd, words);
  }
  uint8_t out[16];
  // The words are written out low byte first: out[5] is bits 8 to 15 of abcd[1].
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(abcd[i / 4] >> (8 * (i % 4)));
  return hex(out);
}

TEST(Md5, PaddingAroundTheBlockBoundaries) {
  const uint32_t initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  // 55 and 119 are the longest messages whose padding still fits the block they end in; 56 and 120
  // are the first to need another one.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
    SCOPED_TRACE(length);
    Bytes message(length);
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<uint8_t>(0xA5 ^ i);
    Md5State state;
    md5Init(&state);
    md5Update(&state, message.data(), message.size());
    EXPECT_EQ(state.byte_count, length);
    // A whole block is compressed as soon as it is complete, not at the end.
    EXPECT_EQ(std::memcmp(state.abcd, initial, sizeof initial) != 0, length >= 64);
    // What is left after the whole blocks must wait at the front of the buffer: for 65 bytes that
    // is message[64] alone, for 64 nothing is compared.
    EXPECT_TRUE(
        std::equal(state.block, state.block + length % 64, message.begin() + length / 64 * 64));
    md5Finalize(&state);
    EXPECT_EQ(hex(state.digest), digest_by_hand(message));
    EXPECT_EQ(hex(state.digest), openssl_digest(message));
  }
}

TEST(Md5, InitSetsCountAndChainingWordsOnly) {
  Md5State state;
  // The filler shows which bytes md5Init leaves alone: block and digest must still hold it
  // afterwards.
  std::memset(&state, 0xAA, sizeof state);
  md5Init(&state);
  EXPECT_EQ(state.byte_count, 0u);
  const uint32_t initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  EXPECT_EQ(std::memcmp(state.abcd, initial, sizeof initial), 0);
  EXPECT_EQ(state.block[0], 0xAA);
  EXPECT_EQ(state.digest[15], 0xAA);

  // An empty update changes nothing and may come with no buffer at all.
  md5Update(&state, nullptr, 0);
  md5Finalize(&state);
  uint8_t empty[16];
  md5String("", empty);
  EXPECT_EQ(hex(state.digest), hex(empty));
}

TEST(Md5, RotateLeftTakesTheCountModulo32) {
  struct Case {
    uint32_t x, n, expected;
  };
  // A count of 36 must act as 4, and 32 as 0. Both 0 and 32 matter because shifting a 32-bit value
  // by 32 is undefined in C++, so a plain pair of shifts would not do.
  const Case cases[] = {
      {0x80000001u, 0, 0x80000001u},  {0x80000001u, 1, 0x00000003u},
      {0x12345678u, 4, 0x23456781u},  {0x12345678u, 31, 0x091a2b3cu},
      {0x12345678u, 32, 0x12345678u}, {0x12345678u, 36, 0x23456781u},
  };
  for (const Case& c : cases) EXPECT_EQ(rotateLeft(c.x, c.n), c.expected) << c.n;
}

TEST(Md5, AgreesWithOpenSslOnRandomInputsAndSplits) {
  std::mt19937 random(20240601);
  std::uniform_int_distribution<size_t> length_of(0, 3000);
  std::uniform_int_distribution<int> byte_of(0, 255);
  for (int round = 0; round < 3000; ++round) {
    Bytes input(length_of(random));
    for (uint8_t& b : input) b = static_cast<uint8_t>(byte_of(random));
    const std::string expected = openssl_digest(input);
    // ASSERT stops at the first mismatch, which keeps a broken digest from printing thousands of
    // failures.
    ASSERT_EQ(digest(input), expected) << "length " << input.size();
    ASSERT_EQ(digest_in_pieces(input, random_pieces(input.size(), random)), expected)
        << "length " << input.size();
  }
}

// A temporary stream holding content, positioned at position.
FILE* stream_with(const std::string& content, long position) {
  FILE* file = std::tmpfile();
  if (file == nullptr) return nullptr;
  std::fwrite(content.data(), 1, content.size(), file);
  // Besides choosing the start, the seek is what C requires between writing to a stream and
  // reading from it.
  std::fseek(file, position, SEEK_SET);
  return file;
}

TEST(Md5File, DigestsFromThePositionToTheEndAndLeavesTheStreamOpen) {
  std::string big(5000, '\0');
  // As 7 is odd, any 256 neighbouring bytes all differ, so a skipped or repeated stretch of input
  // would show in the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  struct Case {
    std::string content;
    long position;
  };
  // "abc" from position 3 has nothing left to read and must give the digest of empty input, and
  // "xyzabc" from 3 that of "abc".
  const Case cases[] = {
      {"", 0} /* empty stream */,
      {"abc", 0},
      {"xyzabc", 3},
      {"abc", 3},
      {big, 0},
      {big, 1000},
      {big, 1023},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content.size() << " bytes from " << c.position);
    FILE* file = stream_with(c.content, c.position);
    ASSERT_NE(file, nullptr);
    uint8_t result[16];
    md5File(file, result);
    EXPECT_EQ(hex(result), digest(bytes_of(c.content.substr(static_cast<size_t>(c.position)))));
    EXPECT_EQ(std::ftell(file), static_cast<long>(c.content.size()));  // still open, at the end
    EXPECT_EQ(std::fclose(file), 0);
  }
}

}  // namespace
