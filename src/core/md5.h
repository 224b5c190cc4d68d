// MD5 digest (RFC 1321), exported from the library with plain C names.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qov_pos_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

// The running state of one digest.
typedef struct Md5State {
  uint64_t byte_count;  // message bytes fed so far
  uint32_t abcd[4];     // chaining words A, B, C, D
  uint8_t block[64];    // the block being filled; byte_count % 64 is the next free position
  uint8_t digest[16];   // the result, valid after md5Finalize
} Md5State;

// Starts a digest: byte_count 0 and the initial chaining words.
QOV_EXPORT void md5Init(Md5State* state);

// Feeds len (< 2^32) bytes from input.
QOV_EXPORT void md5Update(Md5State* state, const uint8_t* input, size_t len);

// Pads, compresses the last block and writes state->digest.
QOV_EXPORT void md5Finalize(Md5State* state);

// Compresses one block of sixteen words into the four chaining words in buffer.
QOV_EXPORT void md5Step(uint32_t* buffer, const uint32_t* input);

// Returns x rotated left by n modulo 32 bits.
QOV_EXPORT uint32_t rotateLeft(uint32_t x, uint32_t n);

// Writes into result (16 bytes) the digest of the NUL-terminated input, NUL excluded.
QOV_EXPORT void md5String(const char* input, uint8_t* result);

// Writes into result (16 bytes) the digest of what file yields from its position to its end.
QOV_EXPORT void md5File(FILE* file, uint8_t* result);

#ifdef __cplusplus
}
#endif
