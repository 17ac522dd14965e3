#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KoSimFrame.h"

enum class EKoSimDecodeResult
{
    Frame,     // a whole frame was taken off the stream
    NeedMore,  // no whole frame yet; feed more bytes
    BadFrame,  // a frame was cut by its length but its tail is wrong; dropped
    TooLong,   // the length field exceeds the bound; the stream is unusable
};

// Cuts frames out of a byte stream that may be split anywhere and may carry
// junk. Bytes before a head marker are skipped; a head marker that begins in
// the last bytes seen is kept until the next bytes show whether it is one.
// A length field above the bound leaves the decoder broken, because nothing
// after it can be trusted to start on a frame boundary.
class CKoSimFrameDecoder
{
public:
    explicit CKoSimFrameDecoder(uint32_t nMaxPayload = KoSimFrame::c_nMaxPayload);

    // False when the bytes cannot be stored (out of memory).
    bool Feed(const uint8_t* pBytes, size_t nSize);
    EKoSimDecodeResult Next(SKoSimFrame& sOut);

    void Reset();
    bool IsBroken() const { return m_bBroken; }
    size_t Buffered() const { return m_byBuffer.size() - m_nStart; }
    uint64_t SkippedBytes() const { return m_nSkipped; }
    uint64_t BadFrames() const { return m_nBadFrames; }

private:
    void _Consume(size_t nCount);

    uint32_t m_nMaxPayload;
    std::vector<uint8_t> m_byBuffer;
    size_t m_nStart = 0;
    bool m_bBroken = false;
    uint64_t m_nSkipped = 0;
    uint64_t m_nBadFrames = 0;
};
