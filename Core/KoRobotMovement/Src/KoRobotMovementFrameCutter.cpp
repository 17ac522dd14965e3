#include "KoRobotMovementFrameCutter.h"

#include <algorithm>
#include <cstring>

#include "KoRobotMovementFrameView.h"
#include "KoRobotMovementInnerUtils.h"

CKoRobotMovementFrameCutter::CKoRobotMovementFrameCutter(IKoRobotMemoryBlockPool* pPool)
    : m_pPool(pPool),
      m_sProtocolInfo(),
      m_nHeaderSize(0),
      m_nHeadWord(0),
      m_pOwnStage(KO_NEW unsigned char[c_nStageSize]),
      m_pStageBlock(nullptr),
      m_bStageShared(pPool != nullptr), // the first read takes a pooled stage
      m_pSpareView(nullptr),
      m_pStage(m_pOwnStage),
      m_nStageBegin(0),
      m_nStageEnd(0),
      m_bAlignInStage(true),
      m_pBlock(nullptr),
      m_pFrame(nullptr),
      m_nFrameHave(0),
      m_nFrameSize(0),
      m_nSkipRemain(0),
      m_nDroppedBytes(0),
      m_nSkippedFrames(0)
{
    SKoProtocolInfo sInfo;
    KoRobotMovementInnerUtils::GetDefaultProtocolInfo(sInfo);
    SetProtocol(sInfo);
}

CKoRobotMovementFrameCutter::~CKoRobotMovementFrameCutter()
{
    Reset();
    KoRefRelease(&m_pSpareView);
    KoRefRelease(&m_pStageBlock);
    m_pStage = nullptr;
    KoArrayDelete(&m_pOwnStage);
}

void CKoRobotMovementFrameCutter::SetPool(IKoRobotMemoryBlockPool* pPool)
{
    Reset();
    // A stage of the old pool goes back to it; the next read takes one of
    // the new pool.
    KoRefRelease(&m_pStageBlock);
    m_bStageShared = false;
    m_pStage = m_pOwnStage;
    m_pPool = pPool;
    // The first read takes a pooled stage.
    m_bStageShared = m_pPool != nullptr;
}

void CKoRobotMovementFrameCutter::_ReplaceStage()
{
    IKoRobotMemoryBlock* pBlock = nullptr;
    unsigned char* pMemory = nullptr;
    unsigned int nSize = 0;
    if (m_pPool != nullptr && m_pPool->QueryMemBuff(c_nStageSize, &pBlock) && pBlock != nullptr)
        pMemory = pBlock->QueryMemory(nSize);
    if (pMemory == nullptr || nSize != c_nStageSize)
    {
        // No block: the own array, where every frame is copied out.
        KoRefRelease(&pBlock);
        pMemory = m_pOwnStage;
    }
    const unsigned int nPending = m_nStageEnd - m_nStageBegin;
    if (pMemory != nullptr && nPending > 0)
        std::memmove(pMemory, m_pStage + m_nStageBegin, nPending);
    m_nStageBegin = 0;
    m_nStageEnd = nPending;
    // The old block lives on in the views that keep it.
    KoRefRelease(&m_pStageBlock);
    m_pStageBlock = pBlock;
    m_pStage = pMemory;
    m_bStageShared = false;
}

bool CKoRobotMovementFrameCutter::_DeliverStaged(unsigned int nFrameSize, const FnKoFrame& fnFrame)
{
    unsigned char* pFrame = m_pStage + m_nStageBegin;
    const unsigned int nOff = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pFrame) % c_nFrameAlign);
    if (nOff != 0 && (!m_bAlignInStage || m_bStageShared || nOff > m_nStageBegin))
        return false;
    // The view comes first: once the frame has moved, the stage no longer
    // holds it where a copy into a block of its own would look for it.
    CKoRobotMovementFrameView* pView = m_pSpareView;
    m_pSpareView = nullptr;
    if (pView == nullptr)
        pView = KO_NEW CKoRobotMovementFrameView();
    if (pView == nullptr)
        return false;
    if (nOff != 0)
    {
        // The bytes just before the frame were cut already; while no
        // receiver keeps any of the stage, nobody reads them any more, and
        // the frame moves back onto the alignment over them. Its old last
        // bytes stay behind in the part that counts as consumed.
        std::memmove(pFrame - nOff, pFrame, nFrameSize);
        pFrame -= nOff;
    }
    pView->Bind(m_pStageBlock, pFrame, nFrameSize);
    _Consume(nFrameSize);
    if (fnFrame)
        fnFrame(pView);
    if (pView->IsOnlyHolder())
    {
        pView->Bind(nullptr, nullptr, 0);
        m_pSpareView = pView;
        return true;
    }
    // Kept: the frame's bytes must stay as they are, so the stage is not
    // written again.
    m_bStageShared = true;
    KoRefRelease(&pView);
    return true;
}

bool CKoRobotMovementFrameCutter::IsValidProtocol(const SKoProtocolInfo& sInfo)
{
    if (sInfo.nLengthSize == 0 || sInfo.nLengthSize > 4)
        return false;
    if (sInfo.nProtocolHeadSize > sizeof(sInfo.byProtocolHead) ||
        sInfo.nProtocolTailSize > sizeof(sInfo.byProtocolTail))
        return false;
    if (sInfo.nLengthOffset > c_nMaxHeaderSize - sInfo.nLengthSize)
        return false;
    return sInfo.nProtocolHeadSize <= sInfo.nLengthOffset + sInfo.nLengthSize;
}

bool CKoRobotMovementFrameCutter::SetProtocol(const SKoProtocolInfo& sInfo)
{
    if (!IsValidProtocol(sInfo))
        return false;
    Reset();
    m_sProtocolInfo = sInfo;
    m_nHeaderSize = sInfo.nLengthOffset + sInfo.nLengthSize;
    std::memcpy(&m_nHeadWord, sInfo.byProtocolHead, sizeof(m_nHeadWord));
    return true;
}

void CKoRobotMovementFrameCutter::Reset()
{
    KoRefRelease(&m_pBlock);
    m_pFrame = nullptr;
    m_nFrameHave = 0;
    m_nFrameSize = 0;
    m_nSkipRemain = 0;
    m_nStageBegin = 0;
    m_nStageEnd = 0;
}

bool CKoRobotMovementFrameCutter::_IsHeadAt(const unsigned char* p) const
{
    const unsigned int nHead = m_sProtocolInfo.nProtocolHeadSize;
    if (nHead == sizeof(m_nHeadWord))
    {
        uint32_t nWord;
        std::memcpy(&nWord, p, sizeof(nWord));
        return nWord == m_nHeadWord;
    }
    if (nHead == 0)
        return true;
    // First and last byte before the whole marker: most positions fail there.
    return p[0] == m_sProtocolInfo.byProtocolHead[0] && p[nHead - 1] == m_sProtocolInfo.byProtocolHead[nHead - 1] &&
           std::memcmp(p, m_sProtocolInfo.byProtocolHead, nHead) == 0;
}

unsigned int CKoRobotMovementFrameCutter::_FindHead(const unsigned char* p, unsigned int nFrom,
                                                    unsigned int nSize) const
{
    const unsigned int nHead = m_sProtocolInfo.nProtocolHeadSize;
    if (nHead == 0)
        return nFrom < nSize ? nFrom : nSize;
    // memchr scans many bytes per step for the marker's first byte; only
    // the places it finds are compared whole.
    const unsigned char byFirst = m_sProtocolInfo.byProtocolHead[0];
    while (nFrom + nHead <= nSize)
    {
        const void* pFound = std::memchr(p + nFrom, byFirst, nSize - nHead + 1 - nFrom);
        if (pFound == nullptr)
            break;
        nFrom = static_cast<unsigned int>(static_cast<const unsigned char*>(pFound) - p);
        if (_IsHeadAt(p + nFrom))
            return nFrom;
        ++nFrom;
    }
    return nSize;
}

void CKoRobotMovementFrameCutter::_Consume(unsigned int nCount)
{
    m_nStageBegin += nCount;
    if (m_nStageBegin == m_nStageEnd)
        m_nStageBegin = m_nStageEnd = 0;
}

void CKoRobotMovementFrameCutter::_FinishFrame(const FnKoFrame& fnFrame)
{
    IKoRobotMemoryBlock* pBlock = m_pBlock;
    m_pBlock = nullptr;
    m_pFrame = nullptr;
    m_nFrameHave = 0;
    m_nFrameSize = 0;
    if (fnFrame)
        fnFrame(pBlock);
    KoRefRelease(&pBlock);
}

bool CKoRobotMovementFrameCutter::_StartFrame(const FnKoFrame& fnFrame)
{
    unsigned int nFrameSize = 0;
    if (!KoRobotMovementInnerUtils::GetProtocolFrameSize(m_sProtocolInfo, m_pStage + m_nStageBegin, m_nHeaderSize,
                                                         nFrameSize))
        return false; // a length that cannot be framed: the stream is lost

    IKoRobotMemoryBlock* pBlock = nullptr;
    unsigned char* pMemory = nullptr;
    unsigned int nBlockSize = 0;
    if (m_pPool != nullptr && m_pPool->QueryMemBuff(nFrameSize, &pBlock) && pBlock != nullptr)
        pMemory = pBlock->QueryMemory(nBlockSize);
    if (pMemory == nullptr || nBlockSize != nFrameSize)
    {
        // No room for this frame: read its bytes into nothing so that the
        // stream stays in step; the frame is lost, the connection is not.
        KoRefRelease(&pBlock);
        m_nSkipRemain = nFrameSize;
        ++m_nSkippedFrames;
        return true;
    }

    m_pBlock = pBlock;
    m_pFrame = pMemory;
    m_nFrameSize = nFrameSize;
    m_nFrameHave = 0;
    const unsigned int nTake = std::min(m_nStageEnd - m_nStageBegin, nFrameSize);
    std::memcpy(m_pFrame, m_pStage + m_nStageBegin, nTake);
    m_nFrameHave = nTake;
    _Consume(nTake);
    if (m_nFrameHave == m_nFrameSize)
        _FinishFrame(fnFrame);
    return true;
}

bool CKoRobotMovementFrameCutter::_CutStaged(const FnKoFrame& fnFrame)
{
    while (m_nStageEnd > m_nStageBegin)
    {
        const unsigned int nStaged = m_nStageEnd - m_nStageBegin;
        if (m_nSkipRemain > 0)
        {
            const unsigned int nTake = std::min(nStaged, m_nSkipRemain);
            m_nSkipRemain -= nTake;
            _Consume(nTake);
            continue;
        }
        if (m_pBlock != nullptr)
        {
            const unsigned int nTake = std::min(nStaged, m_nFrameSize - m_nFrameHave);
            std::memcpy(m_pFrame + m_nFrameHave, m_pStage + m_nStageBegin, nTake);
            m_nFrameHave += nTake;
            _Consume(nTake);
            if (m_nFrameHave == m_nFrameSize)
                _FinishFrame(fnFrame);
            continue;
        }

        const unsigned int nHead = m_sProtocolInfo.nProtocolHeadSize;
        if (nStaged < nHead)
            break;
        const unsigned char* pStart = m_pStage + m_nStageBegin;
        if (!_IsHeadAt(pStart))
        {
            // Resynchronise on the next head marker. A marker may begin in
            // the last nHead - 1 bytes and end in bytes not yet read: those
            // bytes are kept, not dropped with the junk before them.
            unsigned int nPos = _FindHead(pStart, 1, nStaged);
            if (nPos == nStaged)
            {
                nPos = nStaged - (nHead - 1);
                // Keep only a tail that could still grow into the marker.
                while (nPos < nStaged &&
                       std::memcmp(pStart + nPos, m_sProtocolInfo.byProtocolHead, nStaged - nPos) != 0)
                    ++nPos;
            }
            m_nDroppedBytes += nPos;
            _Consume(nPos);
            continue;
        }
        if (nStaged < m_nHeaderSize)
            break;
        if (m_pStageBlock != nullptr)
        {
            unsigned int nFrameSize = 0;
            if (!KoRobotMovementInnerUtils::GetProtocolFrameSize(m_sProtocolInfo, pStart, m_nHeaderSize,
                                                                 nFrameSize))
                return false; // a length that cannot be framed: the stream is lost
            if (nFrameSize <= nStaged && _DeliverStaged(nFrameSize, fnFrame))
                continue;
        }
        if (!_StartFrame(fnFrame))
            return false;
    }

    // Move a partial header or frame start to the front so that the next
    // read has the whole buffer behind it.
    if (m_nStageBegin > 0 && m_nStageEnd > m_nStageBegin)
    {
        if (m_bStageShared)
            _ReplaceStage();
        else
        {
            std::memmove(m_pStage, m_pStage + m_nStageBegin, m_nStageEnd - m_nStageBegin);
            m_nStageEnd -= m_nStageBegin;
            m_nStageBegin = 0;
        }
    }
    return true;
}

int CKoRobotMovementFrameCutter::_ReadAndCut(unsigned int nAvailable, const FnKoRead& fnRead,
                                             const FnKoFrame& fnFrame, unsigned int& nWant)
{
    int nRead;
    if (m_pBlock != nullptr && m_nStageEnd == m_nStageBegin && m_nFrameSize - m_nFrameHave >= c_nDirectReadSize)
    {
        // A large body: straight into its block. The rest of a small frame
        // cut at the end of the last read goes through the stage with the
        // frames behind it, so that it costs no read of its own.
        nWant = std::min(nAvailable, m_nFrameSize - m_nFrameHave);
        nRead = fnRead(m_pFrame + m_nFrameHave, nWant);
        if (nRead <= 0)
            return nRead;
        if (static_cast<unsigned int>(nRead) > nWant)
            return -1;
        m_nFrameHave += static_cast<unsigned int>(nRead);
        if (m_nFrameHave == m_nFrameSize)
            _FinishFrame(fnFrame);
    }
    else
    {
        if (m_bStageShared)
            _ReplaceStage();
        if (m_pStage == nullptr)
            return -1;
        nWant = std::min(nAvailable, c_nStageSize - m_nStageEnd);
        nRead = fnRead(m_pStage + m_nStageEnd, nWant);
        if (nRead <= 0)
            return nRead;
        if (static_cast<unsigned int>(nRead) > nWant)
            return -1;
        m_nStageEnd += static_cast<unsigned int>(nRead);
        if (!_CutStaged(fnFrame))
            return -1;
    }
    return nRead;
}

CKoRobotMovementFrameCutter::EKoCutResult CKoRobotMovementFrameCutter::Pump(const FnKoAvailable& fnAvailable,
                                                                             const FnKoRead& fnRead,
                                                                             const FnKoFrame& fnFrame)
{
    if (m_pOwnStage == nullptr || !fnAvailable || !fnRead)
        return eKoCutBroken;

    const int nAvailable = fnAvailable();
    if (nAvailable <= 0)
        return eKoCutBroken; // readable with nothing to read: the peer closed

    unsigned int nWant = 0;
    const int nRead = _ReadAndCut(static_cast<unsigned int>(nAvailable), fnRead, fnFrame, nWant);
    if (nRead <= 0)
        return eKoCutBroken;
    return nRead >= nAvailable ? eKoCutWait : eKoCutMore;
}

CKoRobotMovementFrameCutter::EKoCutResult CKoRobotMovementFrameCutter::Feed(const FnKoReadSome& fnRead,
                                                                             const FnKoFrame& fnFrame)
{
    if (m_pOwnStage == nullptr || !fnRead)
        return eKoCutBroken;
    unsigned int nWant = 0;
    const int nRead = _ReadAndCut(c_nStageSize, fnRead, fnFrame, nWant);
    if (nRead == c_nReadIdle)
        return eKoCutWait;
    if (nRead <= 0)
        return eKoCutBroken;
    return static_cast<unsigned int>(nRead) >= nWant ? eKoCutMore : eKoCutWait;
}
