#include "KoRobotMovementInnerUtils.h"

#include <cstring>

#include "KoRobotMovementPrint.h"

namespace KoRobotMovementInnerUtils
{

std::atomic<uint32_t> g_nCapabilityMask{0};
std::atomic<bool> s_bDebugMode{false};

namespace
{

constexpr uint32_t KO_CAPABILITY_FLOAT_PID = 1u << 0;
constexpr uint32_t KO_CAPABILITY_ROTATOR = 1u << 1;
constexpr uint32_t KO_CAPABILITY_JOINT7 = 1u << 2;

constexpr unsigned int KO_PURE_NAME_SIZE = 256;

// Markers and length fields are written byte by byte so that the frame is
// the same whatever the host's byte order.
inline void _PutU16(unsigned char* pOut, uint16_t nValue)
{
    pOut[0] = static_cast<unsigned char>(nValue & 0xFF);
    pOut[1] = static_cast<unsigned char>(nValue >> 8);
}

inline void _PutU32(unsigned char* pOut, uint32_t nValue)
{
    pOut[0] = static_cast<unsigned char>(nValue & 0xFF);
    pOut[1] = static_cast<unsigned char>((nValue >> 8) & 0xFF);
    pOut[2] = static_cast<unsigned char>((nValue >> 16) & 0xFF);
    pOut[3] = static_cast<unsigned char>(nValue >> 24);
}

inline uint16_t _GetU16(const unsigned char* pIn)
{
    return static_cast<uint16_t>(pIn[0] | (pIn[1] << 8));
}

inline uint32_t _GetU32(const unsigned char* pIn)
{
    return static_cast<uint32_t>(pIn[0]) | (static_cast<uint32_t>(pIn[1]) << 8) |
           (static_cast<uint32_t>(pIn[2]) << 16) | (static_cast<uint32_t>(pIn[3]) << 24);
}

void _FillProtocolInfo(SKoProtocolInfo& sInfo, const char* szHead, const char* szTail)
{
    std::memset(&sInfo, 0, sizeof(sInfo));
    std::memcpy(sInfo.byProtocolHead, szHead, KO_FRAME_HEAD_SIZE);
    std::memcpy(sInfo.byProtocolTail, szTail, KO_FRAME_TAIL_SIZE);
    sInfo.nProtocolHeadSize = KO_FRAME_HEAD_SIZE;
    sInfo.nProtocolTailSize = KO_FRAME_TAIL_SIZE;
    sInfo.nLengthOffset = KO_FRAME_LENGTH_OFFSET;
    sInfo.nLengthSize = KO_FRAME_LENGTH_SIZE;
    sInfo.bLengthIsTotal = false;
    sInfo.bLengthInNetOrder = false;
}

} // namespace

// The capability bits are read relaxed: they are set on the system thread
// (ResetJointCapablity) before the limbs and the factory are made, and
// every reader comes after that through something that orders: the receive
// thread reaches a limb only through the executor's hub lock, which the
// limb's registration took after the bits were set, and a host reaches the
// devices only through the factory, which is published after them. A read
// that happens after the store sees it, whatever its order; the bits guard
// no other data of their own.
bool IsFloatPID()
{
    return (g_nCapabilityMask.load(std::memory_order_relaxed) & KO_CAPABILITY_FLOAT_PID) != 0;
}

bool HasCapabilityRotator()
{
    return (g_nCapabilityMask.load(std::memory_order_relaxed) & KO_CAPABILITY_ROTATOR) != 0;
}

bool IsJoint7()
{
    return (g_nCapabilityMask.load(std::memory_order_relaxed) & KO_CAPABILITY_JOINT7) != 0;
}

void ResetJointCapablity(unsigned int nLevel)
{
    uint32_t nBits = 0;
    if (nLevel >= 1)
        nBits |= KO_CAPABILITY_FLOAT_PID | KO_CAPABILITY_JOINT7;
    if (nLevel > 1)
        nBits |= KO_CAPABILITY_ROTATOR;
    // Relaxed: what orders it for the readers is said above IsFloatPID.
    g_nCapabilityMask.fetch_or(nBits, std::memory_order_relaxed);
}

// Relaxed: the switch only chooses whether a line is logged, and guards no
// other data; a line logged or not while it changes on another thread is
// all that a weaker order can cost.
bool IsDebugMode()
{
    return s_bDebugMode.load(std::memory_order_relaxed);
}

void SetDebugMode(bool bDebug)
{
    s_bDebugMode.store(bDebug, std::memory_order_relaxed);
}

int GetPureName(const char* szPath, char* szOut)
{
    if (szPath == nullptr || szOut == nullptr)
        return -1;
    const char* pSlash = std::strrchr(szPath, '/');
    const char* pBackslash = std::strrchr(szPath, '\\');
    const char* pLast = pSlash;
    if (pLast == nullptr || (pBackslash != nullptr && pBackslash > pLast))
        pLast = pBackslash;
    if (pLast == nullptr)
        return -1;
    _kosprintf(szOut, KO_PURE_NAME_SIZE, "%s", pLast + 1);
    return 0;
}

bool PackageCommand(SKoRobotMovementEthernetProtocolData& sData, unsigned char* pOut, unsigned int* pnLength)
{
    if (pnLength == nullptr)
        return false;

    // Both counts come from callers; their sum is formed in 64 bits so that
    // two large counts cannot wrap into a small frame.
    const uint64_t nPayload = static_cast<uint64_t>(sData.nPrefixLength) + sData.nDataLength;
    if (nPayload > KO_FRAME_MAX_PAYLOAD_SIZE || (sData.nPrefixLength > 0 && sData.pPrefix == nullptr) ||
        (sData.nDataLength > 0 && sData.pData == nullptr))
    {
        *pnLength = 0;
        return false;
    }

    *pnLength = static_cast<unsigned int>(nPayload + KO_FRAME_OVERHEAD_SIZE);
    if (pOut == nullptr)
        return true;

    unsigned char* p = pOut;
    std::memcpy(p, KO_FRAME_HEAD_MARKER, KO_FRAME_HEAD_SIZE);
    _PutU16(p + 4, sData.eCmd);
    _PutU16(p + 6, sData.SubCmd);
    _PutU16(p + 8, sData.Opera);
    p[10] = sData.Group;
    p[11] = sData.Motor;
    _PutU32(p + 12, sData.SeqID);
    _PutU32(p + KO_FRAME_LENGTH_OFFSET, static_cast<uint32_t>(nPayload));
    p += KO_FRAME_HEADER_SIZE;
    if (sData.nPrefixLength > 0)
    {
        std::memcpy(p, sData.pPrefix, sData.nPrefixLength);
        p += sData.nPrefixLength;
    }
    if (sData.nDataLength > 0)
    {
        std::memcpy(p, sData.pData, sData.nDataLength);
        p += sData.nDataLength;
    }
    std::memcpy(p, KO_FRAME_TAIL_MARKER, KO_FRAME_TAIL_SIZE);
    return true;
}

bool ParseCommand(unsigned char* pBuffer, unsigned int nLength, SKoRobotMovementEthernetProtocolData& sData)
{
    if (pBuffer == nullptr || nLength < KO_FRAME_OVERHEAD_SIZE)
        return false;
    if (std::memcmp(pBuffer, KO_FRAME_HEAD_MARKER, KO_FRAME_HEAD_SIZE) != 0 ||
        std::memcmp(pBuffer + nLength - KO_FRAME_TAIL_SIZE, KO_FRAME_TAIL_MARKER, KO_FRAME_TAIL_SIZE) != 0)
        return false;

    // The length field must describe exactly this buffer: a record whose
    // nDataLength reached beyond it would send every reader past its end.
    const uint32_t nPayload = _GetU32(pBuffer + KO_FRAME_LENGTH_OFFSET);
    if (nPayload > KO_FRAME_MAX_PAYLOAD_SIZE ||
        static_cast<uint64_t>(nPayload) + KO_FRAME_OVERHEAD_SIZE != static_cast<uint64_t>(nLength))
        return false;

    sData.eCmd = _GetU16(pBuffer + 4);
    sData.SubCmd = _GetU16(pBuffer + 6);
    sData.Opera = _GetU16(pBuffer + 8);
    sData.Group = pBuffer[10];
    sData.Motor = pBuffer[11];
    sData.SeqID = _GetU32(pBuffer + 12);
    sData.pData = pBuffer + KO_FRAME_HEADER_SIZE;
    sData.nDataLength = nPayload;
    sData.pPrefix = nullptr;
    sData.nPrefixLength = 0;
    return true;
}

bool ParseAnswer(const SKoRobotMovementEthernetProtocolData& sAnswer, int& nResult, unsigned char*& pPayload,
                 unsigned int& nPayloadLength)
{
    if (sAnswer.pData == nullptr || sAnswer.nDataLength < KO_FRAME_RESULT_CODE_SIZE)
    {
        nResult = -12;
        pPayload = nullptr;
        nPayloadLength = 0;
        return false;
    }
    nResult = static_cast<int>(static_cast<int32_t>(_GetU32(sAnswer.pData)));
    pPayload = sAnswer.pData + KO_FRAME_RESULT_CODE_SIZE;
    nPayloadLength = sAnswer.nDataLength - KO_FRAME_RESULT_CODE_SIZE;
    return true;
}

void GetControllerProtocolInfo(SKoProtocolInfo& sInfo)
{
    _FillProtocolInfo(sInfo, KO_FRAME_HEAD_MARKER, KO_FRAME_TAIL_MARKER);
}

void GetDefaultProtocolInfo(SKoProtocolInfo& sInfo)
{
    _FillProtocolInfo(sInfo, KO_FRAME_DEFAULT_HEAD_MARKER, KO_FRAME_DEFAULT_TAIL_MARKER);
}

bool GetProtocolFrameSize(const SKoProtocolInfo& sInfo, const unsigned char* pHeader, unsigned int nHeaderSize,
                          unsigned int& nFrameSize)
{
    if (pHeader == nullptr || sInfo.nLengthSize == 0 || sInfo.nLengthSize > 4 ||
        sInfo.nProtocolHeadSize > sizeof(sInfo.byProtocolHead) ||
        sInfo.nProtocolTailSize > sizeof(sInfo.byProtocolTail))
        return false;
    const uint64_t nHeader = static_cast<uint64_t>(sInfo.nLengthOffset) + sInfo.nLengthSize;
    if (nHeader > nHeaderSize)
        return false;

    const unsigned char* pField = pHeader + sInfo.nLengthOffset;
    uint64_t nValue = 0;
    // Only a 2- or 4-byte field has a network byte order; any other width
    // is taken as it stands.
    if (sInfo.bLengthInNetOrder && (sInfo.nLengthSize == 2 || sInfo.nLengthSize == 4))
    {
        for (uint32_t i = 0; i < sInfo.nLengthSize; ++i)
            nValue = (nValue << 8) | pField[i];
    }
    else
    {
        // The field's bytes as they stand in the low bytes of the count.
        for (uint32_t i = 0; i < sInfo.nLengthSize; ++i)
            nValue |= static_cast<uint64_t>(pField[i]) << (8 * i);
    }

    const uint64_t nFixed = nHeader + sInfo.nProtocolTailSize;
    const uint64_t nTotal = sInfo.bLengthIsTotal ? nValue : nFixed + nValue;
    if (nTotal < nFixed || nTotal - nFixed > KO_FRAME_MAX_PAYLOAD_SIZE || nTotal > 0xFFFFFFFFull)
        return false;
    nFrameSize = static_cast<unsigned int>(nTotal);
    return true;
}

} // namespace KoRobotMovementInnerUtils
