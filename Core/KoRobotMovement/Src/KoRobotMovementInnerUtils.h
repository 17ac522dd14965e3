#pragma once

#include <atomic>
#include <cstdint>

#include "KoRobotMovementProtocolDefine.h"

// Library-wide flags and small utilities of the movement library.
namespace KoRobotMovementInnerUtils
{

// Capability bits of the connected controller: bit 0 float PID registers,
// bit 1 rotator motor-parameter layout, bit 2 seven-joint arms. Written by
// the system thread, read by every thread; set bits are never cleared.
extern std::atomic<uint32_t> g_nCapabilityMask;
// While true the transfer writes its request log.
extern std::atomic<bool> s_bDebugMode;

bool IsFloatPID();
bool HasCapabilityRotator();
bool IsJoint7();
// Level 1 or more sets bits 0 and 2, above 1 also bit 1; 0 changes nothing.
void ResetJointCapablity(unsigned int nLevel);

bool IsDebugMode();
void SetDebugMode(bool bDebug);

// 0 for an existing regular file (that also allows nMode, see access(2),
// when nMode is not 0); -10 for a null or empty path; -11 otherwise.
int IsFileExist(const char* szPath, int nMode = 0);
// 0 for an existing directory (that also allows nMode when it is not 0);
// -10 for a null or empty path; -11 otherwise.
int DoesDirExist(const char* szPath, int nMode = 0);
// Copies what follows the last '/' or '\\' into szOut (256 bytes); -1 and
// szOut untouched when the path has no separator (or an argument is null).
int GetPureName(const char* szPath, char* szOut);

// Writes one frame. Always stores the frame's size (24 + prefix + data)
// through pnLength; with a null pOut that is all (size query). Otherwise
// pOut must hold exactly that many bytes. Returns false (and stores 0)
// when the payload exceeds KO_FRAME_MAX_PAYLOAD_SIZE or a non-empty part
// has no bytes behind it, and for a null pnLength.
bool PackageCommand(SKoRobotMovementEthernetProtocolData& sData, unsigned char* pOut, unsigned int* pnLength);

// Reads one whole frame: head and tail markers, at least 24 bytes, and
// 24 + L equal to nLength. On success pData points at pBuffer + 20 and
// nDataLength is L; the prefix fields are cleared. On failure sData is
// left untouched.
bool ParseCommand(unsigned char* pBuffer, unsigned int nLength, SKoRobotMovementEthernetProtocolData& sData);

// Splits a parsed answer into its int32 result code and the payload after
// it. An answer shorter than its result code is refused: false, nResult
// -12 (the data length does not match) and an empty payload.
bool ParseAnswer(const SKoRobotMovementEthernetProtocolData& sAnswer, int& nResult, unsigned char*& pPayload,
                 unsigned int& nPayloadLength);

// Framing settings of the controller connection ("VRCB", "VRCE", length
// field at 16, 4 bytes, counting prefix and data only, little-endian).
void GetControllerProtocolInfo(SKoProtocolInfo& sInfo);
// Framing settings of a client that was never given any ("cmds", "cmde").
void GetDefaultProtocolInfo(SKoProtocolInfo& sInfo);

// The size of a frame from its header by the framing settings: pHeader
// holds nHeaderSize >= nLengthOffset + nLengthSize bytes. Returns false for
// settings that cannot frame anything (length field wider than 4 bytes or
// of size 0, markers wider than 128 bytes) and for a length whose frame
// would be shorter than its header and tail or carry more than
// KO_FRAME_MAX_PAYLOAD_SIZE bytes between them; computed in 64 bits.
bool GetProtocolFrameSize(const SKoProtocolInfo& sInfo, const unsigned char* pHeader, unsigned int nHeaderSize,
                          unsigned int& nFrameSize);

} // namespace KoRobotMovementInnerUtils
