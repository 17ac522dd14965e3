#pragma once

#include <cstddef>
#include <cstdint>

// Wire format of the controller connection. Every frame is
//   "VRCB" | eCmd u16 | SubCmd u16 | Opera u16 | Group u8 | Motor u8 |
//   SeqID u32 | L u32 | prefix + data (L bytes) | "VRCE"
// with all integers little-endian, so a frame is 24 + L bytes long.

// Byte sizes of the frame parts.
constexpr unsigned int KO_FRAME_HEAD_SIZE = 4;
constexpr unsigned int KO_FRAME_TAIL_SIZE = 4;
constexpr unsigned int KO_FRAME_LENGTH_OFFSET = 16;
constexpr unsigned int KO_FRAME_LENGTH_SIZE = 4;
constexpr unsigned int KO_FRAME_HEADER_SIZE = KO_FRAME_LENGTH_OFFSET + KO_FRAME_LENGTH_SIZE; // 20
constexpr unsigned int KO_FRAME_OVERHEAD_SIZE = KO_FRAME_HEADER_SIZE + KO_FRAME_TAIL_SIZE;  // 24

// Largest L a frame may carry in either direction. The length field comes
// from the network, so it is bounded before anything is allocated for it;
// the biggest real payloads (joint reports, debug dumps) are far below this.
constexpr unsigned int KO_FRAME_MAX_PAYLOAD_SIZE = 16u * 1024u * 1024u;
constexpr unsigned int KO_FRAME_MAX_SIZE = KO_FRAME_MAX_PAYLOAD_SIZE + KO_FRAME_OVERHEAD_SIZE;

// The markers, without terminator: compare KO_FRAME_HEAD_SIZE bytes.
constexpr const char KO_FRAME_HEAD_MARKER[] = "VRCB";
constexpr const char KO_FRAME_TAIL_MARKER[] = "VRCE";

// Markers of a client that was never given settings; no connection of the
// library runs with them.
constexpr const char KO_FRAME_DEFAULT_HEAD_MARKER[] = "cmds";
constexpr const char KO_FRAME_DEFAULT_TAIL_MARKER[] = "cmde";

// Bytes of the result code at the start of every answer's data.
constexpr unsigned int KO_FRAME_RESULT_CODE_SIZE = 4;

// Value of the Opera field.
enum EKoRobotMovementFrameOpera : uint16_t
{
    EKoFrameOperaRequest = 1, // library to controller, answered with EKoFrameOperaAnswer
    EKoFrameOperaAnswer = 2,  // controller to library, data starts with an int32 result code
    EKoFrameOperaPush = 3,    // either way, never answered
    EKoFrameOperaWorking = 4, // controller still busy with the request of this SeqID
};

// Value of the eCmd field.
enum EKoRobotMovementFrameCmd : uint16_t
{
    EKoFrameCmdSetRegister = 1, // SubCmd is the register number
    EKoFrameCmdGetRegister = 2, // SubCmd is the register number
    EKoFrameCmdUpdate = 3,      // firmware update exchange
    EKoFrameCmdReport = 4,      // reports pushed by the controller
    EKoFrameCmdCanDebug = 255,  // CAN debug data, pushed
};

// One frame's header in memory, with pointers to its payload. For a frame
// to be sent the pointers name the caller's buffers (valid until packed);
// for a received frame pData points right behind the 20 header bytes of
// the received block and nDataLength is L; the prefix is not separated.
struct SKoRobotMovementEthernetProtocolData
{
    uint16_t eCmd;
    uint16_t SubCmd;
    uint16_t Opera;
    uint8_t Group;
    uint8_t Motor;
    uint32_t SeqID;
    unsigned char* pData;
    uint32_t nDataLength;
    unsigned char* pPrefix;
    uint32_t nPrefixLength;
};

static_assert(offsetof(SKoRobotMovementEthernetProtocolData, eCmd) == 0, "eCmd offset");
static_assert(offsetof(SKoRobotMovementEthernetProtocolData, SubCmd) == 2, "SubCmd offset");
static_assert(offsetof(SKoRobotMovementEthernetProtocolData, Opera) == 4, "Opera offset");
static_assert(offsetof(SKoRobotMovementEthernetProtocolData, Group) == 6, "Group offset");
static_assert(offsetof(SKoRobotMovementEthernetProtocolData, Motor) == 7, "Motor offset");
static_assert(offsetof(SKoRobotMovementEthernetProtocolData, SeqID) == 8, "SeqID offset");
static_assert(offsetof(SKoRobotMovementEthernetProtocolData, pData) == 16, "pData offset");
static_assert(offsetof(SKoRobotMovementEthernetProtocolData, nDataLength) == 24, "nDataLength offset");
static_assert(offsetof(SKoRobotMovementEthernetProtocolData, pPrefix) == 32, "pPrefix offset");
static_assert(offsetof(SKoRobotMovementEthernetProtocolData, nPrefixLength) == 40, "nPrefixLength offset");
static_assert(sizeof(SKoRobotMovementEthernetProtocolData) == 48, "frame record size");

// How a client cuts frames out of its byte stream. The header is
// nLengthOffset + nLengthSize bytes. With bLengthIsTotal false the length
// counts the bytes between header and tail, so the frame is header + length
// + tail; with it true the length is the whole frame.
struct SKoProtocolInfo
{
    unsigned char byProtocolHead[128];
    unsigned char byProtocolTail[128];
    uint32_t nProtocolHeadSize;
    uint32_t nProtocolTailSize;
    uint32_t nLengthOffset;
    uint32_t nLengthSize;
    bool bLengthIsTotal;
    bool bLengthInNetOrder;
};

static_assert(offsetof(SKoProtocolInfo, byProtocolHead) == 0, "byProtocolHead offset");
static_assert(offsetof(SKoProtocolInfo, byProtocolTail) == 128, "byProtocolTail offset");
static_assert(offsetof(SKoProtocolInfo, nProtocolHeadSize) == 256, "nProtocolHeadSize offset");
static_assert(offsetof(SKoProtocolInfo, nProtocolTailSize) == 260, "nProtocolTailSize offset");
static_assert(offsetof(SKoProtocolInfo, nLengthOffset) == 264, "nLengthOffset offset");
static_assert(offsetof(SKoProtocolInfo, nLengthSize) == 268, "nLengthSize offset");
static_assert(offsetof(SKoProtocolInfo, bLengthIsTotal) == 272, "bLengthIsTotal offset");
static_assert(offsetof(SKoProtocolInfo, bLengthInNetOrder) == 273, "bLengthInNetOrder offset");
static_assert(sizeof(SKoProtocolInfo) == 276, "framing settings size");
