#pragma once

#include <cstdint>

#include "KoRobotImageDefine.h"

// Row arithmetic shared by the codecs and the image helpers. Image records
// carry no pitch, and two row lengths meet in them: rows of exactly width x
// channels bytes (images made by callers, BMP pixels, one-channel surfaces)
// and rows rounded up to 4 bytes (JPEG buffers, three- and four-channel
// surfaces). Every copy names its stride and checks it against the buffer.

// The largest image the decoders produce: a small compressed stream must not
// be able to ask for gigabytes of pixels.
const uint64_t KO_IMAGE_MAX_PIXELS = uint64_t(1) << 26;

// Channels of one pixel; 0 for types without a whole number of bytes per
// pixel (8) and for invalid types.
inline uint32_t KoImageChannels(EKoNLImageType eType)
{
    switch (eType)
    {
    case KO_NL_IMAGE_RGB:
    case KO_NL_IMAGE_BGR:
        return 3;
    case KO_NL_IMAGE_CHANNEL3:
    case KO_NL_IMAGE_CHANNEL4:
    case KO_NL_IMAGE_CHANNEL5:
    case KO_NL_IMAGE_CHANNEL6:
    case KO_NL_IMAGE_GRAY:
        return 1;
    case KO_NL_IMAGE_BGRX:
        return 4;
    default:
        return 0;
    }
}

inline uint64_t KoRoundUp4(uint64_t nBytes)
{
    return (nBytes + 3) & ~uint64_t(3);
}

// Whether nHeight rows of nRowBytes, nStride apart, lie inside nBufferSize
// bytes; all in 64 bits.
inline bool KoRowsFit(uint64_t nRowBytes, uint64_t nStride, uint64_t nHeight, uint64_t nBufferSize)
{
    if (nHeight == 0 || nRowBytes == 0 || nStride < nRowBytes)
        return false;
    return (nHeight - 1) * nStride + nRowBytes <= nBufferSize;
}

// The stride of a record's rows, from its buffer size: a buffer of exactly
// nHeight rounded rows or exactly nHeight unrounded rows says which it holds;
// a larger buffer is read with the codec's own row length. False when the
// buffer is too small for the rows.
inline bool KoImageStrideFromSize(uint64_t nBufferSize, uint64_t nHeight, uint64_t nRowBytes, bool bPreferRounded,
                                  uint32_t& nStride)
{
    if (nHeight == 0 || nRowBytes == 0)
        return false;
    const uint64_t nRounded = KoRoundUp4(nRowBytes);
    uint64_t nChosen = 0;
    if (nBufferSize == nRounded * nHeight)
        nChosen = nRounded;
    else if (nBufferSize == nRowBytes * nHeight)
        nChosen = nRowBytes;
    else
        nChosen = bPreferRounded && KoRowsFit(nRowBytes, nRounded, nHeight, nBufferSize) ? nRounded : nRowBytes;
    if (nChosen > UINT32_MAX || !KoRowsFit(nRowBytes, nChosen, nHeight, nBufferSize))
        return false;
    nStride = static_cast<uint32_t>(nChosen);
    return true;
}
