/*
 * Keeps unread stream bytes in one buffer whose live part starts at m_nStart. Feed appends to it,
 * and Next reads from m_nStart and moves it on through _Consume, which empties the buffer once
 * every byte is read. Next scans for the head marker, waits for a whole header and then a whole
 * frame, and hands exactly that span to KoSimFrame::Decode.
 */
#include "KoSimFrameDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

CKoSimFrameDecoder::CKoSimFrameDecoder(uint32_t nMaxPayload)
    : m_nMaxPayload(nMaxPayload)
{
}

bool CKoSimFrameDecoder::Feed(const uint8_t* pBytes, size_t nSize)
{
    // An empty or null input adds nothing and counts as success.
    if (pBytes == nullptr || nSize == 0)
        return true;
    try
    {
        // Drop what was consumed before growing, so a long session does not
        // keep its whole history.
        if (m_nStart > 0 && m_nStart >= m_byBuffer.size() / 2)
        {
            // Compacting only once half the buffer is read keeps the copying amortized: with 100
            // bytes held and 60 read, those 60 go and m_nStart returns to 0.
            m_byBuffer.erase(m_byBuffer.begin(), m_byBuffer.begin() + static_cast<std::ptrdiff_t>(m_nStart));
            m_nStart = 0;
        }
        m_byBuffer.insert(m_byBuffer.end(), pBytes, pBytes + nSize);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

void CKoSimFrameDecoder::_Consume(size_t nCount)
{
    m_nStart += nCount;
    // Clearing outright when everything is read spares Feed an erase in the common case of whole
    // frames.
    if (m_nStart == m_byBuffer.size())
    {
        m_byBuffer.clear();
        m_nStart = 0;
    }
}

EKoSimDecodeResult CKoSimFrameDecoder::Next(SKoSimFrame& sOut)
{
    // Next keeps answering TooLong until Reset, whatever is fed afterwards.
    if (m_bBroken)
        return EKoSimDecodeResult::TooLong;

    const uint8_t* pData = m_byBuffer.data() + m_nStart;
    const size_t nAvail = m_byBuffer.size() - m_nStart;

    // Find the head marker; a partial marker at the very end is kept.
    size_t nPos = 0;
    while (nPos < nAvail)
    {
        // Near the end only the remaining bytes are compared, so a trailing "VR" matches the start
        // of the head, stops the scan and is kept for the next Feed.
        const size_t nCompare = std::min<size_t>(4, nAvail - nPos);
        if (std::memcmp(pData + nPos, KoSimFrame::c_byHead, nCompare) == 0)
            break;
        ++nPos;
    }
    if (nPos > 0)
    {
        m_nSkipped += nPos;
        _Consume(nPos);
        // pData still points at the skipped bytes, so Next starts over from the new m_nStart; that
        // pass finds the marker at 0 or an empty buffer, so it recurses only once.
        return Next(sOut);
    }
    // The length field lies at offset 16, so nothing can be judged before the 20-byte header is
    // complete.
    if (nAvail < KoSimFrame::c_nHeaderSize)
        return EKoSimDecodeResult::NeedMore;

    const uint32_t nLength = KoSimFrame::GetU32(pData + KoSimFrame::c_nLengthOffset);
    if (nLength > m_nMaxPayload)
    {
        m_bBroken = true;
        return EKoSimDecodeResult::TooLong;
    }
    const size_t nTotal = static_cast<size_t>(nLength) + KoSimFrame::c_nOverhead;
    if (nAvail < nTotal)
        return EKoSimDecodeResult::NeedMore;

    const bool bDecoded = KoSimFrame::Decode(pData, nTotal, sOut);
    // The span is consumed even when Decode rejects it, so a frame with a wrong tail is dropped
    // and the stream moves on by its length.
    _Consume(nTotal);
    if (!bDecoded)
    {
        ++m_nBadFrames;
        return EKoSimDecodeResult::BadFrame;
    }
    return EKoSimDecodeResult::Frame;
}

void CKoSimFrameDecoder::Reset()
{
    m_byBuffer.clear();
    m_nStart = 0;
    m_bBroken = false;
    m_nSkipped = 0;
    m_nBadFrames = 0;
}
