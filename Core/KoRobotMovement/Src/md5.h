#pragma once

#include <cstdint>

// MD5 message digest (RFC 1321), used to check a firmware image after its
// transfer: the device compares our digest text with its own.
//
// Every function takes its own context, so that two updates running on two
// threads never share digest state. The short forms without a context work
// on a per-thread context `md5c` for callers that digest one stream at a time.

struct MD5_CTX
{
    uint64_t nBitCount;          // message length so far, in bits
    uint32_t nState[4];          // A, B, C, D
    unsigned char byBuffer[64];  // bytes of the block not yet complete
};

// Length of the digest text with its terminating NUL.
constexpr unsigned int KO_MD5_TEXT_SIZE = 33;

void md5_begin(MD5_CTX* pContext);
void md5_data(MD5_CTX* pContext, const void* pData, unsigned int nLength);
// Completes the digest and writes it as 32 lowercase hexadecimal characters
// and a NUL (33 bytes) into szOut. The context must be begun again before reuse.
void md5_finish(MD5_CTX* pContext, char* szOut);

void md5_begin();
void md5_data(const void* pData, unsigned int nLength);
void md5_finish(char* szOut);
