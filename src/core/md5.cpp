#include "core/md5.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// RFC 1321's sine table: K[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Per-step rotation amounts.
constexpr uint32_t S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint8_t PADDING[64] = {0x80};

// The step helpers must melt into one function: left out of line, the chaining words travel
// by reference through memory and every step waits on a store and a reload.
#define MD5_INLINE inline __attribute__((always_inline))

constexpr uint32_t rotl(uint32_t x, uint32_t n) {
  return (x << (n & 31u)) | (x >> ((32u - n) & 31u));
}

constexpr int word_index(int i) {
  switch (i / 16) {
    case 0:
      return i;
    case 1:
      return (5 * i + 1) % 16;
    case 2:
      return (3 * i + 5) % 16;
    default:
      return (7 * i) % 16;
  }
}

// One step with everything that depends on i folded at compile time. The round functions
// are the RFC's, arranged so that the word computed by the previous step (b) enters as late
// as possible: the steps form one dependency chain, and its length sets the speed.
//   round 0: (b & c) | (~b & d) == d ^ (b & (c ^ d))
//   round 1: (b & d) | (c & ~d) == (b & d) + (c & ~d), the two terms share no bit
//   round 2: b ^ c ^ d == b ^ (c ^ d)
//   round 3: c ^ (b | ~d), as written
template <int I>
MD5_INLINE void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const uint32_t* m) {
  uint32_t sum = a + K[I] + m[word_index(I)];
  if constexpr (I < 16) {
    sum += d ^ (b & (c ^ d));
  } else if constexpr (I < 32) {
    sum += c & ~d;
    sum += b & d;
  } else if constexpr (I < 48) {
    sum += b ^ (c ^ d);
  } else {
    sum += c ^ (b | ~d);
  }
  a = b + rotl(sum, S[I]);
}

// Four steps, the roles of a, b, c, d turning as the RFC's register shift does.
template <int I>
MD5_INLINE void four_steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* m) {
  step<I>(a, b, c, d, m);
  step<I + 1>(d, a, b, c, m);
  step<I + 2>(c, d, a, b, m);
  step<I + 3>(b, c, d, a, m);
}

template <int... G>
MD5_INLINE void all_steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* m,
                          std::integer_sequence<int, G...>) {
  (four_steps<G * 4>(a, b, c, d, m), ...);
}

MD5_INLINE void compress(uint32_t* abcd, const uint32_t* m) {
  uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
  all_steps(a, b, c, d, m, std::make_integer_sequence<int, 16>{});
  abcd[0] += a;
  abcd[1] += b;
  abcd[2] += c;
  abcd[3] += d;
}

inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Reads 64 bytes as sixteen little-endian words and compresses them.
MD5_INLINE void compress_bytes(uint32_t* abcd, const uint8_t* bytes) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(bytes + 4 * i);
  compress(abcd, m);
}

}  // namespace

extern "C" {

void md5Init(Md5State* state) {
  state->byte_count = 0;
  state->abcd[0] = 0x67452301;
  state->abcd[1] = 0xefcdab89;
  state->abcd[2] = 0x98badcfe;
  state->abcd[3] = 0x10325476;
}

void md5Update(Md5State* state, const uint8_t* input, size_t len) {
  if (len == 0) return;  // input may then be null, which memcpy must not see
  size_t offset = static_cast<size_t>(state->byte_count % 64);
  state->byte_count += len;
  // Top up a partly filled block first.
  if (offset != 0) {
    const size_t take = len < 64 - offset ? len : 64 - offset;
    std::memcpy(state->block + offset, input, take);
    offset += take;
    input += take;
    len -= take;
    if (offset < 64) return;
    compress_bytes(state->abcd, state->block);
  }
  // Whole blocks straight from the caller's buffer.
  for (; len >= 64; input += 64, len -= 64) compress_bytes(state->abcd, input);
  if (len != 0) std::memcpy(state->block, input, len);
}

void md5Finalize(Md5State* state) {
  const size_t offset = static_cast<size_t>(state->byte_count % 64);
  const size_t padding_length = offset < 56 ? 56 - offset : 120 - offset;
  md5Update(state, PADDING, padding_length);
  state->byte_count -= padding_length;

  uint32_t m[16];
  for (int i = 0; i < 14; ++i) m[i] = load_le32(state->block + 4 * i);
  const uint64_t bit_count = state->byte_count * 8;
  m[14] = static_cast<uint32_t>(bit_count);
  m[15] = static_cast<uint32_t>(bit_count >> 32);
  md5Step(state->abcd, m);

  for (int i = 0; i < 4; ++i) store_le32(state->digest + 4 * i, state->abcd[i]);
}

void md5Step(uint32_t* buffer, const uint32_t* input) {
  compress(buffer, input);
}

uint32_t rotateLeft(uint32_t x, uint32_t n) {
  return rotl(x, n);
}

void md5String(const char* input, uint8_t* result) {
  Md5State state;
  md5Init(&state);
  md5Update(&state, reinterpret_cast<const uint8_t*>(input), std::strlen(input));
  md5Finalize(&state);
  std::memcpy(result, state.digest, 16);
}

void md5File(FILE* file, uint8_t* result) {
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(1024));
  Md5State state;
  md5Init(&state);
  if (buffer != nullptr) {
    size_t count;
    while ((count = std::fread(buffer, 1, 1024, file)) > 0) md5Update(&state, buffer, count);
    std::free(buffer);
  }
  md5Finalize(&state);
  std::memcpy(result, state.digest, 16);
}

}  // extern "C"
