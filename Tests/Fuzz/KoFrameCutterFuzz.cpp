// Fuzzes the frame cutter with the controller's framing settings: the input
// is a byte stream cut into arrivals of varying size (the first byte seeds
// the sizes). Every frame delivered must be a whole frame by its own length
// field, must start with the head marker and must lie at an address aligned
// for the records receivers read from it; each goes through the parser the
// way the transfer uses it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "IKoRobotMemoryBlock.h"
#include "KoRobotMovementFrameCutter.h"
#include "KoRobotMovementInnerUtils.h"

namespace
{

IKoRobotMemoryBlockPool* _Pool()
{
    static IKoRobotMemoryBlockPool* s_pPool = []() {
        IKoRobotMemoryBlockPool* pPool = nullptr;
        if (!KoCreateRobotMemoryBlockPool(&pPool))
            std::abort();
        return pPool;
    }();
    return s_pPool;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize == 0)
        return 0;
    uint32_t nSeed = pData[0];
    ++pData;
    --nSize;

    CKoRobotMovementFrameCutter cutter(_Pool());
    SKoProtocolInfo sInfo;
    KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
    if (!cutter.SetProtocol(sInfo))
        std::abort();

    size_t nOffset = 0;
    size_t nArrivalEnd = 0;
    const auto fnNextArrival = [&]() {
        nSeed = nSeed * 1103515245u + 12345u;
        nArrivalEnd = std::min(nSize, nOffset + 1 + (nSeed >> 16) % 64);
    };
    fnNextArrival();

    const CKoRobotMovementFrameCutter::FnKoAvailable fnAvailable = [&]() {
        return static_cast<int>(nArrivalEnd - nOffset);
    };
    const CKoRobotMovementFrameCutter::FnKoRead fnRead = [&](unsigned char* pBuffer, unsigned int nWant) {
        const size_t nTake = std::min<size_t>(nWant, nArrivalEnd - nOffset);
        std::memcpy(pBuffer, pData + nOffset, nTake);
        nOffset += nTake;
        return static_cast<int>(nTake);
    };
    const CKoRobotMovementFrameCutter::FnKoFrame fnFrame = [&](IKoRobotMemoryBlock* pBlock) {
        unsigned int nFrame = 0;
        unsigned char* pFrame = pBlock->QueryMemory(nFrame);
        if (pFrame == nullptr || nFrame < KO_FRAME_OVERHEAD_SIZE || std::memcmp(pFrame, "VRCB", 4) != 0)
            std::abort();
        if (reinterpret_cast<uintptr_t>(pFrame) % CKoRobotMovementFrameCutter::c_nFrameAlign != 0)
            std::abort();
        uint32_t nLength = 0;
        std::memcpy(&nLength, pFrame + KO_FRAME_LENGTH_OFFSET, 4);
        if (static_cast<uint64_t>(nLength) + KO_FRAME_OVERHEAD_SIZE != nFrame)
            std::abort();
        SKoRobotMovementEthernetProtocolData sHeader;
        if (KoRobotMovementInnerUtils::ParseCommand(pFrame, nFrame, sHeader))
        {
            int nResult = 0;
            unsigned char* pPayload = nullptr;
            unsigned int nPayload = 0;
            if (KoRobotMovementInnerUtils::ParseAnswer(sHeader, nResult, pPayload, nPayload) && nPayload > 0)
            {
                volatile unsigned char byLast = pPayload[nPayload - 1];
                (void)byLast;
            }
        }
    };

    for (;;)
    {
        if (nOffset == nArrivalEnd)
        {
            if (nOffset == nSize)
                break;
            fnNextArrival();
        }
        if (cutter.Pump(fnAvailable, fnRead, fnFrame) == CKoRobotMovementFrameCutter::eKoCutBroken)
            break;
    }
    return 0;
}
