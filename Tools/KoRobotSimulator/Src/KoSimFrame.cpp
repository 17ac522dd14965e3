/*
 * Writes and reads controller frames byte by byte. The Put and Get helpers lay integers out
 * little-endian, and EncodeWithLength appends head, header fields, payload and tail in that order,
 * with Encode and Bytes adding the payload bound on top. Decode checks head, tail and length field
 * against the buffer size before copying anything.
 */
#include "KoSimFrame.h"

#include <cstring>
#include <new>
#include <utility>

namespace KoSimFrame
{

const uint8_t c_byHead[4] = {'V', 'R', 'C', 'B'};
const uint8_t c_byTail[4] = {'V', 'R', 'C', 'E'};

// Low byte first: 0x1234 appends 0x34, then 0x12.
void PutU16(std::vector<uint8_t>& byOut, uint16_t nValue)
{
    byOut.push_back(static_cast<uint8_t>(nValue & 0xFFu));
    byOut.push_back(static_cast<uint8_t>((nValue >> 8) & 0xFFu));
}

void PutU32(std::vector<uint8_t>& byOut, uint32_t nValue)
{
    // Shifts 0, 8, 16 and 24 take the bytes from lowest to highest, so 0x01020304 appends 04 03 02
    // 01.
    for (int nShift = 0; nShift < 32; nShift += 8)
        byOut.push_back(static_cast<uint8_t>((nValue >> nShift) & 0xFFu));
}

void PutI32(std::vector<uint8_t>& byOut, int32_t nValue)
{
    // The cast keeps the two's-complement bit pattern, so -12 goes out as F4 FF FF FF and GetI32
    // turns it back into -12.
    PutU32(byOut, static_cast<uint32_t>(nValue));
}

uint16_t GetU16(const uint8_t* pBytes)
{
    return static_cast<uint16_t>(pBytes[0] | (static_cast<uint16_t>(pBytes[1]) << 8));
}

uint32_t GetU32(const uint8_t* pBytes)
{
    return static_cast<uint32_t>(pBytes[0]) | (static_cast<uint32_t>(pBytes[1]) << 8) |
           (static_cast<uint32_t>(pBytes[2]) << 16) | (static_cast<uint32_t>(pBytes[3]) << 24);
}

int32_t GetI32(const uint8_t* pBytes)
{
    return static_cast<int32_t>(GetU32(pBytes));
}

bool EncodeWithLength(const SKoSimFrame& sFrame, uint32_t nLengthField, std::vector<uint8_t>& byOut)
{
    // Remembered so that a failed allocation can cut byOut back to what the caller had, which
    // makes the append all or nothing.
    const size_t nOldSize = byOut.size();
    try
    {
        byOut.reserve(nOldSize + c_nOverhead + sFrame.vecPayload.size());
        // The order of these appends fixes the 20-byte header: head at 0, command at 4,
        // sub-command at 6, operation at 8, group at 10, motor at 11, sequence id at 12 and length
        // at 16, the offsets Decode reads back.
        byOut.insert(byOut.end(), c_byHead, c_byHead + 4);
        PutU16(byOut, sFrame.nCmd);
        PutU16(byOut, sFrame.nSubCmd);
        PutU16(byOut, sFrame.nOpera);
        byOut.push_back(sFrame.nGroup);
        byOut.push_back(sFrame.nMotor);
        PutU32(byOut, sFrame.nSeqID);
        // Taken as given, not from the payload, so the frame can disagree with its own length.
        PutU32(byOut, nLengthField);
        byOut.insert(byOut.end(), sFrame.vecPayload.begin(), sFrame.vecPayload.end());
        byOut.insert(byOut.end(), c_byTail, c_byTail + 4);
    }
    catch (const std::bad_alloc&)
    {
        byOut.resize(nOldSize);
        return false;
    }
    return true;
}

bool Encode(const SKoSimFrame& sFrame, std::vector<uint8_t>& byOut)
{
    if (sFrame.vecPayload.size() > c_nMaxPayload)
        return false;
    return EncodeWithLength(sFrame, static_cast<uint32_t>(sFrame.vecPayload.size()), byOut);
}

std::vector<uint8_t> Bytes(uint16_t nCmd, uint16_t nSubCmd, uint16_t nOpera, uint32_t nSeqID,
                           const std::vector<uint8_t>& byPayload)
{
    SKoSimFrame sFrame;
    sFrame.nCmd = nCmd;
    sFrame.nSubCmd = nSubCmd;
    sFrame.nOpera = nOpera;
    sFrame.nSeqID = nSeqID;
    sFrame.vecPayload = byPayload;
    std::vector<uint8_t> byOut;
    if (!Encode(sFrame, byOut))
        byOut.clear();
    return byOut;
}

bool Decode(const uint8_t* pBuffer, size_t nSize, SKoSimFrame& sOut)
{
    if (pBuffer == nullptr || nSize < c_nOverhead)
        return false;
    // The tail is looked for at the very end of the buffer, so the buffer must hold exactly one
    // frame and nothing after it.
    if (std::memcmp(pBuffer, c_byHead, 4) != 0 || std::memcmp(pBuffer + nSize - c_nTailSize, c_byTail, 4) != 0)
        return false;
    // 64-bit sum: a length near 4 GiB must not wrap around to a small frame.
    const uint64_t nLength = GetU32(pBuffer + c_nLengthOffset);
    // A frame with 8 payload bytes must be exactly 32 bytes long; 31 or 33 bytes are rejected.
    if (nLength + c_nOverhead != static_cast<uint64_t>(nSize))
        return false;
    SKoSimFrame sFrame;
    try
    {
        // Memory is taken only after every check has passed, and into a local frame, so a failed
        // allocation returns with sOut untouched.
        sFrame.vecPayload.assign(pBuffer + c_nHeaderSize, pBuffer + c_nHeaderSize + nLength);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    sFrame.nCmd = GetU16(pBuffer + 4);
    sFrame.nSubCmd = GetU16(pBuffer + 6);
    sFrame.nOpera = GetU16(pBuffer + 8);
    sFrame.nGroup = pBuffer[10];
    sFrame.nMotor = pBuffer[11];
    sFrame.nSeqID = GetU32(pBuffer + 12);
    sOut = std::move(sFrame);
    return true;
}

std::vector<uint8_t> AnswerData(int32_t nResult, const std::vector<uint8_t>& byPayload)
{
    std::vector<uint8_t> byData;
    byData.reserve(4 + byPayload.size());
    PutI32(byData, nResult);
    byData.insert(byData.end(), byPayload.begin(), byPayload.end());
    return byData;
}

}  // namespace KoSimFrame
