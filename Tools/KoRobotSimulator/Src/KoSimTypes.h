#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "KoSimFrame.h"
#include "KoSimRegisterStore.h"

class CKoSimController;

// Wildcard for the int fields of SKoSimMatch and for handler sub-commands.
constexpr int c_nKoSimAny = -1;

// Result code of a command the simulator has no handler for ("not
// supported" in the kit's error table).
constexpr int32_t c_nKoSimUnsupported = -20;

// Which frames a rule or a wait is about; c_nKoSimAny matches every value.
struct SKoSimMatch
{
    int nCmd = c_nKoSimAny;
    int nSubCmd = c_nKoSimAny;
    int nOpera = c_nKoSimAny;
    int nGroup = c_nKoSimAny;
    int nMotor = c_nKoSimAny;

    bool Matches(const SKoSimFrame& sFrame) const;

    // Requests (operation 1) of one command; the other fields narrow it.
    static SKoSimMatch Request(int nCmd, int nSubCmd = c_nKoSimAny, int nGroup = c_nKoSimAny,
                               int nMotor = c_nKoSimAny);
    // Frames of any operation.
    static SKoSimMatch Any(int nCmd = c_nKoSimAny, int nSubCmd = c_nKoSimAny, int nGroup = c_nKoSimAny,
                           int nMotor = c_nKoSimAny);
};

// Header field of an answer that a rule falsifies. Head and Tail replace the
// four marker bytes with the rule's value; the others take the value, cut to
// the field's width.
enum class EKoSimField
{
    None,
    Head,
    Cmd,
    SubCmd,
    Opera,
    Group,
    Motor,
    SeqID,
    Tail,
};

enum class EKoSimDrop
{
    None,
    Fin,  // orderly close
    Rst,  // reset
};

// A scripted reaction to requests (operation 1). Rules are tried in the
// order they were added; each counts every request that its match accepts,
// and acts on the nFirst-th of them and on the nCount - 1 that follow (all
// that follow when nCount is 0). The first rule that acts takes the request.
//
// Time line of one answer: nWorkingCount working notices at nWorkingPeriodMs,
// 2 x nWorkingPeriodMs, ...; the answer nDelayMs after the last notice (after
// the request when there are none); a drop right after the answer. Anything
// at time 0 is sent at once, the rest from the scheduler thread, so answers
// to later requests can overtake a delayed one.
struct SKoSimRule
{
    SKoSimMatch sMatch = SKoSimMatch::Request(c_nKoSimAny);
    uint32_t nFirst = 1;
    uint32_t nCount = 0;

    bool bRunHandler = true;  // false: the command's handler (register store) is skipped
    bool bNoAnswer = false;
    bool bSetResult = false;
    int32_t nResult = 0;
    bool bSetPayload = false;  // replaces the bytes after the result code
    std::vector<uint8_t> byPayload;
    bool bSetData = false;  // replaces the whole answer data, result code included
    std::vector<uint8_t> byData;
    uint32_t nDelayMs = 0;
    uint32_t nWorkingCount = 0;
    uint32_t nWorkingPeriodMs = 0;
    EKoSimField eWrongField = EKoSimField::None;  // also applied to the notices, except Opera, Head and Tail
    uint32_t nWrongValue = 0;
    bool bSetLengthField = false;  // the answer's length field says nLengthField
    uint32_t nLengthField = 0;
    bool bDuplicate = false;  // the answer goes out twice
    std::vector<uint8_t> byJunkBefore;
    // Bytes made from the request (whole frames, e.g. a report that marks
    // it), sent after byJunkBefore in the same write as the answer.
    std::function<std::vector<uint8_t>(const SKoSimFrame& sRequest)> fnBefore;
    uint32_t nSplitBytes = 0;  // the answer goes out in writes of this many bytes
    uint32_t nSplitGapMs = 0;  // ... this far apart
    EKoSimDrop eDrop = EKoSimDrop::None;

    // Builders, for one-line rules: SKoSimRule::For(2, 7).Result(-19).Once().
    static SKoSimRule For(int nCmd, int nSubCmd = c_nKoSimAny, int nGroup = c_nKoSimAny, int nMotor = c_nKoSimAny);
    static SKoSimRule ForMatch(const SKoSimMatch& sMatch);
    SKoSimRule& Occurrence(uint32_t nFirstOne, uint32_t nHowMany = 1);
    SKoSimRule& Once() { return Occurrence(nFirst, 1); }
    SKoSimRule& SkipHandler();
    SKoSimRule& NoAnswer();
    SKoSimRule& Result(int32_t nCode);
    SKoSimRule& Payload(const std::vector<uint8_t>& byBytes);
    SKoSimRule& Data(const std::vector<uint8_t>& byBytes);
    SKoSimRule& Delay(uint32_t nMs);
    SKoSimRule& Working(uint32_t nNotices, uint32_t nPeriodMs);
    SKoSimRule& WrongField(EKoSimField eField, uint32_t nValue);
    SKoSimRule& LengthField(uint32_t nValue);
    SKoSimRule& Duplicate();
    SKoSimRule& JunkBefore(const std::vector<uint8_t>& byBytes);
    SKoSimRule& Before(std::function<std::vector<uint8_t>(const SKoSimFrame& sRequest)> fnBytes);
    SKoSimRule& Split(uint32_t nBytes, uint32_t nGapMs = 0);
    SKoSimRule& Drop(EKoSimDrop eHow);
};

// One request or push as a command handler sees it.
struct SKoSimRequest
{
    uint32_t nConnection = 0;
    const SKoSimFrame* pFrame = nullptr;
    int nPrefix = -1;                 // first prefix byte (finger id), -1 without prefix
    const uint8_t* pValue = nullptr;  // the payload after the prefix
    size_t nValueSize = 0;

    // The register this request addresses (commands 1 and 2).
    SKoSimRegisterKey Key() const;
    std::vector<uint8_t> Value() const { return std::vector<uint8_t>(pValue, pValue + nValueSize); }
};

// What a handler answers. For pushes (operation 3) no answer is sent,
// whatever bSend says.
struct SKoSimAnswer
{
    bool bSend = true;
    int32_t nResult = 0;
    std::vector<uint8_t> byPayload;  // after the result code
    uint32_t nDelayMs = 0;
};

// Runs on the simulator's I/O thread without any simulator lock held: it may
// call every public method of the controller (Push, DropConnection,
// SetAcceptMode, Schedule, Registers()), but must not block for long.
using FKoSimHandler = std::function<void(CKoSimController& sim, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer)>;

// Length of the prefix in front of a request's data (0: none).
using FKoSimPrefixRule = std::function<size_t(const SKoSimFrame& sFrame)>;

// Payload of a periodic push, asked for before every push (scheduler thread).
using FKoSimPayloadSource = std::function<std::vector<uint8_t>()>;

// One received frame, in the order of arrival.
struct SKoSimReceived
{
    uint64_t nIndex = 0;       // counts every recorded frame since Start
    uint32_t nConnection = 0;  // 1 for the first accepted connection, then 2, ...
    SKoSimFrame sFrame;
};

struct SKoSimStats
{
    uint64_t nFramesReceived = 0;
    uint64_t nSkippedBytes = 0;  // junk before a head marker
    uint64_t nBadFrames = 0;     // wrong tail
    uint64_t nTooLong = 0;       // length field beyond the bound (connection dropped)
    uint64_t nAccepted = 0;
    uint32_t nOpen = 0;
};

enum class EKoSimAcceptMode
{
    Accept,         // connections are accepted
    Refuse,         // nothing listens: a connect is refused at once
    NeverComplete,  // the listen queue is full: a connect neither succeeds nor fails
};
