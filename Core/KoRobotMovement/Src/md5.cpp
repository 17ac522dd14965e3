/*
 * Computes MD5 digests incrementally. md5_begin resets a context, md5_data buffers bytes and runs
 * _Transform on each complete 64-byte block, and md5_finish pads, appends the bit length and
 * writes the digest as lowercase hex. Each context must go begin, data, finish in that order. The
 * short forms forward to a per-thread context, so interleaving two streams through them on one
 * thread would mix their data.
 */
#include "md5.h"

#include <cstring>

namespace
{

// Per-thread context of the short forms: a digest begun on one thread is
// never disturbed by another thread's digest.
thread_local MD5_CTX md5c;

// nBits always comes from c_nShift (4 to 23), so the right shift by 32 - nBits never reaches an
// undefined shift by 32.
inline uint32_t _RotateLeft(uint32_t nValue, unsigned int nBits)
{
    return (nValue << nBits) | (nValue >> (32 - nBits));
}

inline uint32_t _F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t _G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t _H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t _I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step shift amounts and sine-derived constants of RFC 1321, section 3.4.
const unsigned int c_nShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

const uint32_t c_nSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Mixes one 64-byte block into the state. The sixteen words are assembled from bytes little-endian
// by shifts, so the result does not depend on the host's byte order.
void _Transform(uint32_t nState[4], const unsigned char* pBlock)
{
    uint32_t nWord[16];
    for (int i = 0; i < 16; ++i)
    {
        nWord[i] = static_cast<uint32_t>(pBlock[i * 4]) | (static_cast<uint32_t>(pBlock[i * 4 + 1]) << 8) |
                   (static_cast<uint32_t>(pBlock[i * 4 + 2]) << 16) |
                   (static_cast<uint32_t>(pBlock[i * 4 + 3]) << 24);
    }

    uint32_t a = nState[0];
    uint32_t b = nState[1];
    uint32_t c = nState[2];
    uint32_t d = nState[3];
    // Four rounds of 16 steps, each with its own function and word order g; for example, step 17
    // falls in the second round and uses word (5 * 17 + 1) % 16 = 6.
    for (unsigned int i = 0; i < 64; ++i)
    {
        uint32_t f = 0;
        unsigned int g = 0;
        if (i < 16)
        {
            f = _F(b, c, d);
            g = i;
        }
        else if (i < 32)
        {
            f = _G(b, c, d);
            g = (5 * i + 1) % 16;
        }
        else if (i < 48)
        {
            f = _H(b, c, d);
            g = (3 * i + 5) % 16;
        }
        else
        {
            f = _I(b, c, d);
            g = (7 * i) % 16;
        }
        const uint32_t nNext = b + _RotateLeft(a + f + c_nSine[i] + nWord[g], c_nShift[i]);
        // Rotates the registers: the new value enters at b and the old b, c and d move on to c, d
        // and a.
        a = d;
        d = c;
        c = b;
        b = nNext;
    }
    // Adding the block's result to the previous state chains each block to all the blocks before
    // it.
    nState[0] += a;
    nState[1] += b;
    nState[2] += c;
    nState[3] += d;
}

}  // namespace

void md5_begin(MD5_CTX* pContext)
{
    if (pContext == nullptr)
        return;
    pContext->nBitCount = 0;
    pContext->nState[0] = 0x67452301;
    pContext->nState[1] = 0xefcdab89;
    pContext->nState[2] = 0x98badcfe;
    pContext->nState[3] = 0x10325476;
    std::memset(pContext->byBuffer, 0, sizeof(pContext->byBuffer));
}

void md5_data(MD5_CTX* pContext, const void* pData, unsigned int nLength)
{
    if (pContext == nullptr || pData == nullptr || nLength == 0)
        return;
    const unsigned char* pBytes = static_cast<const unsigned char*>(pData);
    // Bytes already waiting in the buffer, from the byte count modulo 64. For example, 10 waiting
    // plus 60 new gives nFill 54: one transform of the filled buffer, then 6 bytes are kept.
    unsigned int nUsed = static_cast<unsigned int>((pContext->nBitCount >> 3) & 63);
    // The count is raised once, up front; the branches below only move bytes, and md5_finish reads
    // this count to find the padding length.
    pContext->nBitCount += static_cast<uint64_t>(nLength) << 3;

    if (nUsed > 0)
    {
        const unsigned int nFill = 64 - nUsed;
        if (nLength < nFill)
        {
            std::memcpy(pContext->byBuffer + nUsed, pBytes, nLength);
            return;
        }
        std::memcpy(pContext->byBuffer + nUsed, pBytes, nFill);
        _Transform(pContext->nState, pContext->byBuffer);
        pBytes += nFill;
        nLength -= nFill;
    }
    while (nLength >= 64)
    {
        _Transform(pContext->nState, pBytes);
        pBytes += 64;
        nLength -= 64;
    }
    // A tail shorter than a block waits in the buffer for the next call or for md5_finish.
    if (nLength > 0)
        std::memcpy(pContext->byBuffer, pBytes, nLength);
}

void md5_finish(MD5_CTX* pContext, char* szOut)
{
    if (pContext == nullptr || szOut == nullptr)
        return;
    // Length in bits, taken before the padding changes the count.
    unsigned char byLength[8];
    // The 64-bit bit count, stored least significant byte first.
    for (int i = 0; i < 8; ++i)
        byLength[i] = static_cast<unsigned char>(pContext->nBitCount >> (8 * i));

    // A 0x80 byte, then zeros up to 56 bytes modulo 64, then the length.
    static const unsigned char c_byPadding[64] = {0x80};
    const unsigned int nUsed = static_cast<unsigned int>((pContext->nBitCount >> 3) & 63);
    // Pads to 56 modulo 64. With 20 bytes used the pad is 36; with 60 used it is 60, which ends 56
    // bytes into the next block. nPad is always 1 to 64, so md5_data never skips it as empty, and
    // with the 8 length bytes the final block is transformed and the buffer is left empty.
    const unsigned int nPad = (nUsed < 56) ? (56 - nUsed) : (120 - nUsed);
    md5_data(pContext, c_byPadding, nPad);
    md5_data(pContext, byLength, 8);

    static const char c_szHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i)
    {
        // Each state word gives four digest bytes, low byte first.
        const unsigned char byDigest = static_cast<unsigned char>(pContext->nState[i / 4] >> (8 * (i % 4)));
        szOut[i * 2] = c_szHex[byDigest >> 4];
        szOut[i * 2 + 1] = c_szHex[byDigest & 0x0f];
    }
    szOut[32] = '\0';
}

void md5_begin()
{
    md5_begin(&md5c);
}

void md5_data(const void* pData, unsigned int nLength)
{
    md5_data(&md5c, pData, nLength);
}

void md5_finish(char* szOut)
{
    md5_finish(&md5c, szOut);
}
