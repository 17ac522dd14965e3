#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The simulated controller's own reading and writing of controller frames.
// It shares no code with the movement library on purpose: tests compare the
// library's bytes with a second, separately written implementation.
//
// A frame is "VRCB", command, sub-command, operation (u16 each), group,
// motor (u8 each), sequence id, length L (u32 each), L payload bytes and
// "VRCE"; all integers little-endian, 24 + L bytes in all.

enum EKoSimOpera : uint16_t
{
    EKoSimOperaRequest = 1,
    EKoSimOperaAnswer = 2,
    EKoSimOperaPush = 3,
    EKoSimOperaWorking = 4,
};

// One frame as the simulator sees it. The payload is everything between the
// header and the tail; the controller cannot tell a prefix from the data, so
// a request's prefix is the payload's first byte(s).
struct SKoSimFrame
{
    uint16_t nCmd = 0;
    uint16_t nSubCmd = 0;
    uint16_t nOpera = 0;
    uint8_t nGroup = 0;
    uint8_t nMotor = 0;
    uint32_t nSeqID = 0;
    std::vector<uint8_t> vecPayload;
};

namespace KoSimFrame
{

constexpr size_t c_nHeaderSize = 20;
constexpr size_t c_nTailSize = 4;
constexpr size_t c_nOverhead = c_nHeaderSize + c_nTailSize;
constexpr size_t c_nLengthOffset = 16;
// A peer announcing more than this is treated as broken, never allocated for.
constexpr uint32_t c_nMaxPayload = 16u * 1024u * 1024u;
extern const uint8_t c_byHead[4];
extern const uint8_t c_byTail[4];

// Appends the frame to byOut with the length field set from the payload.
// False (byOut unchanged) when the payload exceeds c_nMaxPayload or memory
// runs out.
bool Encode(const SKoSimFrame& sFrame, std::vector<uint8_t>& byOut);

// The bytes of one frame of the fields given (group and motor 0): the
// short way to script what a controller writes. Empty when the payload
// exceeds c_nMaxPayload.
std::vector<uint8_t> Bytes(uint16_t nCmd, uint16_t nSubCmd, uint16_t nOpera, uint32_t nSeqID,
                           const std::vector<uint8_t>& byPayload);
// Appends a frame whose length field says nLengthField whatever the payload
// holds: the tool for lying to a peer (huge or short length fields).
bool EncodeWithLength(const SKoSimFrame& sFrame, uint32_t nLengthField, std::vector<uint8_t>& byOut);

// Reads one whole frame of exactly nSize bytes: head and tail must be in
// place and 24 + L must equal nSize. False leaves sOut unchanged.
bool Decode(const uint8_t* pBuffer, size_t nSize, SKoSimFrame& sOut);

// Little-endian helpers for building and checking payloads.
void PutU16(std::vector<uint8_t>& byOut, uint16_t nValue);
void PutU32(std::vector<uint8_t>& byOut, uint32_t nValue);
void PutI32(std::vector<uint8_t>& byOut, int32_t nValue);
uint16_t GetU16(const uint8_t* pBytes);
uint32_t GetU32(const uint8_t* pBytes);
int32_t GetI32(const uint8_t* pBytes);

// The answer data of a register or custom request: the result code, then
// the payload.
std::vector<uint8_t> AnswerData(int32_t nResult, const std::vector<uint8_t>& byPayload);

}  // namespace KoSimFrame
